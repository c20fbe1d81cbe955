// Turning and mirroring rows does not depend on how a pixel is stored: palette indexes of 1,
// 2, 4 and 8 bits, turned, are the turned colours they stand for.
#include "decode/orient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using decode::pixfmt_t;

// Keeps the rows handed, by their number.
struct rowsSink_t : decode::rowSink_t {
  explicit rowsSink_t(std::uint64_t bytes) : Bytes(bytes) {}
  bool begin(const decode::header_t&) override { return true; }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    if (rows.size() <= y) rows.resize(y + 1);
    rows[y].assign(p, p + Bytes);
    return true;
  }
  std::uint64_t Bytes;
  std::vector<std::vector<std::uint8_t>> rows;
};

// Pixel j of a row of `bits` a pixel, as an index (leftmost in the highest bits) or the first
// byte of a colour.
unsigned pixelAt(const std::vector<std::uint8_t>& row, std::uint32_t j, unsigned bits) {
  if (bits >= 8) return row[std::size_t{j} * (bits / 8)];
  const std::uint64_t bit = std::uint64_t{j} * bits;
  return (unsigned{row[bit / 8]} >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

std::vector<std::vector<std::uint8_t>> turned(pixfmt_t f, unsigned o, std::uint32_t w,
                                              std::uint32_t h) {
  const unsigned bits = decode::bitsPerPixel(f);
  const unsigned values = bits >= 8 ? 256 : 1u << bits;
  const std::uint32_t shownW = o >= 5 ? h : w;
  rowsSink_t sink(decode::packedRowBytes(shownW, f));
  decode::orienter_t turn(sink, o, w, h, f);
  EXPECT_TRUE(turn.prepare());
  for (std::uint32_t y = 0; y < h; ++y) {
    std::vector<std::uint8_t> row(decode::packedRowBytes(w, f), 0);
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned v = (x * 3 + y * 5) % values;
      if (bits >= 8) {
        for (unsigned k = 0; k < bits / 8; ++k)
          row[std::size_t{x} * (bits / 8) + k] = std::uint8_t(v);
      } else {
        const std::uint64_t bit = std::uint64_t{x} * bits;
        row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | v << (8 - bits - bit % 8));
      }
    }
    EXPECT_TRUE(turn.row(y, row.data()));
  }
  EXPECT_TRUE(turn.finish());
  return sink.rows;
}

TEST(Orient, EveryPixelFormatIsTurnedAsColoursAre) {
  constexpr std::uint32_t w = 13, h = 5;
  for (unsigned o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const auto colours = turned(pixfmt_t::bgr24_e, o, w, h);
    const std::uint32_t shownW = o >= 5 ? h : w, shownH = o >= 5 ? w : h;
    ASSERT_EQ(colours.size(), shownH);
    for (const pixfmt_t f :
         {pixfmt_t::index1_e, pixfmt_t::index2_e, pixfmt_t::index4_e, pixfmt_t::index8_e}) {
      const unsigned bits = decode::bitsPerPixel(f);
      SCOPED_TRACE(std::to_string(bits) + " bits");
      const auto indexes = turned(f, o, w, h);
      ASSERT_EQ(indexes.size(), shownH);
      for (std::uint32_t y = 0; y < shownH; ++y)
        for (std::uint32_t x = 0; x < shownW; ++x)
          ASSERT_EQ(pixelAt(indexes[y], x, bits), pixelAt(colours[y], x, 24) % (1u << bits))
              << "at " << x << ", " << y;
    }
  }
}

}  // namespace
