// The accumulator: rows in any order, one at a time or in blocks, on any number of threads,
// give the measurement of the whole picture; its sums hold at the largest sides.
#include "balance/accumulate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "balance/accumulate_detail.h"
#include "testpict.h"

using namespace testpict;
using balance_detail::totals_t;

namespace {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

void expectSame(const balance_t& a, const balance_t& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.problem, b.problem);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.clms, b.clms);
  EXPECT_TRUE(a.bright_sum == b.bright_sum);
  EXPECT_TRUE(a.view_sum == b.view_sum);
  EXPECT_TRUE(a.xview_c == b.xview_c);
  EXPECT_TRUE(a.yview_c == b.yview_c);
  EXPECT_EQ(a.quadr_top, b.quadr_top);
  EXPECT_EQ(a.quadr_hi, b.quadr_hi);
  EXPECT_EQ(a.quadr_lo, b.quadr_lo);
  EXPECT_EQ(a.xBalance, b.xBalance);
  EXPECT_EQ(a.yBalance, b.yBalance);
  EXPECT_EQ(a.rectBalance, b.rectBalance);
  EXPECT_EQ(a.averageBr, b.averageBr);
  EXPECT_EQ(a.Ic, b.Ic);
  EXPECT_EQ(a.Jc, b.Jc);
}

// A picture as a decoder hands it: packed rows, top row first.
struct packed_t {
  decode::header_t h;
  std::vector<std::uint8_t> bytes;
  std::size_t rowBytes = 0;
  const std::uint8_t* row(std::uint32_t y) const { return bytes.data() + y * rowBytes; }
};

packed_t randomPicture(decode::pixfmt_t f, std::uint32_t rows, std::uint32_t clms,
                       std::mt19937& rng) {
  packed_t p;
  p.h.width = clms;
  p.h.height = rows;
  p.h.format = f;
  const unsigned bits = decode::bitsPerPixel(f);
  if (bits < 24) {
    p.h.palette.resize(std::size_t{1} << bits);
    for (decode::rgbq_t& c : p.h.palette)
      c = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
           static_cast<std::uint8_t>(rng()), 0};
  }
  p.rowBytes = static_cast<std::size_t>(decode::packedRowBytes(clms, f));
  p.bytes.resize(p.rowBytes * rows);
  for (std::uint8_t& b : p.bytes) b = static_cast<std::uint8_t>(rng());
  return p;
}

// The same picture as a 24-bit bitmap file, measured whole.
balance_t measuredWhole(const packed_t& p) {
  tempDir_t dir;
  const unsigned bits = decode::bitsPerPixel(p.h.format);
  write24(dir / "p.bmp", p.h.height, p.h.width, [&](std::uint32_t i, std::uint32_t j) {
    const std::uint8_t* r = p.row(i);
    if (bits == 24) return pixRGB_t{r[3 * j], r[3 * j + 1], r[3 * j + 2]};
    const unsigned perByte = 8 / bits;
    const unsigned shift = 8 - bits - (j % perByte) * bits;
    const decode::rgbq_t c = p.h.palette[(unsigned{r[j / perByte]} >> shift) & ((1u << bits) - 1)];
    return pixRGB_t{c.blu, c.grn, c.red};
  });
  const bmp_t pict(dir / "p.bmp", bmp_t::in_e, 8);
  return measure(pict, 1);
}

enum class hand_t { rowsInOrder, rowsShuffled, blocksDown, blocksUp, oneBlockUp, pieces };

// Row y as blue, green, red bytes.
std::vector<std::uint8_t> bgrRow(const packed_t& p, std::uint32_t y) {
  const unsigned bits = decode::bitsPerPixel(p.h.format);
  std::vector<std::uint8_t> bgr(std::size_t{3} * p.h.width);
  for (std::uint32_t j = 0; j < p.h.width; ++j) {
    const std::uint8_t* r = p.row(y);
    if (bits == 24) {
      std::copy_n(r + std::size_t{3} * j, 3, bgr.begin() + 3 * j);
      continue;
    }
    const unsigned perByte = 8 / bits;
    const unsigned shift = 8 - bits - (j % perByte) * bits;
    const decode::rgbq_t c = p.h.palette[(unsigned{r[j / perByte]} >> shift) & ((1u << bits) - 1)];
    bgr[3 * j] = c.blu;
    bgr[3 * j + 1] = c.grn;
    bgr[3 * j + 2] = c.red;
  }
  return bgr;
}

// Rows shuffled, each in pieces as a run-length decoder hands them: runs of one colour as one
// repeated pixel, other pixels in stretches of uneven lengths.
void handPieces(balanceSink_t& sink, const packed_t& p, std::mt19937& rng) {
  std::vector<std::uint32_t> order(p.h.height);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  for (std::uint32_t y : order) {
    const std::vector<std::uint8_t> bgr = bgrRow(p, y);
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
      return std::equal(&bgr[3 * a], &bgr[3 * a + 3], &bgr[3 * b]);
    };
    for (std::uint32_t x = 0; x < p.h.width;) {
      std::uint32_t n = 1;
      while (x + n < p.h.width && same(x, x + n)) ++n;
      if (n < 2) {
        n = std::min<std::uint32_t>(p.h.width - x, 1 + static_cast<std::uint32_t>(rng() % 40));
        ASSERT_TRUE(sink.piece(y, x, n, &bgr[3 * x], false));
      } else {
        ASSERT_TRUE(sink.piece(y, x, n, &bgr[3 * x], true));
      }
      x += n;
    }
  }
}

// A picture of runs: each row stretches of one colour of random lengths, from a few colours.
packed_t runPicture(std::uint32_t rows, std::uint32_t clms, std::mt19937& rng) {
  packed_t p = randomPicture(decode::pixfmt_t::bgr24_e, rows, clms, rng);
  const std::uint8_t colours[4][3] = {{0, 0, 0}, {255, 255, 255}, {10, 200, 30}, {90, 90, 91}};
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::uint8_t* r = p.bytes.data() + y * p.rowBytes;
    for (std::uint32_t x = 0; x < clms;) {
      const std::uint32_t n =
          std::min<std::uint32_t>(clms - x, 1 + static_cast<std::uint32_t>(rng() % 90));
      if (rng() % 3 != 0) {
        const std::uint8_t* c = colours[rng() % 4];
        for (std::uint32_t k = 0; k < n; ++k) std::copy_n(c, 3, r + 3 * (x + k));
      }
      x += n;
    }
  }
  return p;
}

balance_t streamed(const packed_t& p, hand_t how, unsigned threads, std::mt19937& rng) {
  balanceSink_t sink(threads);
  EXPECT_TRUE(sink.begin(p.h));
  const std::uint32_t rows = p.h.height;
  std::vector<std::uint32_t> order(rows);
  std::iota(order.begin(), order.end(), 0u);
  switch (how) {
    case hand_t::rowsInOrder:
      for (std::uint32_t y : order) EXPECT_TRUE(sink.row(y, p.row(y)));
      break;
    case hand_t::rowsShuffled:
      std::shuffle(order.begin(), order.end(), rng);
      for (std::uint32_t y : order) EXPECT_TRUE(sink.row(y, p.row(y)));
      break;
    case hand_t::blocksDown:
      // Blocks of uneven lengths, top to bottom.
      for (std::uint32_t y = 0; y < rows;) {
        const std::uint32_t n =
            std::min<std::uint32_t>(rows - y, 1 + static_cast<std::uint32_t>(rng() % 37));
        EXPECT_TRUE(sink.block(y, n, p.row(y), p.rowBytes, false));
        y += n;
      }
      break;
    case hand_t::blocksUp:
    case hand_t::oneBlockUp: {
      // A bitmap's file order: bottom row first, rows upward in memory, as in the file.
      std::vector<std::uint8_t> file;
      const std::size_t stride = p.rowBytes + 3;  // padded, as a bitmap's rows are
      file.resize(stride * rows);
      for (std::uint32_t k = 0; k < rows; ++k)
        std::copy_n(p.row(rows - 1 - k), p.rowBytes, file.begin() + static_cast<long>(k * stride));
      const std::uint32_t per = how == hand_t::oneBlockUp ? rows : 64;
      for (std::uint32_t k = 0; k < rows; k += per) {
        const std::uint32_t n = std::min(per, rows - k);
        EXPECT_TRUE(sink.block(rows - 1 - k, n, file.data() + k * stride, stride, true));
      }
      break;
    }
    case hand_t::pieces:
      handPieces(sink, p, rng);
      break;
  }
  return sink.result();
}

// Every way of handing the rows gives exactly what measuring the whole picture gives.
TEST(Accumulator, AnyOrderAnyThreadsGivesTheWholePicturesMeasurement) {
  struct row_t {
    decode::pixfmt_t format;
    std::uint32_t rows, clms;
  };
  std::mt19937 rng(11);
  for (const row_t& c :
       {row_t{decode::pixfmt_t::bgr24_e, 1, 1}, row_t{decode::pixfmt_t::bgr24_e, 37, 300},
        row_t{decode::pixfmt_t::bgr24_e, 800, 700},  // 1.6 MB: split
        row_t{decode::pixfmt_t::bgr24_e, 3000, 1}, row_t{decode::pixfmt_t::index8_e, 50, 61},
        row_t{decode::pixfmt_t::index4_e, 33, 17}, row_t{decode::pixfmt_t::index2_e, 21, 35},
        row_t{decode::pixfmt_t::index1_e, 40, 99}}) {
    const packed_t p = randomPicture(c.format, c.rows, c.clms, rng);
    const balance_t whole = measuredWhole(p);
    for (hand_t how : {hand_t::rowsInOrder, hand_t::rowsShuffled, hand_t::blocksDown,
                       hand_t::blocksUp, hand_t::oneBlockUp, hand_t::pieces}) {
      for (unsigned threads : {1u, 4u, 16u}) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.clms) + " bits " +
                     std::to_string(decode::bitsPerPixel(c.format)) + " way " +
                     std::to_string(static_cast<int>(how)) + " threads " + std::to_string(threads));
        expectSame(streamed(p, how, threads, rng), whole);
      }
    }
  }
}

// Rows in pieces, mostly runs, across every range of columns a row's sums split at.
TEST(Accumulator, RowsInPiecesGiveTheWholePicturesMeasurement) {
  std::mt19937 rng(5);
  for (const auto& [rows, clms] : {std::pair{1u, 1u}, std::pair{7u, 2000u}, std::pair{301u, 257u},
                                   std::pair{2u, 5000u}, std::pair{999u, 3u}}) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(clms));
    const packed_t p = runPicture(rows, clms, rng);
    expectSame(streamed(p, hand_t::pieces, 1, rng), measuredWhole(p));
  }
}

// Pieces that do not make up a row in order are refused, and the row is not counted.
TEST(Accumulator, PiecesOutOfPlaceAreRefused) {
  decode::header_t h;
  h.width = 10;
  h.height = 2;
  const std::uint8_t grey[3] = {50, 60, 70};
  balanceSink_t sink(1);
  ASSERT_TRUE(sink.begin(h));
  EXPECT_FALSE(sink.piece(0, 0, 11, grey, true));  // past the row
  EXPECT_FALSE(sink.piece(0, 3, 2, grey, true));   // not from the row's start
  ASSERT_TRUE(sink.piece(0, 0, 4, grey, true));
  EXPECT_FALSE(sink.piece(0, 5, 5, grey, true));  // a gap
  EXPECT_FALSE(sink.piece(1, 4, 6, grey, true));  // another row
  ASSERT_TRUE(sink.piece(0, 4, 6, grey, true));
  EXPECT_EQ(sink.result().status, balanceStatus_t::unusable_e);  // row 1 is missing
}

TEST(Accumulator, MissingRowsAndNoPixels) {
  std::mt19937 rng(3);
  const packed_t p = randomPicture(decode::pixfmt_t::bgr24_e, 5, 4, rng);
  balanceSink_t sink(2);
  ASSERT_TRUE(sink.begin(p.h));
  for (std::uint32_t y = 0; y < 4; ++y) sink.row(y, p.row(y));
  const balance_t m = sink.result();
  EXPECT_EQ(m.status, balanceStatus_t::unusable_e);
  EXPECT_EQ(m.problem, "the picture's rows could not be read");

  for (const auto& [rows, clms] : {std::pair{0u, 5u}, std::pair{7u, 0u}}) {
    balanceSink_t empty(1);
    decode::header_t h;
    h.height = rows;
    h.width = clms;
    ASSERT_TRUE(empty.begin(h));
    const std::uint8_t none = 0;
    for (std::uint32_t y = 0; y < rows; ++y) empty.row(y, &none);
    EXPECT_EQ(empty.result().status, balanceStatus_t::undefined_e);
  }
}

// A stop flag ends the rows at the next block, on every way in; the rows taken before it
// are not a measurement.
TEST(Accumulator, AStopEndsThePictureAtItsNextBlock) {
  std::mt19937 rng(5);
  const packed_t p = randomPicture(decode::pixfmt_t::bgr24_e, 64, 700, rng);
  const std::size_t stride = decode::packedRowBytes(p.h.width, p.h.format);
  std::atomic<bool> stop{false};
  balanceSink_t sink(4, &stop);
  ASSERT_TRUE(sink.begin(p.h));
  EXPECT_TRUE(sink.block(0, 16, p.row(0), stride, false));
  stop = true;
  EXPECT_FALSE(sink.block(16, 16, p.row(16), stride, false));
  EXPECT_FALSE(sink.blockOn(1, 32, 16, p.row(32), stride, false));
  EXPECT_FALSE(sink.row(48, p.row(48)));
  const balance_t m = sink.result();
  EXPECT_EQ(m.status, balanceStatus_t::unusable_e);
  EXPECT_STREQ(faultCode(m.fault), "cancelled");
}

// Brightness sums of a row of one grey b over columns [j0, j1), for any width.
balance_detail::rangeSums_t uniformRow(std::uint64_t b) {
  return [b](std::uint32_t j0, std::uint32_t j1) {
    const std::uint64_t n = j1 - j0;
    const u128 columns = (u128{j0} + j1 - 1) * n / 2;
    return std::pair<std::uint64_t, u128>{b * n, columns * b};
  };
}

// Up to the largest sizes that take 64-bit row sums, those sums are the 128-bit ones.
TEST(Accumulator, NarrowRowSumsHoldUpToTheirLimit) {
  const std::uint32_t clms = std::uint32_t{1} << 25, rows = std::uint32_t{1} << 28;
  ASSERT_TRUE(balance_detail::narrowRows(rows, clms));
  EXPECT_FALSE(balance_detail::narrowRows(rows, clms + 1));
  EXPECT_FALSE(balance_detail::narrowRows(rows + 1, clms));
  for (std::uint64_t b : {0u, 1u, 500u}) {
    for (std::uint32_t i : {0u, 1u, rows / 2 - 1, rows / 2, rows - 1}) {
      totals_t narrow, wide;
      balance_detail::addRowFrom(i, rows, clms, true, uniformRow(b), narrow);
      balance_detail::addRowFrom(i, rows, clms, false, uniformRow(b), wide);
      EXPECT_TRUE(narrow.bright == wide.bright && narrow.x == wide.x && narrow.y == wide.y &&
                  narrow.qLo == wide.qLo && narrow.qHi == wide.qHi)
          << "b " << b << " row " << i;
    }
  }
}

// A uniform grey picture of 2^32 - 1 x 2^32 - 1 pixels: its rows' sums and its figures have
// closed forms. Exact, with k = 765 - b and R = C:
//   bright = b R C, x = -k R C, y = k C R, rectangle sum = k C S with
//   S = sum over i, j of max(|2i - R|, |2j - R|) = 2 (R - 1)(R - 2) R / 3 + R (2R - 1);
//   X = -1/C, Y = 1/R, Rect_Balance = S / R^3 = (2R^2 + 1) / (3R^2), centre (R - 1) / 2.
TEST(Accumulator, SumsHoldAtTheLargestSides) {
  const std::uint32_t R = 0xFFFFFFFFu, C = R;
  const std::uint64_t b = 300, k = 765 - b;
  ASSERT_FALSE(balance_detail::narrowRows(R, C));

  // Rows at both edges and the middle, from their range sums.
  for (std::uint32_t i : {0u, 1u, R / 2, R - 1}) {
    totals_t t;
    balance_detail::addRowFrom(i, R, C, false, uniformRow(b), t);
    EXPECT_TRUE(t.bright == u128{b} * C) << i;
    EXPECT_TRUE(t.x == -static_cast<i128>(k * C)) << i;
    EXPECT_TRUE(t.y == static_cast<i128>(k * C) * (i128{R} - 2 * i128{i})) << i;
    EXPECT_EQ(t.rows, 1u);
    // The top row is as far out as the rectangle goes: every pixel's distance is R C.
    if (i == 0) {
      EXPECT_TRUE(t.qLo == u128{k} * C * R * C && t.qHi == 0);
    }
  }

  // The whole picture's totals, 192 bits for the rectangle sum.
  const u128 S = u128{2} * (R - 1) * (R - 2) * R / 3 + u128{R} * (2 * u128{R} - 1);
  const std::uint64_t kC = k * C;
  const u128 lo = u128{kC} * static_cast<std::uint64_t>(S);
  const u128 hi = u128{kC} * static_cast<std::uint64_t>(S >> 64);
  totals_t t;
  t.bright = u128{b} * R * C;
  t.x = -static_cast<i128>(u128{k} * R * C);
  t.y = static_cast<i128>(u128{k} * C * R);
  t.qLo = lo + (hi << 64);
  t.qHi = static_cast<std::uint64_t>(hi >> 64) + (t.qLo < lo ? 1 : 0);
  t.rows = R;
  ASSERT_GT(t.qHi, 0u);  // beyond 128 bits indeed
  const balance_t m = balance_detail::figures(t, R, C);
  ASSERT_EQ(m.status, balanceStatus_t::measured_e);
  EXPECT_EQ(m.xBalance, -1.0 / C);
  EXPECT_EQ(m.yBalance, 1.0 / R);
  EXPECT_EQ(m.averageBr, static_cast<double>(b) / 765.0);
  EXPECT_EQ(m.rectBalance, 2.0 / 3.0);  // (2R^2 + 1) / 3R^2 rounds to the double of 2/3
  EXPECT_EQ(m.Ic, (std::int64_t{R} - 1) / 2);
  EXPECT_EQ(m.Jc, (std::int64_t{C} - 1) / 2);

  // Adding slots carries into the top word of the rectangle sum.
  totals_t a, c;
  a.qLo = ~u128{0};
  c.qLo = 2;
  a.add(c);
  EXPECT_EQ(a.qHi, 1u);
  EXPECT_TRUE(a.qLo == 1);
}

// Rows of a million-pixel width and more take 128-bit row sums: a block of identical rows
// (stride 0) of one palette grey has the closed-form figures.
TEST(Accumulator, WideRowsThroughTheSink) {
  const std::uint32_t rows = 3, clms = (std::uint32_t{1} << 25) + 3;
  ASSERT_FALSE(balance_detail::narrowRows(rows, clms));
  decode::header_t h;
  h.width = clms;
  h.height = rows;
  h.format = decode::pixfmt_t::index1_e;
  h.palette = {{100, 100, 100, 0}, {0, 0, 0, 0}};
  std::vector<std::uint8_t> row(static_cast<std::size_t>(decode::packedRowBytes(clms, h.format)));
  balanceSink_t sink(4);
  ASSERT_TRUE(sink.begin(h));
  ASSERT_TRUE(sink.block(rows - 1, rows, row.data(), 0, true));
  const balance_t m = sink.result();
  ASSERT_EQ(m.status, balanceStatus_t::measured_e);
  EXPECT_EQ(m.xBalance, -1.0 / clms);
  EXPECT_EQ(m.yBalance, 1.0 / rows);
  EXPECT_EQ(m.averageBr, 300.0 / 765.0);
  EXPECT_EQ(m.Ic, (rows - 1) / 2);
  EXPECT_EQ(m.Jc, (clms - 1) / 2);
}

// A row of 2^31 - 1 pixels in two runs, as a run-length bitmap hands it: no row is made, and
// the figures are those of the closed form.
TEST(Accumulator, RunsOfTheWidestRows) {
  const std::uint32_t rows = 2, clms = 0x7FFFFFFF;
  decode::header_t h;
  h.width = clms;
  h.height = rows;
  const std::uint8_t white[3] = {255, 255, 255}, grey[3] = {100, 100, 100};
  balanceSink_t sink(1);
  ASSERT_TRUE(sink.begin(h));
  // Row 0 white, row 1 grey on its left half (to the middle column), white beyond.
  ASSERT_TRUE(sink.piece(0, 0, clms, white, true));
  ASSERT_TRUE(sink.piece(1, 0, clms / 2, grey, true));
  ASSERT_TRUE(sink.piece(1, clms / 2, clms - clms / 2, white, true));
  const balance_t m = sink.result();
  ASSERT_EQ(m.status, balanceStatus_t::measured_e);
  const std::uint64_t half = clms / 2;
  EXPECT_TRUE(m.view_sum == u128{465} * half);
  // Columns 0 .. half - 1 weigh 2j - clms each: a total of half (half - 1) - half clms.
  const i128 x = i128{465} * (i128{half} * (half - 1) - i128{half} * clms);
  EXPECT_TRUE(m.xview_c == x);
  EXPECT_TRUE(m.yview_c == i128{465} * half * (rows - 2));
  EXPECT_EQ(m.Ic, 1);
}

}  // namespace
