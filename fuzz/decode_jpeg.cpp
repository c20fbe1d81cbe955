// Arbitrary bytes through the JPEG decoder.
#include "decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkDecode(data, size, "JPEG");
  return 0;
}
