// Writes N small pictures of every depth into a folder: pic00000.bmp, pic00001.bmp, ...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bmpwin/bmpw.h"

// The picture's number alone fixes its depth, size and bytes, so a run can be repeated exactly;
// the first failure stops it with status 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER N\n", argv[0]);
    return 2;
  }
  const unsigned long n = std::strtoul(argv[2], nullptr, 10);
  static constexpr int depths[] = {1, 4, 8, 24};
  for (unsigned long k = 0; k < n; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/pic%05lu.bmp", k);
    bmp_t pict(std::string(argv[1]) + name, bmp_t::out_e, depths[k % 4]);
    // Sides run from 8 to 64. As 57 and 4 share no factor, a pairing of size and depth recurs only
    // after 228 pictures.
    const auto side = static_cast<std::uint32_t>(8 + k % 57);
    if (!pict.sizes(side, side + 3)) return 1;
    for (std::uint32_t r = 0; r < pict.rows; ++r) {
      rowLock_t row(pict, r);
      for (std::uint32_t c = 0; c < pict.clms; ++c)
        row.data()[c] = static_cast<std::uint8_t>((r * 7 + c * 13 + k) & 0xFF);
    }
    if (!pict.close()) {
      std::fprintf(stderr, "%s: %s\n", name + 1, pict.faultText().c_str());
      return 1;
    }
  }
  return 0;
}
