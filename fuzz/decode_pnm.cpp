// Arbitrary bytes through the Netpbm decoder; the kind is named by the digit after P.
#include "decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* name = "PAM";
  if (size >= 2 && data[0] == 'P' && data[1] != '7')
    name = data[1] == '1' || data[1] == '4'   ? "PBM"
           : data[1] == '2' || data[1] == '5' ? "PGM"
                                              : "PPM";
  fuzz::checkDecode(data, size, name);
  return 0;
}
