// Builds bitmap files byte by byte for tests: any information header kind, depth, masks,
// palette, colours-used, rows top first, RLE streams, cut-off files.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace bmpfix {

using bytes_t = std::vector<std::uint8_t>;

struct bmpShape_t {
  std::uint32_t headerSize = 40;  // 12, 16, 40, 52, 56, 64, 108, 124 (or any, to be refused)
  std::int32_t width = 2;
  std::int32_t height = 2;  // negative: rows stored top row first
  std::uint16_t planes = 1;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t colorsUsed = 0;
  std::uint32_t xPerMetre = 0;  // resolutions
  std::uint32_t yPerMetre = 0;
  // R, G, B and optionally A: inside the header from 52 bytes on (A from 56), after a 40-byte
  // header otherwise.
  std::vector<std::uint32_t> masks{};
  // Entries as stored: blue, green, red (and a fourth byte unless the header is 12 bytes).
  std::vector<std::array<std::uint8_t, 3>> palette{};
  bytes_t pixels{};             // stored rows (padded) or the RLE stream
  std::int64_t imageSize = -1;  // the header's image size; -1: the length of `pixels`
  std::int64_t offset = -1;     // pixel-data offset; -1: right after the palette
  std::size_t cut = std::numeric_limits<std::size_t>::max();  // keep only this many bytes
};

inline void put16(bytes_t& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(bytes_t& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t get32(const bytes_t& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Bytes in a stored row of `width` pixels of `bits` each, padded to 4 bytes.
inline std::uint64_t stride(std::uint64_t width, unsigned bits) {
  return (width * bits + 31) / 32 * 4;
}

inline bytes_t build(const bmpShape_t& s) {
  bytes_t f = {'B', 'M'};
  f.resize(14 + std::size_t{s.headerSize}, 0);
  put32(f, 14, s.headerSize);
  if (s.headerSize == 12) {
    put16(f, 18, static_cast<std::uint32_t>(s.width));
    put16(f, 20, static_cast<std::uint32_t>(s.height));
    put16(f, 22, s.planes);
    put16(f, 24, s.bits);
  } else {
    if (s.headerSize >= 16) {
      put32(f, 18, static_cast<std::uint32_t>(s.width));
      put32(f, 22, static_cast<std::uint32_t>(s.height));
      put16(f, 26, s.planes);
      put16(f, 28, s.bits);
    }
    if (s.headerSize >= 20) put32(f, 30, s.compression);
    if (s.headerSize >= 24)
      put32(f, 34,
            static_cast<std::uint32_t>(s.imageSize < 0 ? static_cast<std::int64_t>(s.pixels.size())
                                                       : s.imageSize));
    if (s.headerSize >= 28) put32(f, 38, s.xPerMetre);
    if (s.headerSize >= 32) put32(f, 42, s.yPerMetre);
    if (s.headerSize >= 36) put32(f, 46, s.colorsUsed);
    if (s.headerSize >= 52)
      for (std::size_t i = 0; i < s.masks.size() && (i < 3 || s.headerSize >= 56); ++i)
        put32(f, 54 + 4 * i, s.masks[i]);
  }
  if (s.headerSize == 40 && !s.masks.empty())
    for (std::uint32_t m : s.masks) {
      const std::size_t at = f.size();
      f.resize(at + 4);
      put32(f, at, m);
    }
  for (const auto& e : s.palette) {
    f.insert(f.end(), e.begin(), e.end());
    if (s.headerSize != 12) f.push_back(0);
  }
  const std::size_t offset = s.offset < 0 ? f.size() : static_cast<std::size_t>(s.offset);
  put32(f, 10, static_cast<std::uint32_t>(offset));
  f.resize(std::max(f.size(), offset), 0);
  f.insert(f.end(), s.pixels.begin(), s.pixels.end());
  put32(f, 2, static_cast<std::uint32_t>(f.size()));
  if (f.size() > s.cut) f.resize(s.cut);
  return f;
}

// Stored rows, in file order, of pixel values of `bits` each: palette indexes (leftmost in
// the highest bits), 16/32-bit words (little-endian), or 0xRRGGBB for 24 bits; each row padded
// to 4 bytes.
inline bytes_t rows(unsigned bits, const std::vector<std::vector<std::uint32_t>>& fileRows) {
  bytes_t out;
  for (const auto& r : fileRows) {
    bytes_t row(stride(r.size(), bits), 0);
    for (std::size_t j = 0; j < r.size(); ++j) {
      const std::uint32_t v = r[j];
      if (bits < 8) {
        const std::size_t bit = j * bits;
        row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | v << (8 - bits - bit % 8));
      } else {
        for (unsigned k = 0; k < bits / 8; ++k)
          row[j * (bits / 8) + k] = static_cast<std::uint8_t>(v >> (8 * k));
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

inline bool save(const std::string& path, const bytes_t& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f.flush());
}

}  // namespace bmpfix
