// Arbitrary bytes through the TIFF decoder.
#include "decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkDecode(data, size, "TIFF");
  return 0;
}
