// Small pictures of the formats decoded by the helper, written by their libraries, and files
// that only start like them, for the decoding helper built for the tests (dying_helper.cpp):
// a marker in a file makes it end itself as a library may.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <string>

#include "../support/heiffixture.h"
#include "fixtures.h"

// libheif's HEVC encoder keeps a block for good; included once in each test binary.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265\n";
}

namespace newformats {

using fixtures::bytes_t;

inline bytes_t text(const std::string& s) {
  return bytes_t(s.begin(), s.end());
}

// The first bytes of each format, then the marker ("ABORT-OPEN"...).
inline bytes_t heifStart(const std::string& marker) {
  return text(std::string("\0\0\0\x18"
                          "ftypheic\0\0\0\0mif1heic",
                          24) +
              "VANTORIL-TEST-" + marker);
}
inline bytes_t jxlStart(const std::string& marker) {
  return text(
      "\xFF\x0A"
      "VANTORIL-TEST-" +
      marker);
}
inline bytes_t jp2Start(const std::string& marker) {
  return text(
      "\xFF\x4F\xFF\x51"
      "VANTORIL-TEST-" +
      marker);
}

// A w x h HEIC (or AVIF) of a smooth picture, with a marker after its boxes (in a "free" box)
// if given.
inline bytes_t heic(int w, int h, const std::string& marker = {},
                    heif_compression_format codec = heif_compression_HEVC) {
  bytes_t out = heiffix::encode(
      w, h,
      [w, h](int x, int y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = static_cast<std::uint8_t>(x < w / 3 ? 20 : 200);
      },
      codec);
  if (!marker.empty()) {
    const std::string payload = "VANTORIL-TEST-" + marker;
    const auto size = static_cast<std::uint32_t>(8 + payload.size());
    const std::uint8_t box[8] = {static_cast<std::uint8_t>(size >> 24),
                                 static_cast<std::uint8_t>(size >> 16),
                                 static_cast<std::uint8_t>(size >> 8),
                                 static_cast<std::uint8_t>(size),
                                 'f',
                                 'r',
                                 'e',
                                 'e'};
    out.insert(out.end(), box, box + 8);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// The file with the sides its first "ispe" box states set to w x h (nothing where it has none).
inline bytes_t statedAs(bytes_t b, std::uint32_t w, std::uint32_t h) {
  for (std::size_t i = 4; i + 16 <= b.size(); ++i) {
    if (b[i] != 'i' || b[i + 1] != 's' || b[i + 2] != 'p' || b[i + 3] != 'e') continue;
    for (std::size_t k = 0; k < 4; ++k) {
      b[i + 8 + k] = static_cast<std::uint8_t>(w >> (24 - 8 * k));
      b[i + 12 + k] = static_cast<std::uint8_t>(h >> (24 - 8 * k));
    }
    break;
  }
  return b;
}

}  // namespace newformats
