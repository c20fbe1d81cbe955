// Arbitrary bytes through the WebP decoder.
#include "decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkDecode(data, size, "WebP");
  return 0;
}
