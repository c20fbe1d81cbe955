// Small bitmap files built byte by byte, for the fault tests and as fuzzing seeds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

using bytes_t = std::vector<std::uint8_t>;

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
  std::uint32_t gap = 0;         // bytes between palette and rows (dataOffset follows)
  std::uint8_t pixel = 0x5A;     // every pixel byte
};

inline void put16(bytes_t& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(bytes_t& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t rowBytes(std::uint64_t width, unsigned bits) {
  return (width * bits + 31) / 32 * 4;
}

inline bytes_t build(const bitmap_t& f) {
  const std::uint64_t full = f.bits <= 8 ? std::uint64_t{1} << f.bits : 0;
  const std::uint64_t entries = f.colorsUsed ? f.colorsUsed : full;
  const std::uint64_t rowLen = rowBytes(f.width, f.bits);
  const std::uint64_t rowsStored =
      f.storedRows < 0 ? f.height : static_cast<std::uint64_t>(f.storedRows);
  const std::uint64_t offset =
      f.dataOffset >= 0 ? static_cast<std::uint64_t>(f.dataOffset) : 54 + 4 * entries + f.gap;
  bytes_t b(54, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 10, offset);
  put32(b, 14, f.infoSize);
  put32(b, 18, f.width);
  put32(b, 22, f.height);
  put16(b, 26, 1);
  put16(b, 28, f.bits);
  put32(b, 30, f.compression);
  put32(b, 34, rowLen * f.height);
  put32(b, 38, 3780);
  put32(b, 42, 3780);
  put32(b, 46, f.colorsUsed);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const auto v = static_cast<std::uint8_t>(i * 255 / (entries > 1 ? entries - 1 : 1));
    b.insert(b.end(), {v, v, v, 0});
  }
  b.resize(b.size() + f.gap, 0);
  // Rows go where the offset says, or right after the palette when it points before that.
  const std::size_t rowsAt = std::max<std::size_t>(b.size(), offset);
  b.resize(rowsAt, 0);
  b.resize(rowsAt + rowsStored * rowLen, f.pixel);
  put32(b, 2, b.size());
  return b;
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
