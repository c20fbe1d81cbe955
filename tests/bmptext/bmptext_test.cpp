/*
 * Draws text into bitmaps through an output stream and checks every stored pixel, including those
 * that must not change. The table-driven test copies a filled picture's rows, lets a case write to
 * the stream, copies the rows again and compares both copies with a small drawing in which '#'
 * marks a changed pixel. Position, colour and mask are stream state set by manipulators, so their
 * order within a chain matters, and each character moves x on by one cell. The separate tests
 * cover pictures without rows, reading from the stream's buffer, manipulators on a foreign stream,
 * and a save followed by a reload.
 */
#include "bmpwin/bmptext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rows_t = std::vector<std::vector<std::uint8_t>>;

std::string scratch(const std::string& name) {
  return testing::TempDir() + "bmptext_" + name;
}

// A writable picture of `bits` per pixel, every byte `fill`.
struct picture_t {
  picture_t(const std::string& name, int bits, std::uint32_t w, std::uint32_t h, std::uint8_t fill)
      : path(scratch(name + ".bmp")), bmp(path, bmp_t::out_e, bits) {
    // A constructor cannot contain ASSERT_TRUE, which returns from its function, so a failure here
    // is only recorded and the test has to check the picture itself. The rows come first in sizes,
    // then the columns.
    EXPECT_TRUE(bmp.sizes(h, w));
    for (std::uint32_t r = 0; r < bmp.ySize(); ++r) {
      const rowLock_t row(bmp, r);
      // The fill covers the pad bytes too, so a later comparison also notices drawing that strays
      // past the picture's width.
      std::memset(row.data(), fill, bmp.rowBytes());
    }
  }
  ~picture_t() {
    // Closing comes before the removal: an output picture is written when it closes, so the other
    // order would leave the file behind.
    bmp.close();
    std::remove(path.c_str());
  }
  // Declared before bmp because members are initialised in this order and bmp is opened with path.
  std::string path;
  bmp_t bmp;
};

rows_t snapshot(const bmp_t& bmp) {
  rows_t out;
  for (std::uint32_t r = 0; r < bmp.ySize(); ++r) {
    const rowLock_t row(bmp, r);
    // The bytes are copied while the row is locked; the lock ends with each pass, so the copy
    // stays valid after later drawing.
    out.emplace_back(row.data(), row.data() + bmp.rowBytes());
  }
  return out;
}

// Pixel j of a row as the file format stores it; at 24 bits a "pixel" is one byte.
unsigned pixel(const std::vector<std::uint8_t>& row, unsigned bits, std::size_t j) {
  if (bits != 1 && bits != 4) return row[j];
  const std::size_t perByte = 8 / bits;
  // The leftmost pixel sits in the highest bits. At 4 bits, pixel 0 is shifted by 4 and pixel 1 by
  // 0; at 1 bit, pixel 3 is shifted by 8 - 1 - 3 = 4.
  const auto shift = static_cast<unsigned>((perByte - 1 - j % perByte) * bits);
  return (unsigned{row[j / perByte]} >> shift) & ((1u << bits) - 1);
}

// Every pixel of `after` equals `value` where `art` has '#', and its `before` value
// everywhere else (rows and columns beyond the art included, so the row padding too).
void expectDrawn(const rows_t& before, const rows_t& after, unsigned bits,
                 const std::vector<std::string>& art, unsigned value) {
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t r = 0; r < after.size(); ++r) {
    // Counts what the whole stored row can hold, not the picture's width: a 4-byte row has 8 slots
    // at 4 bits and 32 at 1 bit.
    const std::size_t slots = after[r].size() * 8 / (bits == 1 || bits == 4 ? bits : 8);
    for (std::size_t j = 0; j < slots; ++j) {
      const bool set = r < art.size() && j < art[r].size() && art[r][j] == '#';
      const unsigned want = set ? value : pixel(before[r], bits, j);
      EXPECT_EQ(pixel(after[r], bits, j), want) << "row " << r << ", pixel " << j;
    }
  }
}

// "H" (octal 55755) in the cell at x 0 with y 10: rows 5 to 9.
const std::vector<std::string> hAt10 = {
    "", "", "", "", "", ".#.#", ".#.#", ".###", ".#.#", ".#.#",
};

// Moves a drawing right by whole columns. Empty rows stay empty, as they mark nothing either way.
std::vector<std::string> shifted(std::size_t cols, std::vector<std::string> art) {
  for (auto& row : art)
    if (!row.empty()) row.insert(0, cols, '.');
  return art;
}

struct drawCase_t {
  const char* name;
  int bits;
  std::uint32_t width, height;
  std::uint8_t fill;
  std::function<void(std::ostream&)> draw;
  std::vector<std::string> art;
  unsigned value;  // of the pixels marked '#'
};

// The y in force is the row just below the glyph: y 3 leaves only rows 0 to 2 inside the picture,
// y 0 none. Bits outside the mask survive: 0xa5 with colour 0x3c and mask 15 gives 0xa0 | 0x0c =
// 0xac. Low depths take the colour's low bits, so 0x35 draws 5 at 4 bits and colour 2 clears a
// 1-bit pixel. Clipping follows the width, not the row's storage: 5 pixels at 4 bits occupy 4
// bytes, yet pixel 5 must keep its value.
const drawCase_t drawCases[] = {
    {"H_sets_exactly_its_pixels", 8, 6, 10, 0,
     [](std::ostream& s) { s << x_print(0) << y_print(10) << c_print(255) << "H"; }, hAt10, 255},
    {"L_stands_upright",
     8,
     6,
     10,
     0,
     [](std::ostream& s) { s << y_print(10) << c_print(255) << "L"; },
     {"", "", "", "", "", ".#", ".#", ".#", ".#", ".###"},
     255},
    {"drawing_twice_changes_nothing", 8, 6, 10, 0,
     [](std::ostream& s) { s << y_print(10) << c_print(255) << "H" << x_print(0) << "H"; }, hAt10,
     255},
    {"next_cell_four_columns_on",
     8,
     10,
     10,
     0,
     [](std::ostream& s) { s << y_print(10) << c_print(255) << "HL"; },
     {"", "", "", "", "", ".#.#.#", ".#.#.#", ".###.#", ".#.#.#", ".#.#.###"},
     255},
    {"mask_0_changes_nothing",
     8,
     6,
     10,
     0x5a,
     [](std::ostream& s) { printM(s << y_print(10) << c_print(255), 0) << "H"; },
     {},
     0},
    {"mask_15_replaces_low_bits", 8, 6, 10, 0xa5,
     [](std::ostream& s) { printM(s << y_print(10) << c_print(0x3c), 15) << "H"; }, hAt10, 0xac},
    {"blanks_and_other_codes_advance_x", 8, 40, 10, 0,
     [](std::ostream& s) {
       // The explicit length 9 is needed because the string starts with a zero byte. Nine cells of
       // 4 columns put the H at x 36, so its last column is 39, the final one of the picture.
       s << y_print(10) << c_print(255) << std::string("\0\n\t@\\s\x7f\x80\xff", 9) << "H";
     },
     shifted(36, hAt10), 255},
    {"right_edge_clips",
     8,
     6,
     10,
     0,
     [](std::ostream& s) { s << x_print(4) << y_print(10) << c_print(255) << "H"; },
     {"", "", "", "", "", ".....#", ".....#", ".....#", ".....#", ".....#"},
     255},
    {"left_edge_clips",
     8,
     6,
     10,
     0,
     [](std::ostream& s) { s << x_print(-2) << y_print(10) << c_print(255) << "H"; },
     {"", "", "", "", "", ".#", ".#", "##", ".#", ".#"},
     255},
    {"y_3_draws_the_lower_three_rows",
     8,
     6,
     10,
     0,
     [](std::ostream& s) { s << y_print(3) << c_print(255) << "L"; },
     {".#", ".#", ".###"},
     255},
    {"y_0_draws_nothing", 8, 6, 10, 0, [](std::ostream& s) { s << c_print(255) << "H"; }, {}, 0},
    {"beyond_last_row_clips",
     8,
     6,
     8,
     0,
     [](std::ostream& s) { s << y_print(10) << c_print(255) << "L"; },
     {"", "", "", "", "", ".#", ".#", ".#"},
     255},
    {"bits24_one_byte_per_column", 24, 6, 10, 0,
     [](std::ostream& s) { s << y_print(10) << c_print(255) << "H"; }, hAt10, 255},
    {"bits4_pixel_and_width_bound",
     4,
     5,
     10,
     0xff,
     [](std::ostream& s) { s << x_print(2) << y_print(10) << c_print(0x35) << "H"; },
     {"", "", "", "", "", "...#", "...#", "...##", "...#", "...#"},
     5},
    {"bits4_mask", 4, 6, 10, 0xff,
     [](std::ostream& s) { printM(s << y_print(10) << c_print(0), 9) << "H"; }, hAt10, 6},
    {"bits1_pixel_and_width_bound",
     1,
     6,
     10,
     0,
     [](std::ostream& s) { s << x_print(3) << y_print(10) << c_print(1) << "H"; },
     {"", "", "", "", "", "....#", "....#", "....##", "....#", "....#"},
     1},
    {"bits1_clears_with_even_colour", 1, 16, 10, 0xff,
     [](std::ostream& s) { s << y_print(10) << c_print(2) << "H"; }, hAt10, 0},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for a failing
// parameter.
void PrintTo(const drawCase_t& tc, std::ostream* os) {
  *os << tc.name;
}

class Draw : public testing::TestWithParam<drawCase_t> {};

TEST_P(Draw, SetsExactlyTheGlyphPixels) {
  const drawCase_t& tc = GetParam();
  picture_t pict(tc.name, tc.bits, tc.width, tc.height, tc.fill);
  ASSERT_FALSE(!pict.bmp);
  const rows_t before = snapshot(pict.bmp);
  const auto locks = platform::memtest::outstanding().locks;
  {
    ostreamBMP_t s(pict.bmp);
    tc.draw(s);
    EXPECT_TRUE(s.good());
  }
  // Compared after the stream is gone, so a row lock it kept until its destruction would pass, but
  // one that outlives it would not.
  EXPECT_EQ(platform::memtest::outstanding().locks, locks);
  expectDrawn(before, snapshot(pict.bmp), pict.bmp.bits(), tc.art, tc.value);
}

INSTANTIATE_TEST_SUITE_P(Text, Draw, testing::ValuesIn(drawCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Text, PictureWithoutRowsDrawsNothingAndAdvances) {
  const auto before = platform::memtest::outstanding();
  {
    bmp_t missing(scratch("missing.bmp"), bmp_t::in_e, 8);
    ASSERT_TRUE(!missing);
    ostreamBMP_t(missing) << y_print(10) << c_print(255) << "HH";

    bmp_t pict(scratch("later.bmp"), bmp_t::out_e, 8);
    ostreamBMP_t s(pict);
    // This H is lost, but it leaves x at 4, which is why the next one is expected four columns to
    // the right.
    s << y_print(10) << c_print(255) << "H";  // no rows yet: only x moves
    ASSERT_TRUE(pict.sizes(10, 10));
    const rows_t blank = snapshot(pict);
    s << "H";
    EXPECT_TRUE(s.good());
    expectDrawn(blank, snapshot(pict), 8, shifted(4, hAt10), 255);
  }
  // Counted after the scope closes, when both pictures have released their rows.
  const auto after = platform::memtest::outstanding();
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.locks, before.locks);
  std::remove(scratch("later.bmp").c_str());
}

TEST(Text, HasNoInputSide) {
  picture_t pict("input", 8, 4, 4, 0);
  ostreamBMP_t s(pict.bmp);
  std::istream in(s.rdbuf());
  EXPECT_EQ(in.get(), std::istream::traits_type::eof());
  EXPECT_TRUE(in.eof());
}

TEST(Text, ManipulatorsRefuseOtherStreams) {
  std::ostringstream other;
  // The manipulator sets the fail state, and a failed stream ignores the "x" that follows, hence
  // the empty string.
  other << x_print(3) << "x";
  EXPECT_TRUE(other.fail());
  EXPECT_EQ(other.str(), "");
}

// Written, saved and read back, the word stands upright; the file stores the bottom row first.
TEST(Text, WordSurvivesSaveUpright) {
  const std::string path = scratch("word.bmp");
  {
    bmp_t out(path, bmp_t::out_e, 8);
    ASSERT_TRUE(out.sizes(6, 8));
    // With y 6 the letters fill rows 1 to 5, leaving row 0 blank; F takes columns 1 to 3 and L
    // columns 5 to 7.
    ostreamBMP_t(out) << y_print(6) << c_print(255) << "FL";
    ASSERT_TRUE(out.close());
  }
  const std::vector<std::string> word = {
      "........", ".###.#..", ".#...#..", ".###.#..", ".#...#..", ".#...###",
  };
  bmp_t in(path, bmp_t::in_e, 8);
  ASSERT_FALSE(!in) << in.faultText();
  const rows_t rows = snapshot(in);
  ASSERT_EQ(rows.size(), word.size());
  for (std::size_t r = 0; r < word.size(); ++r)
    for (std::size_t j = 0; j < 8; ++j)
      EXPECT_EQ(rows[r][j], word[r][j] == '#' ? 255 : 0) << "row " << r << ", column " << j;

  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  // The rows follow 54 bytes of headers and 256 palette entries of 4 bytes, at offset 1078. Eight
  // pixels at 8 bits need no padding.
  const std::size_t pixels = 54 + 4 * 256;
  ASSERT_GE(bytes.size(), pixels + 8);
  for (std::size_t j = 0; j < 8; ++j)
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[pixels + j]), word.back()[j] == '#' ? 255 : 0)
        << "bottom row, column " << j;
  in.close();
  std::remove(path.c_str());
}

}  // namespace
