// Arbitrary bytes through the HEIC and AVIF decoder, with libheif's size limit on.
#include <cstring>

#include "decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool avif = false;
  for (std::size_t i = 8; i + 4 <= std::min<std::size_t>(size, 32); i += 4)
    avif = avif || std::memcmp(data + i, "avif", 4) == 0 || std::memcmp(data + i, "avis", 4) == 0;
  fuzz::checkDecode(data, size, avif ? "AVIF" : "HEIC");
  return 0;
}
