// vantoril-balance --measures and --crop: the measures' columns and keys, the cut picture.
#include <gtest/gtest.h>

#include <sstream>

#include "../balance/testpict.h"
#include "../support/toolcall.h"
#include "balance/fieldmeasures.h"
#include "balance/measurepicture.h"
#include "balance_tool.h"

using namespace testpict;

using toolcall::result_t;
using toolcall::tool;

namespace {

// getline yields no piece after a final separator, which suits lines: a closing newline adds no
// empty record. With commas that piece is an empty last column, so it is put back: "a,b,," gives
// four fields, not three. Quotes are not interpreted.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> v;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l, at);) v.push_back(l);
  if (!text.empty() && text.back() == at && at == ',') v.emplace_back();
  return v;
}

// Starts with a comma because it is appended straight to the header's leading columns. The order
// is fixed, whatever order --measures names them in.
const std::string measureColumns = ",dcm,dcm_x,dcm_y,axes_balance,mirror_symmetry,homogeneity";

class FieldTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // 17 rows of 23 pixels, i being the row and j the column. The sides differ, so a swap of width
    // and height would show. The third component reaches at most 16 * 9 = 144 and needs no
    // wrapping.
    write24(pict, 17, 23, [](auto i, auto j) {
      const auto v = static_cast<std::uint8_t>((i * 31 + j * 17) % 256);
      return pixRGB_t{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(i * 9)};
    });
    write24(whiteOne, 3, 3, [](auto, auto) { return white; });
    writeText(junk, "not a picture");
  }
  // Must stay declared before the paths: members are initialised in declaration order, and the
  // paths are built from it.
  tempDir_t dir;
  std::string pict = dir / "pict.bmp", whiteOne = dir / "white.bmp", junk = dir / "junk.bmp";
};

TEST_F(FieldTool, CsvColumnsAfterOursInTheirOwnOrder) {
  const result_t r =
      tool({"--csv", "--measures", "homogeneity,symmetry,axes,dcm", pict, whiteOne, junk});
  // One input that is no picture makes the status 1, yet all three still get their line below the
  // header.
  EXPECT_EQ(r.status, 1);
  const auto l = split(r.out, '\n');
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], balancetool::csvHeader({}, balancetool::csvLayout_t::unsized_e) + measureColumns +
                      ",width,height,format");
  // Every figure reads back to the library's double.
  const fieldReading_t want =
      measurePictureFile(pict, decode::limits_t{}, {true, true, true, true});
  const auto f = split(l[1], ',');
  // 10 leading columns, 6 for the measures and 3 for size and format; hence the measures start at
  // f[10] and the width is f[16].
  ASSERT_EQ(f.size(), 19u) << l[1];
  EXPECT_EQ(f[16] + "," + f[17] + "," + f[18], "23,17,BMP");
  const std::optional<double> figures[] = {
      want.field.dcm,         want.field.dcmX,           want.field.dcmY,
      want.field.axesBalance, want.field.mirrorSymmetry, want.field.homogeneity};
  for (std::size_t k = 0; k < 6; ++k) {
    ASSERT_TRUE(figures[k].has_value()) << k;
    // Compared exactly, without a tolerance: the printed digits must be enough to restore the same
    // double.
    EXPECT_EQ(std::strtod(f[10 + k].c_str(), nullptr), *figures[k]) << f[10 + k];
  }
  // Not defined on a white 3 x 3 picture (its brightness is 1); none for a file that is not a
  // picture.
  EXPECT_EQ(l[2], whiteOne + ",undefined,,,,1,,,,,,,,,,,3,3,BMP");
  // The 20 characters are the 11 of the reason code and 9 commas, each opening an empty column:
  // six measures, then width, height and format.
  EXPECT_EQ(l[3].substr(l[3].size() - 20), "not_picture,,,,,,,,,");
}

TEST_F(FieldTool, JsonKeysAreNullWhereNotDefined) {
  const result_t r = tool({"--json", "--measures=dcm,symmetry", whiteOne});
  // An undefined measure is a result, not a failure, so the status stays 0.
  EXPECT_EQ(r.status, 0);
  const std::string tail =
      "\"reason\":null,\"dcm\":null,\"dcm_x\":null,\"dcm_y\":null,"
      "\"mirror_symmetry\":null,\"width\":3,\"height\":3,\"format\":\"BMP\"}\n";
  // Must come first and stop the test: with shorter output the unsigned subtraction below would
  // wrap and substr would throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST_F(FieldTool, TextListsThemUnderTheReport) {
  const auto l = split(tool({"--measures", "all", whiteOne}).out, '\n');
  // The report's line and one for each of the four measures, since the three dcm figures share a
  // line.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], notDefinedText);
  EXPECT_EQ(l[1], "dcm = not defined, dcm_x = not defined, dcm_y = not defined");
  EXPECT_EQ(l[4], "homogeneity = not defined");
  const auto m = split(tool({"--measures", "axes", pict}).out, '\n');
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].rfind("axes_balance = ", 0), 0u) << m[1];
}

// Cut by --crop and cut beforehand, a picture gives the same record, and -o the same file.
TEST_F(FieldTool, CropMeasuresAndWritesTheCutPicture) {
  const std::vector<pixRGB_t> all = read24(pict);
  const std::string cut = dir / "cut.bmp";
  // The same rectangle as --crop 6,4,11,8 below, which reads column, row, width, height. The cut's
  // first pixel is all[4 * 23 + 6], that is all[98].
  write24(cut, 8, 11, [&](auto i, auto j) { return all[(i + 4) * 23 + j + 6]; });
  const result_t a =
      tool({"--csv", "--measures", "all", "--crop", "6,4,11,8", "-o", dir / "a.bmp", pict});
  const result_t b = tool({"--csv", "--measures", "all", "-o", dir / "b.bmp", cut});
  EXPECT_EQ(a.status, 0) << a.err;
  const auto la = split(a.out, '\n'), lb = split(b.out, '\n');
  ASSERT_EQ(la.size(), 2u);
  ASSERT_EQ(lb.size(), 2u);
  // The two paths differ, so each is removed from the front of its record before comparing.
  EXPECT_EQ(la[1].substr(pict.size()), lb[1].substr(cut.size()));
  EXPECT_EQ(fileText(dir / "a.bmp"), fileText(dir / "b.bmp"));
  // Percentages of each side, rounded down: 26% of 23 is 5, 30% of 17 is 5.
  const result_t p = tool({"--crop", "26%,30%,50%,50%", "-o", dir / "p.bmp", pict});
  EXPECT_EQ(p.status, 0);
  std::uint32_t rows = 0, clms = 0;
  read24(dir / "p.bmp", &rows, &clms);
  // Half of 17 rows is 8.5 and half of 23 columns is 11.5; both round down.
  EXPECT_EQ(rows, 8u);
  EXPECT_EQ(clms, 11u);
}

// Palette pictures of fewer than 8 bits cut where a byte holds several pixels: the same
// record as the 24-bit picture of the same pixels.
TEST_F(FieldTool, CropOfPackedIndexesMatchesTheColours) {
  const std::vector<pixRGB_t> palette = {white,         blackPix,  testpict::grey, {40, 90, 200},
                                         {10, 250, 30}, {0, 0, 0}, {77, 77, 77},   {200, 10, 10}};
  const auto index = [](std::uint32_t i, std::uint32_t j) { return (i * 5 + j * 3 + i * j) % 8; };
  for (const unsigned bits : {1u, 2u, 4u}) {
    const std::string packed = dir / ("packed" + std::to_string(bits) + ".bmp");
    const std::string colours = dir / ("colours" + std::to_string(bits) + ".bmp");
    // Keeps the index within what the depth can hold: 0 to 1 for one bit, 0 to 3 for two. At four
    // bits the mask is 15 and all eight palette entries stay in use.
    const unsigned mask = (1u << bits) - 1;
    writeIndexed(packed, 21, 37, bits, palette, [&](auto i, auto j) { return index(i, j) & mask; });
    write24(colours, 21, 37, [&](auto i, auto j) { return palette[index(i, j) & mask]; });
    // Every rectangle starts at an odd column, so at each of these depths its first pixel lies
    // inside a byte, not at its start. The second spans the full height; the third leaves a border
    // one pixel wide on all sides.
    for (const char* rect : {"3,2,29,17", "5,0,13,21", "1,1,35,19"}) {
      const auto a = split(tool({"--csv", "--measures", "all", "--crop", rect, packed}).out, '\n');
      const auto b = split(tool({"--csv", "--measures", "all", "--crop", rect, colours}).out, '\n');
      ASSERT_EQ(a.size(), 2u);
      ASSERT_EQ(b.size(), 2u);
      EXPECT_EQ(a[1].substr(packed.size()), b[1].substr(colours.size())) << bits << " " << rect;
    }
  }
}

TEST_F(FieldTool, RectangleOutsideIsThatPicturesErrorAndTheBatchGoesOn) {
  const result_t r = tool({"--csv", "--crop", "0,0,4,4", whiteOne, pict});
  EXPECT_EQ(r.status, 1);
  const auto l = split(r.out, '\n');
  ASSERT_EQ(l.size(), 3u);
  // The picture was read before the rectangle failed, so its own size and format still fill the
  // last columns.
  EXPECT_EQ(l[1], whiteOne +
                      ",error,,,,,,,the rectangle of 4 x 4 pixels from column 0 row 0 does not "
                      "lie within the picture of 3 x 3 pixels,bad_size,3,3,BMP");
  EXPECT_NE(l[2].find(",measured,"), std::string::npos);
}

TEST_F(FieldTool, MalformedValuesAreBadUsage) {
  // An unknown name beside a good one, an empty list, a missing value, too few numbers, a width of
  // 0, a percentage above 100 and wrong separators.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--measures", "dcm,balance", pict},
                                             {"--measures", "", pict},
                                             {"--measures"},
                                             {"--crop", "1,2,3", pict},
                                             {"--crop", "1,2,0,3", pict},
                                             {"--crop", "1,2,3,101%", pict},
                                             {"--crop=1;2;3;4", pict}}) {
    const result_t r = tool(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    // Not even the CSV or report text may begin: the arguments are refused before anything is
    // printed to standard output.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Try 'vantoril-balance --help'"), std::string::npos) << r.err;
  }
}

}  // namespace
