// The balance measures of empirical aesthetics on small pictures worked by hand, each
// undefined case, the Otsu threshold, rows in pieces, and the crop.
#include "balance/fieldmeasures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../support/bmpfixture.h"
#include "balance/crop.h"
#include "balance/measurepicture.h"

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();
constexpr measureSet_t all = {true, true, true, true};

struct dot_t {
  std::uint32_t r, c;
  std::uint8_t v;
};

struct case_t {
  const char* name;
  std::uint32_t rows, clms;
  std::uint8_t background;
  std::vector<dot_t> dots;
  // NaN: not defined.
  double dcm, dcmX, dcmY, axes, symmetry, homogeneity;
};

// Grey pixels (r = g = b = v, so that the grey value is v).
std::vector<std::uint8_t> picture(const case_t& c) {
  std::vector<std::uint8_t> rgb(std::size_t{3} * c.rows * c.clms, c.background);
  for (const dot_t& d : c.dots)
    for (std::size_t k = 0; k < 3; ++k) rgb[(std::size_t{d.r} * c.clms + d.c) * 3 + k] = d.v;
  return rgb;
}

const double tenth = 0.5 - 2.0 / 5;  // 0.5 - Rh / W with Rh = 2 of 5

const case_t cases[] = {
    // The mass is 255 - g: only the dark pixel weighs. Rh = Rv = 2; the axes give 255 on
    // every axis but the main diagonal, which passes through it: 100 / 255 x 7 x 255 / 8.
    // No pair of dark pixels mirrors: symmetry 0.
    {"DarkPixelOnWhite5x5",
     5,
     5,
     255,
     {{1, 1, 0}},
     200 * std::sqrt(2 * tenth * tenth),
     tenth,
     tenth,
     87.5,
     0,
     none},
    // Light pixels are fewer: the mass is g, the same weight at the same place.
    {"LightPixelOnBlack5x5",
     5,
     5,
     0,
     {{1, 1, 255}},
     200 * std::sqrt(2 * tenth * tenth),
     tenth,
     tenth,
     87.5,
     97.222222222222214,
     none},
    // All set pixels in one cell: homogeneity 0.
    {"DarkPixelOnWhite10x10",
     10,
     10,
     255,
     {{0, 0, 0}},
     200 * std::sqrt(0.32),
     0.4,
     0.4,
     87.5,
     0,
     0},
    // Means 2.5 and 1.5 round half to even, both to 2: Rh = Rv = 3. Axes: 800 on the inner-outer
    // horizontal and each diagonal, 200 on each diagonal's inner-outer, of N = 2400. One value:
    // every pixel set, each mirror part 1.
    {"OneValue6x4", 4, 6, 100, {}, 50, 0, -0.25, 100.0 / 2400 * (2800.0 / 8), 100, none},
    // Dark corners: mirror-symmetric each way. Sh = Sv = 2 / 24, the diagonals 2 / 18 x 4 / 3;
    // the corners' mean column 1.5 rounds to 2.
    {"DarkCorners4x4",
     4,
     4,
     255,
     {{0, 0, 0}, {0, 3, 0}, {3, 0, 0}, {3, 3, 0}},
     200 * std::sqrt(2 * 0.0625),
     -0.25,
     -0.25,
     25,
     100 * 17.0 / 108,
     none},
    // Undefined: no mass (white, black), sides too small, no pixel above the threshold. One
    // value on a square of side n: the diagonals' weights sum to (3 n (n - 1) / 2 + n - 1) / 2
    // against 3 n (n - 1) / 4, so they pass 1 (the definition's, kept).
    {"White5x5", 5, 5, 255, {}, none, none, none, none, 100 * (2 + 2 * 68.0 / 60) / 4, none},
    {"Black12x12", 12, 12, 0, {}, none, none, none, none, 100 * (2 + 2 * 418.0 / 396) / 4, none},
    {"ThreeRows",
     3,
     5,
     255,
     {{1, 1, 0}},
     38.873012632301994,
     tenth,
     0.5 - 2.0 / 3,
     none,
     none,
     none},
    {"ThreeColumns",
     5,
     3,
     255,
     {{1, 1, 0}},
     38.873012632301994,
     0.5 - 2.0 / 3,
     tenth,
     none,
     none,
     none},
    {"NineColumns",
     10,
     9,
     255,
     {{0, 0, 0}},
     200 * std::hypot(0.5 - 1.0 / 9, 0.4),
     0.5 - 1.0 / 9,
     0.4,
     87.5,
     0,
     none},
    {"OneValue10x10", 10, 10, 100, {}, 0, 0, 0, 8, 100 * (2 + 2 * 288.0 / 270) / 4, none},
};

void PrintTo(const case_t& c, std::ostream* os) {
  *os << c.name;
}

void expectFigure(const char* what, const std::optional<double>& got, double want) {
  if (std::isnan(want)) {
    EXPECT_FALSE(got.has_value()) << what << " = " << got.value_or(0);
    return;
  }
  ASSERT_TRUE(got.has_value()) << what;
  EXPECT_NEAR(*got, want, 1e-12 * std::max(1.0, std::abs(want))) << what;
}

class FieldCases : public ::testing::TestWithParam<case_t> {};

TEST_P(FieldCases, MeasuresWorkedByHand) {
  const case_t& c = GetParam();
  const std::vector<std::uint8_t> rgb = picture(c);
  const fieldReading_t r = measurePictureRgb(rgb.data(), c.clms, c.rows, 3 * c.clms, all);
  ASSERT_NE(r.m.status, balanceStatus_t::unusable_e) << r.m.problem;
  expectFigure("dcm", r.field.dcm, c.dcm);
  expectFigure("dcm_x", r.field.dcmX, c.dcmX);
  expectFigure("dcm_y", r.field.dcmY, c.dcmY);
  expectFigure("axes", r.field.axesBalance, c.axes);
  expectFigure("symmetry", r.field.mirrorSymmetry, c.symmetry);
  expectFigure("homogeneity", r.field.homogeneity, c.homogeneity);
}

INSTANTIATE_TEST_SUITE_P(Field, FieldCases, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

// dcm takes the lighter side at 128, the axes at 127: nine pixels of 127 beside seven of 200
// are dark for dcm (mass g) and light for the axes (mass 255 - g).
TEST(Field, GreyOf127CountsOnBothSidesForTheAxesOnly) {
  case_t c{"", 4, 4, 200, {}, 0, 0, 0, 0, 0, 0};
  for (std::uint32_t k = 0; k < 9; ++k) c.dots.push_back({k / 4, k % 4, 127});
  const std::vector<std::uint8_t> rgb = picture(c);
  const fieldReading_t r = measurePictureRgb(rgb.data(), 4, 4, 12, all);
  // Mass g: sum g c = 3924 of N = 9 x 127 + 7 x 200 = 2543: 1.54 rounds to 2, Rh = 3.
  ASSERT_TRUE(r.field.dcmX.has_value());
  EXPECT_DOUBLE_EQ(*r.field.dcmX, 0.5 - 3.0 / 4);
  // Mass 255 - g, 128 and 55, N = 1537; the eight axes 73, 73, 511, 73, 219, 293, 365, 439.
  ASSERT_TRUE(r.field.axesBalance.has_value());
  EXPECT_DOUBLE_EQ(*r.field.axesBalance, 100.0 / 1537 * (2046.0 / 8));
}

TEST(Field, OtsuThreshold) {
  struct otsuCase_t {
    const char* name;
    std::vector<std::pair<unsigned, std::uint64_t>> counts;
    unsigned t;
  };
  const otsuCase_t table[] = {
      {"OneValue", {{77, 5}}, 77},
      {"TwoValues", {{10, 3}, {200, 5}}, 10},
      // Every split between 10 and 200 scores the same: the first wins.
      {"EmptyBinsBetween", {{10, 1}, {200, 1}}, 10},
      // Split after 0 scores 20 x 224^2, after 100 20 x 235^2.
      {"ThreeValues", {{0, 4}, {100, 1}, {255, 4}}, 100},
      {"Extremes", {{0, 1}, {254, 1}, {255, 1}}, 0},
  };
  for (const otsuCase_t& c : table) {
    std::uint64_t hist[256] = {};
    for (const auto& [v, n] : c.counts) hist[v] = n;
    EXPECT_EQ(otsuThreshold(hist), c.t) << c.name;
  }
}

// A bitmap header claiming a huge picture, and no rows: symmetry, which holds the grey picture,
// makes none of it and the file is incomplete, as without the measures.
TEST(Field, AClaimedPictureWithoutRowsHoldsNothing) {
  std::vector<std::uint8_t> bmp(54, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (unsigned k = 0; k < 4; ++k) bmp[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, 54);
  put32(10, 54);
  put32(14, 40);
  put32(18, 3000000);  // 6 TB of grey at one byte a pixel
  put32(22, 2000000);
  bmp[26] = 1;
  bmp[28] = 24;
  decode::problem_t why;
  const auto decoder = decode::openMemory(bmp.data(), bmp.size(), why, decode::limits_t{});
  ASSERT_TRUE(decoder) << why.text;
  const fieldReading_t r = measurePicture(*decoder, all, 1);
  EXPECT_STREQ(faultCode(r.m.fault), "truncated") << r.m.problem;
}

// Hands a decoder's rows to a field sink whole (the decoder makes each row) or in pieces.
class feed_t final : public decode::rowSink_t {
 public:
  feed_t(fieldSink_t& sink, bool inPieces) : Sink(sink), Pieces(inPieces) {}
  bool begin(const decode::header_t& h) override { return Sink.begin(h); }
  bool row(std::uint32_t y, const std::uint8_t* pixels) override {
    ++rows;
    return Sink.row(y, pixels);
  }
  bool takesPieces() const override { return Pieces; }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override {
    ++pieces;
    return Sink.piece(y, x, n, bgr, repeated);
  }
  bool wantsMissingRows(std::uint32_t) override { return false; }
  std::uint64_t rows = 0, pieces = 0;

 private:
  fieldSink_t& Sink;
  bool Pieces;
};

// A run-length bitmap of w x h at 8 or 4 bits whose stream takes every kind of step: runs long
// and short, runs past the row's end (dropped), stretches of literal pixels, deltas within a
// row and across rows, rows ended early, the bitmap ended before its last row. Pixels it never
// sets are white. The palette runs from dark to light in colours, not greys.
bmpfix::bytes_t rleMix(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint32_t seed) {
  bmpfix::bmpShape_t s;
  s.width = static_cast<std::int32_t>(w);
  s.height = static_cast<std::int32_t>(h);
  s.bits = bits;
  s.compression = bits == 8 ? 1 : 2;
  const unsigned colours = 1u << bits;
  for (unsigned i = 0; i < colours; ++i) {
    const unsigned v = i * 255 / (colours - 1);
    s.palette.push_back({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v * 7 / 8),
                         static_cast<std::uint8_t>(255 - (255 - v) * 3 / 4)});
  }
  std::uint32_t state = seed;
  const auto next = [&](std::uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  const auto put = [&](std::initializer_list<std::uint32_t> v) {
    for (std::uint32_t b : v) s.pixels.push_back(static_cast<std::uint8_t>(b));
  };
  const auto index = [&] { return next(colours) * (bits == 4 ? 17 : 1); };  // both nibbles
  std::uint32_t x = 0, y = 0;
  const std::uint32_t last = h - 1 - next(2);  // the bitmap may end a row early
  while (y <= last) {
    const std::uint32_t step = next(10);
    if (x >= w || step == 0) {  // end of line: the rest of the row is white
      put({0, 0});
      ++y;
      x = 0;
    } else if (step == 1 && y + 2 <= last) {  // a delta, across rows or within one
      const std::uint32_t dx = next(4), dy = next(3);
      put({0, 2, dx, dy});
      x += dx;
      y += dy;
    } else if (step <= 3 && x + 8 <= w) {  // literal pixels, padded to 16 bits
      const std::uint32_t n = 3 + next(6);
      put({0, n});
      const std::uint32_t bytes = bits == 8 ? n : (n + 1) / 2;
      for (std::uint32_t k = 0; k < bytes; ++k) put({next(256)});
      if (bytes % 2 != 0) put({0});
      x += n;
    } else {  // a run, short or long (32 columns or more go as one piece), or past the end
      const std::uint32_t n = 1 + next(step >= 8 ? 70 : 12);
      put({n, index()});
      x += n;
    }
  }
  put({0, 1});
  return bmpfix::build(s);
}

// A 24-bit bitmap whose rows are longer than the decoder's block, so that they come in
// stretches of columns to a sink that takes pieces.
bmpfix::bytes_t wideRows(std::uint32_t w, std::uint32_t h) {
  bmpfix::bmpShape_t s;
  s.width = static_cast<std::int32_t>(w);
  s.height = static_cast<std::int32_t>(h);
  const std::uint64_t stride = bmpfix::stride(w, 24);
  s.pixels.resize(stride * h, 255);
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t c = r * 7919 % w; c < w; c += 1 + (c * 31 + r) % 9973)
      for (std::size_t k = 0; k < 3; ++k)
        s.pixels[r * stride + std::size_t{3} * c + k] = static_cast<std::uint8_t>(c * (k + 3));
  return bmpfix::build(s);
}

// Whole rows and pieces are two ways of handing the same pixels: every measure is the same,
// bit for bit.
TEST(Field, PiecesAndWholeRowsGiveTheSameMeasures) {
  const struct {
    const char* name;
    bmpfix::bytes_t bytes;
    std::optional<cropRect_t> crop = std::nullopt;
  } pictures[] = {
      {"rle8 37 x 23", rleMix(37, 23, 8, 1)},
      {"rle8 37 x 23 cut to 20 x 15", rleMix(37, 23, 8, 1), cropRect_t{9, 4, 20, 15}},
      {"rle8 16 x 16 (square: the diagonals too)", rleMix(16, 16, 8, 2)},
      {"rle4 29 x 12", rleMix(29, 12, 4, 3)},
      {"rle4 12 x 12", rleMix(12, 12, 4, 4)},
      {"24-bit rows longer than a block", wideRows(350000, 10)},
  };
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.name);
    fieldMeasures_t got[2];
    for (const bool pieces : {false, true}) {
      decode::problem_t why;
      std::unique_ptr<decode::decoder_t> decoder =
          decode::openMemory(p.bytes.data(), p.bytes.size(), why, decode::limits_t{});
      ASSERT_TRUE(decoder) << why.text;
      if (p.crop) decoder = std::make_unique<decode::cropDecoder_t>(std::move(decoder), *p.crop);
      ASSERT_TRUE(decoder->header().pieceBytes);
      fieldSink_t sink(all);
      feed_t feed(sink, pieces);
      ASSERT_TRUE(decoder->rows(feed)) << decoder->problem().text;
      EXPECT_EQ(pieces ? feed.rows : feed.pieces, 0u);
      EXPECT_GT(pieces ? feed.pieces : feed.rows, 0u);
      got[pieces] = sink.result();
    }
    const fieldMeasures_t& a = got[0];
    const fieldMeasures_t& b = got[1];
    EXPECT_TRUE(a.dcm && a.axesBalance && a.mirrorSymmetry && a.homogeneity);
    EXPECT_EQ(a.dcm, b.dcm);
    EXPECT_EQ(a.dcmX, b.dcmX);
    EXPECT_EQ(a.dcmY, b.dcmY);
    EXPECT_EQ(a.axesBalance, b.axesBalance);
    EXPECT_EQ(a.mirrorSymmetry, b.mirrorSymmetry);
    EXPECT_EQ(a.homogeneity, b.homogeneity);
  }
}

TEST(Field, MeasureList) {
  EXPECT_TRUE(parseMeasureList("dcm")->dcm);
  EXPECT_FALSE(parseMeasureList("dcm")->axes);
  const measureSet_t s = *parseMeasureList("all");
  EXPECT_TRUE(s.dcm && s.axes && s.symmetry && s.homogeneity);
  const measureSet_t t = *parseMeasureList("symmetry,homogeneity");
  EXPECT_TRUE(!t.dcm && !t.axes && t.symmetry && t.homogeneity);
  for (const char* bad : {"", ",", "dcm,", "DCM", "dcm,,axes", "balance"})
    EXPECT_FALSE(parseMeasureList(bad).has_value()) << bad;
}

TEST(Crop, ParsedAndPlaced) {
  std::string why;
  const auto rect = [&](const char* text, std::uint32_t w, std::uint32_t h) {
    const std::optional<cropAsked_t> asked = parseCrop(text);
    EXPECT_TRUE(asked.has_value()) << text;
    return asked ? placeCrop(*asked, w, h, why) : std::nullopt;
  };
  const std::optional<cropRect_t> a = rect("1,2,3,4", 10, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->x + a->y * 10 + a->w * 100 + a->h * 1000, 4321u);
  // Percentages rounded down: 25% of 7 is 1, 50% of 9 is 4.
  const std::optional<cropRect_t> b = rect("25%,0,50%,100%", 7, 9);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x + b->y * 10 + b->w * 100 + b->h * 1000, 9301u);
  EXPECT_FALSE(rect("5,0,6,1", 10, 1)) << "one column too far";
  EXPECT_NE(why.find("does not lie within"), std::string::npos) << why;
  EXPECT_FALSE(rect("0,0,1%,1", 50, 1)) << "1% of 50 columns is none";
  for (const char* bad :
       {"", "1,2,3", "1,2,3,4,5", "1,2,0,4", "1,2,3,0%", "-1,2,3,4", "1,2,3,x", "101%,0,1,1",
        "1,,3,4", "1 ,2,3,4", "99999999999,0,1,1", "4294967296,0,1,1"})
    EXPECT_FALSE(parseCrop(bad).has_value()) << bad;
}

// A cut picture measures as the rectangle would on its own, in every measure.
TEST(Crop, MeasuresTheRectangleAlone) {
  constexpr std::uint32_t W = 23, H = 17;
  std::vector<std::uint8_t> rgb(3 * W * H);
  for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<std::uint8_t>(k * 37 % 251);
  const cropRect_t rect{5, 3, 12, 11};
  std::vector<std::uint8_t> cut;
  for (std::uint32_t r = rect.y; r < rect.y + rect.h; ++r)
    cut.insert(cut.end(), rgb.begin() + (r * W + rect.x) * 3,
               rgb.begin() + (r * W + rect.x + rect.w) * 3);
  const fieldReading_t a = measurePictureRgb(rgb.data(), W, H, 3 * W, all, parseCrop("5,3,12,11"));
  const fieldReading_t b = measurePictureRgb(cut.data(), rect.w, rect.h, 3 * rect.w, all);
  ASSERT_EQ(a.m.status, balanceStatus_t::measured_e) << a.m.problem;
  EXPECT_EQ(a.m.xBalance, b.m.xBalance);
  EXPECT_EQ(a.m.rectBalance, b.m.rectBalance);
  EXPECT_EQ(a.field.dcm, b.field.dcm);
  EXPECT_EQ(a.field.axesBalance, b.field.axesBalance);
  EXPECT_EQ(a.field.mirrorSymmetry, b.field.mirrorSymmetry);
  EXPECT_EQ(a.field.homogeneity, b.field.homogeneity);
  EXPECT_TRUE(a.field.homogeneity.has_value());

  const fieldReading_t outside =
      measurePictureRgb(rgb.data(), W, H, 3 * W, all, parseCrop("20,0,4,1"));
  EXPECT_EQ(outside.m.status, balanceStatus_t::unusable_e);
  EXPECT_STREQ(faultCode(outside.m.fault), "bad_size");
}

}  // namespace
