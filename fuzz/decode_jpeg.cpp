// Arbitrary bytes decoded as a JPEG: every row once, a reason for every failure.
#include "checked_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only JPEG: the layer picks the decoder by the first bytes.
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return 0;
  fuzz::decodeChecked(data, size);
  return 0;
}
