// Opens a picture for update, paints its top row and closes it, as a caller of update_e does;
// prints the fault code and exits 0 only when the picture was written back.
#include <cstdio>
#include <cstring>

#include "bmpwin/bmpw.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  bmp_t up(argv[1], bmp_t::update_e, 8);
  if (!!up) {
    const rowLock_t row(up, 0);
    std::memset(row.data(), 0x11, up.rowBytes());
  }
  const bool written = up.close();
  std::printf("%s\n", up.faultCode().c_str());
  return written ? 0 : 1;
}
