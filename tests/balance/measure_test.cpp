// The measurement and the result picture, through the report text and the written pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "balance/balance.h"
#include "bmpwin/bmpw.h"
#include "testpict.h"

using namespace testpict;

namespace {

// Pedantic builds complain about the non-standard 128-bit type; __extension__ keeps the
// declaration quiet.
__extension__ typedef __int128 i128;

// One picture and what must come of it. x, y, rect and avg are the figures as the report prints
// them, so they are compared as text; ic and jc are the centre's row and column, counted from 0 at
// the top left.
struct case_t {
  const char* name;
  std::uint32_t rows, clms;
  rgbFn_t pixel;
  const char *x, *y, *rect, *avg;  // null: the balance is not defined
  std::int32_t ic, jc;
  int redPixels;  // in the result picture; -1: not checked
};

// White weighs nothing: 765 less its brightness of 765 is 0, so an all-white picture has no weight
// to divide by.
pixRGB_t allWhite(std::uint32_t, std::uint32_t) {
  return white;
}

// The figures can be worked by hand. In BottomRightBlack4x4 only pixel (3, 3) has weight, so X =
// (2 * 3 - 4) / 4 = 0.5, Y = (4 - 2 * 3) / 4 = -0.5, and 15 white pixels of 16 give 0.9375. A red
// count is the area of both bars inside the picture: in Grey40x40 two bars of 3 x 27 share a 3 x 3
// square, 81 + 81 - 9 = 153.
const case_t cases[] = {
    {"TopLeftBlack2x2", 2, 2, [](auto i, auto j) { return i + j == 0 ? blackPix : white; }, "-1",
     "1", "1", "0.75", 0, 0, 4},
    {"BottomRightBlack4x4", 4, 4,
     [](auto i, auto j) { return i == 3 && j == 3 ? blackPix : white; }, "0.5", "-0.5", "0.5",
     "0.9375", 3, 3, 12},
    {"Grey4x4", 4, 4, [](auto, auto) { return grey; }, "-0.25", "0.25", "0.6875", "0.501961", 1, 1,
     15},
    // The exact sums: float sums gave 0.666874.
    {"Grey40x40", 40, 40, [](auto, auto) { return grey; }, "-0.025", "0.025", "0.666875",
     "0.501961", 19, 19, 153},
    {"LeftHalfBlack4x4", 4, 4, [](auto, auto j) { return j < 2 ? blackPix : white; }, "-0.75",
     "0.25", "0.8125", "0.5", 1, 0, -1},
    {"TopHalfBlack4x4", 4, 4, [](auto i, auto) { return i < 2 ? blackPix : white; }, "-0.25",
     "0.75", "0.8125", "0.5", 0, 1, -1},
    {"CornerBlock30x30", 30, 30, [](auto i, auto j) { return i < 2 && j >= 28 ? blackPix : white; },
     "0.9", "0.966667", "0.966667", "0.995556", 0, 28, 66},
    // The centre falls on a pixel's corner: exactly row 1, column 1 (floats gave 0, 0).
    {"MiddleBlack3x3", 3, 3, [](auto i, auto j) { return i == 1 && j == 1 ? blackPix : white; },
     "-0.333333", "0.333333", "0.333333", "0.888889", 1, 1, 9},
    {"OneGreyPixel", 1, 1, [](auto, auto) { return grey; }, "-1", "1", "1", "0.501961", 0, 0, 1},
    {"OneRow", 1, 7, [](auto, auto j) { return j == 6 ? blackPix : white; }, "0.714286", "1", "1",
     "0.857143", 0, 6, 7},
    {"OneColumn", 6, 1, [](auto i, auto) { return i == 0 ? blackPix : white; }, "-1", "1", "1",
     "0.833333", 0, 0, 6},
    // Not defined.
    {"White3x3", 3, 3, allWhite, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
    {"White100x100", 100, 100, allWhite, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
    // Float sums took this for a grey picture of brightness 0.99941.
    {"White200x200", 200, 200, allWhite, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
    {"Black5x7", 5, 7, [](auto, auto) { return blackPix; }, nullptr, nullptr, nullptr, nullptr, 0,
     0, 0},
    {"NoRows", 0, 5, allWhite, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
    {"NoColumns", 4, 0, allWhite, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the bytes of case_t.
void PrintTo(const case_t& c, std::ostream* os) {
  *os << c.name;
}

class Cases : public ::testing::TestWithParam<case_t> {};

// The result picture that the cross rule gives: the picture, red where a bar lies.
bool onCross(std::int64_t i, std::int64_t j, std::int64_t ic, std::int64_t jc) {
  // Each bar is 3 pixels thick and 27 long, centred on (ic, jc). The parameters are signed 64-bit
  // so that a row above or a column left of the centre gives a small negative difference; unsigned
  // arithmetic would wrap there.
  const bool horizontal = std::abs(i - ic) <= 1 && std::abs(j - jc) <= 13;
  const bool vertical = std::abs(i - ic) <= 13 && std::abs(j - jc) <= 1;
  return horizontal || vertical;
}

TEST_P(Cases, ReportAndResultPicture) {
  const case_t& c = GetParam();
  tempDir_t dir;
  const std::string in = dir / "in.bmp";
  const std::string out = dir / "out.bmp";
  // The picture makes the whole trip: written to disk, opened as an input picture, measured, and
  // its result read back from a second file.
  write24(in, c.rows, c.clms, c.pixel);
  bmp_t pict(in, bmp_t::in_e, 8);
  ASSERT_EQ(pict.fault(), fault_t::none_e) << pict.faultText();

  const balance_t m = measure(pict);
  // A null x marks the whole case as undefined; the other three strings are then null as well and
  // must not be used.
  const bool defined = c.x != nullptr;
  EXPECT_EQ(reportText(m), defined ? report(c.x, c.y, c.rect, c.avg) : notDefinedText);
  EXPECT_EQ(m.status, defined ? balanceStatus_t::measured_e : balanceStatus_t::undefined_e);
  if (defined) {
    EXPECT_EQ(m.Ic, c.ic);
    EXPECT_EQ(m.Jc, c.jc);
  }

  // writeResult gives back an empty string on success. It is called for undefined pictures too,
  // which also get a result file.
  ASSERT_EQ(writeResult(pict, m, out.c_str()), "");
  std::uint32_t rows = 0, clms = 0;
  const std::vector<pixRGB_t> got = read24(out, &rows, &clms);
  EXPECT_EQ(rows, c.rows);
  EXPECT_EQ(clms, c.clms);
  // 54 bytes of header and 2 zero bytes at the end make the 56; a 3 x 3 picture has rows of 12
  // bytes and so 56 + 36 = 92. An empty picture is the bare 56.
  EXPECT_EQ(fileText(out).size(), 56 + c.rows * rowLength(c.clms, 24));
  if (c.rows == 0 || c.clms == 0) return;
  ASSERT_EQ(got.size(), std::size_t{c.rows} * c.clms);
  int red = 0;
  for (std::uint32_t i = 0; i < c.rows; ++i) {
    for (std::uint32_t j = 0; j < c.clms; ++j) {
      // Without a centre there is no cross and none of the source is copied: the result is black
      // throughout. Otherwise the cross goes over the picture's own colours.
      const pixRGB_t expected = !defined                    ? blackPix
                                : onCross(i, j, c.ic, c.jc) ? redPix
                                                            : c.pixel(i, j);
      const pixRGB_t p = got[i * c.clms + j];
      // An ASSERT, so that the first wrong pixel ends the test rather than reporting thousands.
      ASSERT_TRUE(p == expected) << "row " << i << " column " << j;
      red += p == redPix;
    }
  }
  // The counts in the table are literals, so they also check onCross itself, which the loop above
  // takes as given.
  if (c.redPixels >= 0) {
    EXPECT_EQ(red, c.redPixels);
  }
}

INSTANTIATE_TEST_SUITE_P(Balance, Cases, ::testing::ValuesIn(cases),
                         [](const auto& param) { return std::string(param.param.name); });

// A 4 x 4 picture with its centre in the corner, spelled out: rows 2 and 3 red, columns 2 and 3
// of rows 0 and 1 red, the top left 2 x 2 still white.
TEST(ResultPicture, CrossClippedAtTheCorner) {
  tempDir_t dir;
  write24(dir / "in.bmp", 4, 4, [](auto i, auto j) { return i == 3 && j == 3 ? blackPix : white; });
  bmp_t pict(dir / "in.bmp", bmp_t::in_e, 8);
  const balance_t m = measure(pict);
  ASSERT_EQ(writeResult(pict, m, (dir / "out.bmp").c_str()), "");
  const auto p = read24(dir / "out.bmp");
  ASSERT_EQ(p.size(), 16u);
  // k runs row by row: k / 4 is the row and k % 4 the column.
  for (int k = 0; k < 16; ++k)
    EXPECT_TRUE(p[static_cast<std::size_t>(k)] == ((k / 4 < 2 && k % 4 < 2) ? white : redPix)) << k;
}

// "out.bmp" of an undefined picture: the header, three rows of 12 zero bytes, two zeros.
TEST(ResultPicture, UndefinedIsAllBlack92Bytes) {
  tempDir_t dir;
  write24(dir / "in.bmp", 3, 3, allWhite);
  bmp_t pict(dir / "in.bmp", bmp_t::in_e, 8);
  const balance_t m = measure(pict);
  ASSERT_EQ(m.status, balanceStatus_t::undefined_e);
  ASSERT_EQ(writeResult(pict, m, (dir / "out.bmp").c_str()), "");
  const std::string bytes = fileText(dir / "out.bmp");
  ASSERT_EQ(bytes.size(), 92u);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  EXPECT_EQ(bytes.substr(54), std::string(38, '\0'));
}

// Exact numerators straight from the formulas, pixel by pixel, in 128 bits.
struct reference_t {
  // The unreduced sums: bright adds up R + G + B, while x, y and q are numerators whose
  // denominators checkAgainstReference supplies. Being integers, they can be compared for
  // equality.
  std::uint64_t bright = 0;
  i128 x = 0, y = 0, q = 0;
};

reference_t reference(std::uint32_t rows, std::uint32_t clms, const rgbFn_t& pixel) {
  reference_t r;
  const i128 R = rows, C = clms;
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < clms; ++j) {
      const pixRGB_t p = pixel(i, j);
      // Brightness runs from 0 (black) to 765 (white); k below is the opposite, the weight of the
      // pixel's darkness.
      const int b = p.red + p.grn + p.blu;
      const i128 k = 765 - b;
      r.bright += static_cast<std::uint64_t>(b);
      // Positions are doubled to avoid the half in C / 2. The weight is that of the pixel's left
      // edge, so an even grey is not balanced at 0: with C = 4 the columns weigh -4, -2, 0 and 2,
      // which gives X = -4 / 16 = -0.25. The widening to 128 bits comes before the subtraction,
      // which would wrap in unsigned arithmetic.
      r.x += k * (2 * i128{j} - C);
      r.y += k * (R - 2 * i128{i});
      const i128 di = 2 * i128{i} - R, dj = 2 * i128{j} - C;
      // The larger of the two relative distances from the middle, |di| / R and |dj| / C, brought
      // to the common denominator R * C so that it stays an integer. Summed over the largest
      // pictures this passes 64 bits.
      r.q += k * std::max((di < 0 ? -di : di) * C, (dj < 0 ? -dj : dj) * R);
    }
  }
  return r;
}

// Within one unit in the last place of the exact value (long double holds 64 bits).
void expectNear(double got, i128 num, i128 den) {
  const long double exact = static_cast<long double>(num) / static_cast<long double>(den);
  // The balance can't be expected to hit the exact quotient, only a double beside it, so the
  // quotient is rounded first and the distance counted from there.
  const auto nearest = static_cast<double>(exact);
  // The tolerance is the step from nearest to the next double towards 2 * nearest + 1, which lies
  // above for anything greater than -1. At exactly -1 the target is -1 itself, the tolerance is
  // zero and got has to be equal.
  EXPECT_LE(std::fabs(got - nearest),
            std::fabs(std::nextafter(nearest, 2.0 * nearest + 1) - nearest))
      << got << " vs " << nearest;
}

// Compares the integer sums for equality first, then the figures derived from them, so a failure
// tells a wrong sum from a wrong division.
void checkAgainstReference(const balance_t& m, std::uint32_t rows, std::uint32_t clms,
                           const rgbFn_t& pixel) {
  const reference_t r = reference(rows, clms, pixel);
  ASSERT_EQ(m.bright_sum, r.bright);
  EXPECT_EQ(m.xview_c, r.x);
  EXPECT_EQ(m.yview_c, r.y);
  // The measured sum comes as two 64-bit halves and is joined before comparing.
  EXPECT_EQ((i128{m.quadr_hi} << 64) | m.quadr_lo, r.q);
  // The divisions below need V, which is 0 for a white picture.
  if (m.status != balanceStatus_t::measured_e) return;
  // V is the total darkness: 765 for each pixel less the brightness found.
  const i128 V = i128{765} * rows * clms - r.bright;
  expectNear(m.xBalance, r.x, i128{clms} * V);
  expectNear(m.yBalance, r.y, i128{rows} * V);
  expectNear(m.rectBalance, r.q, i128{rows} * clms * V);
  // Centre: floor(rows/2 (1 - Y)) and floor(clms/2 (X + 1)) exactly.
  EXPECT_EQ(m.Ic, static_cast<std::int32_t>((i128{rows} * V - r.y) / (2 * V)));
  // Neither numerator can be negative, since x is at least -clms * V and y at most rows * V, so
  // integer division is the floor. For MiddleBlack3x3 the column is (-765 + 3 * 765) / (2 * 765) =
  // 1 exactly.
  EXPECT_EQ(m.Jc, static_cast<std::int32_t>((r.x + i128{clms} * V) / (2 * V)));
}

// Random pictures of odd and even sizes; many threads give the same sums as one.
TEST(Measure, MatchesPixelByPixelReference) {
  // The fixed seed gives the same pictures on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {1, 2}, {2, 1}, {3, 5}, {7, 4}, {9, 13}, {64, 33}, {101, 250}, {1, 65535}, {65535, 1}};
  for (const auto& [rows, clms] : sizes) {
    std::vector<pixRGB_t> px(std::size_t{rows} * clms);
    for (pixRGB_t& p : px)
      p = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
           static_cast<std::uint8_t>(rng())};
    // The width is captured as c = clms because C++17 does not let a lambda capture a structured
    // binding directly.
    const rgbFn_t pixel = [&, c = clms](auto i, auto j) { return px[i * c + j]; };
    tempDir_t dir;
    write24(dir / "in.bmp", rows, clms, pixel);
    bmp_t pict(dir / "in.bmp", bmp_t::in_e, 8);
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(clms));
    checkAgainstReference(measure(pict, 1), rows, clms, pixel);
  }
}

TEST(Measure, ThreadsDoNotChangeTheSums) {
  // Large enough (3 MB) to be split.
  const std::uint32_t rows = 700, clms = 1023;
  const rgbFn_t pixel = [](auto i, auto j) {
    return pixRGB_t{static_cast<std::uint8_t>(i * 7 + j), static_cast<std::uint8_t>(i ^ j),
                    static_cast<std::uint8_t>(j * 3)};
  };
  tempDir_t dir;
  write24(dir / "in.bmp", rows, clms, pixel);
  bmp_t pict(dir / "in.bmp", bmp_t::in_e, 8);
  // Only the second argument differs between the two calls. The first result is checked against
  // the reference and the second against the first.
  const balance_t one = measure(pict, 1);
  const balance_t many = measure(pict, 8);
  checkAgainstReference(one, rows, clms, pixel);
  EXPECT_EQ(reportText(one), reportText(many));
  EXPECT_EQ(one.quadr_lo, many.quadr_lo);
  EXPECT_EQ(one.xview_c, many.xview_c);
  EXPECT_EQ(one.yview_c, many.yview_c);
  EXPECT_EQ(one.Ic, many.Ic);
  EXPECT_EQ(one.Jc, many.Jc);
}

// Palette pictures are measured and copied through their entries: the same figures and the
// same result picture as the 24-bit picture of the same colours.
TEST(Measure, PaletteDepthsMatchTheirColours) {
  for (unsigned bits : {1u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const unsigned entries = 1u << bits;
    std::vector<pixRGB_t> palette(entries);
    // The casts keep the low 8 bits. 37 is odd, so e * 37 gives a different red for each entry
    // even at 256 entries, and a wrong index shows up as a wrong colour.
    for (unsigned e = 0; e < entries; ++e)
      palette[e] = {static_cast<std::uint8_t>(e * 37), static_cast<std::uint8_t>(255 - e * 11),
                    static_cast<std::uint8_t>(e * e)};
    // Widths that end inside a byte.
    const std::uint32_t rows = 19, clms = bits == 8 ? 21 : bits == 4 ? 9 : 33;
    // The product i * j changes the pattern from row to row.
    const indexFn_t index = [&](auto i, auto j) { return (i * 5 + j * 3 + i * j) % entries; };
    const rgbFn_t colour = [&](auto i, auto j) { return palette[index(i, j)]; };
    tempDir_t dir;
    writeIndexed(dir / "pal.bmp", rows, clms, bits, palette, index);
    write24(dir / "rgb.bmp", rows, clms, colour);
    bmp_t pal(dir / "pal.bmp", bmp_t::in_e, 8);
    bmp_t rgb(dir / "rgb.bmp", bmp_t::in_e, 8);
    // The 8 passed on opening does not alter the depth of a file being read; it stays at 1, 4 or 8
    // bits.
    ASSERT_EQ(pal.bits(), bits);
    ASSERT_EQ(pal.rowBytes(), rowLength(clms, bits));
    const balance_t m = measure(pal);
    ASSERT_EQ(m.status, balanceStatus_t::measured_e);
    checkAgainstReference(m, rows, clms, colour);
    EXPECT_EQ(reportText(m), reportText(measure(rgb)));
    ASSERT_EQ(writeResult(pal, m, (dir / "a.bmp").c_str()), "");
    ASSERT_EQ(writeResult(rgb, measure(rgb), (dir / "b.bmp").c_str()), "");
    // Whole files are compared, header included: the copy of a palette picture is itself a 24-bit
    // one.
    EXPECT_EQ(fileText(dir / "a.bmp"), fileText(dir / "b.bmp"));
  }
}

// The large picture where float sums went far wrong (0.514 and 0.748).
TEST(Measure, LargeUniformGrey) {
  tempDir_t dir;
  // An output picture filled in memory and measured there, without ever going through a file.
  bmp_t pict(dir / "grey.bmp", bmp_t::out_e, 24);
  ASSERT_TRUE(pict.sizes(8000, 2730));
  for (std::uint32_t i = 0; i < 8000; ++i) {
    rowLock_t row(pict, i);
    std::memset(row.data(), 128, 3 * 2730);
  }
  const balance_t m = measure(pict);
  // An even grey is off balance by one pixel edge: X = -1 / 2730 and Y = 1 / 8000. The centre is
  // then at 4000 - 0.5 and 1365 - 0.5, which the floor takes to 3999 and 1364.
  EXPECT_EQ(reportText(m), report("-0.0003663", "0.000125", "0.666667", "0.501961"));
  EXPECT_EQ(m.Ic, 3999);
  EXPECT_EQ(m.Jc, 1364);
  pict.sizes(0, 0);  // nothing to write
}

}  // namespace
