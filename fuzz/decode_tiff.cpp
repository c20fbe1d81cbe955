// Arbitrary bytes decoded as a TIFF: every row once, a reason for every failure.
#include <cstring>

#include "checked_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only TIFF: the layer picks the decoder by the first bytes.
  if (size < 4 || (std::memcmp(data, "II*\0", 4) != 0 && std::memcmp(data, "MM\0*", 4) != 0 &&
                   std::memcmp(data, "II+\0", 4) != 0 && std::memcmp(data, "MM\0+", 4) != 0))
    return 0;
  fuzz::decodeChecked(data, size);
  return 0;
}
