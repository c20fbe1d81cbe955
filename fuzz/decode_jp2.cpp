// Arbitrary bytes through the JPEG 2000 decoder.
#include "decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkDecode(data, size, "JPEG 2000");
  return 0;
}
