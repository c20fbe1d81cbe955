// Small bitmap files built byte by byte, for the fault tests and as fuzzing seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../support/bmpfixture.h"

namespace fixtures {

using bytes_t = bmpfix::bytes_t;

// What a file claims and holds. Defaults give a well-formed uncompressed picture laid out
// exactly as the raster library writes one.
struct bitmap_t {
  std::uint32_t width = 2;
  std::uint32_t height = 2;
  std::uint16_t bits = 24;
  std::uint32_t infoSize = 40;
  std::uint32_t compression = 0;
  std::uint32_t colorsUsed = 0;  // palette entries stored (0: all 2^bits)
  std::int64_t dataOffset = -1;  // -1: right after the stored palette and the gap
  std::int64_t storedRows = -1;  // -1: all rows; fewer makes a truncated file
  std::uint32_t gap = 0;         // bytes between palette and rows where dataOffset is -1
  std::uint8_t pixel = 0x5A;     // every pixel byte
};

using bmpfix::put16;
using bmpfix::put32;

inline bytes_t build(const bitmap_t& f) {
  const std::uint64_t full = f.bits <= 8 ? std::uint64_t{1} << f.bits : 0;
  const std::uint64_t entries = f.colorsUsed ? f.colorsUsed : full;
  const std::uint64_t rowLen = bmpfix::stride(f.width, f.bits);
  const std::uint64_t rowsStored =
      f.storedRows < 0 ? f.height : static_cast<std::uint64_t>(f.storedRows);
  bmpfix::bmpShape_t s{.headerSize = f.infoSize,
                       .width = static_cast<std::int32_t>(f.width),
                       .height = static_cast<std::int32_t>(f.height),
                       .bits = f.bits,
                       .compression = f.compression,
                       .colorsUsed = f.colorsUsed,
                       .xPerMetre = 3780,
                       .yPerMetre = 3780,
                       .pixels = bytes_t(rowsStored * rowLen, f.pixel),
                       .imageSize = static_cast<std::int64_t>(rowLen * f.height)};
  // A grey ramp.
  for (std::uint64_t i = 0; i < entries; ++i) {
    const auto v = static_cast<std::uint8_t>(i * 255 / (entries > 1 ? entries - 1 : 1));
    s.palette.push_back({v, v, v});
  }
  // Rows go where the offset says, or right after the palette when it points before that.
  s.offset = f.dataOffset >= 0 ? f.dataOffset
                               : static_cast<std::int64_t>(14 + f.infoSize + 4 * entries + f.gap);
  return bmpfix::build(s);
}

// A well-formed file with one header field overwritten.
inline bytes_t patched(bytes_t b, std::size_t at, std::uint32_t v, int width = 4) {
  if (width == 2)
    put16(b, at, v);
  else
    put32(b, at, v);
  return b;
}

// Named small files: good ones of every depth, and the unusual, refused and broken kinds a
// reader meets.
inline std::vector<std::pair<std::string, bytes_t>> smallFiles() {
  std::vector<std::pair<std::string, bytes_t>> v;
  for (std::uint16_t bits :
       {std::uint16_t{1}, std::uint16_t{4}, std::uint16_t{8}, std::uint16_t{24}}) {
    const std::string d = std::to_string(bits);
    v.push_back({"good" + d, build({.width = 5, .height = 3, .bits = bits})});
    v.push_back(
        {"short_palette" + d,
         build({.width = 9, .height = 2, .bits = bits, .colorsUsed = bits == 1 ? 1u : 2u})});
    v.push_back({"gap" + d, build({.width = 3, .height = 2, .bits = bits, .gap = 8})});
    v.push_back({"truncated" + d, build({.width = 7, .height = 4, .bits = bits, .storedRows = 1})});
  }
  v.push_back({"one_pixel", build({.width = 1, .height = 1})});
  v.push_back({"height0", build({.width = 4, .height = 0})});
  v.push_back({"width0", build({.width = 0, .height = 4})});
  v.push_back({"header_only", build({.width = 3, .height = 3, .storedRows = 0})});
  v.push_back({"rle8", build({.width = 4, .height = 2, .bits = 8, .compression = 1})});
  v.push_back({"info108", build({.infoSize = 108})});
  v.push_back({"depth16", build({.bits = 16})});
  v.push_back({"depth32", build({.bits = 32})});
  v.push_back({"top_down", patched(build({}), 22, static_cast<std::uint32_t>(-2))});
  v.push_back({"planes2", patched(build({}), 26, 2, 2)});
  v.push_back({"offset_past_end", patched(build({}), 10, 5000)});
  v.push_back({"offset_in_header", build({.dataOffset = 20})});
  v.push_back({"huge24", build({.width = 65535, .height = 65535, .storedRows = 0})});
  v.push_back({"huge1", build({.width = 65535, .height = 65535, .bits = 1, .storedRows = 0})});
  v.push_back({"wide_one_row", build({.width = 65535, .height = 1, .storedRows = 0})});
  v.push_back({"not_bitmap", bytes_t{'G', 'I', 'F', '8', '9', 'a', 0, 0}});
  v.push_back({"empty", bytes_t{}});
  bytes_t head = build({});
  head.resize(20);
  v.push_back({"twenty_bytes", head});
  return v;
}

}  // namespace fixtures
