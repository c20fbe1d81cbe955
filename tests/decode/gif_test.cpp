/*
 * Writes small GIFs in memory with giflib's encoder, decodes them through the decode layer and
 * compares the pixels, problems and progress reports with what is expected. A gifShape_t describes
 * the screen, the frame and the colours; writeGif turns it into file bytes, which the tests decode
 * as they are, shortened or with a byte changed. Where a picture is too large to list by hand,
 * another decoding serves as the reference: the interlaced file is held against the plain one, the
 * cut file against the whole one, and rows taken in any order against rows taken in turn.
 */
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "collect.h"
#include "collect_sink.h"

namespace {

using decode::fault_t;
using decode::pixfmt_t;
using decodetest::decodeBytes;
using decodetest::picture_t;

// A GIF of one frame to write with giflib itself.
struct gifShape_t {
  int screenW = 1, screenH = 1;
  int left = 0, top = 0, frameW = 1, frameH = 1;
  bool interlaced = false;
  std::vector<GifColorType> colours;  // the global table; its size a power of two
  std::vector<std::uint8_t> pixels;   // frameW x frameH indexes, top line first
  // The index shown as transparent; a negative value means that no graphics control extension is
  // written.
  int transparent = -1;
};

// giflib calls this for its output. UserData is the vector passed to EGifOpen, and returning n
// reports all the bytes as written; a smaller count would be a write error to giflib.
int appendBytes(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

std::vector<std::uint8_t> writeGif(const gifShape_t& s) {
  std::vector<std::uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendBytes, &err);
  EXPECT_NE(gif, nullptr);
  if (!gif) return out;
  // Selects GIF89a, the version that defines the graphics control extension used for transparency.
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(s.colours.size()), s.colours.data());
  EXPECT_EQ(EGifPutScreenDesc(gif, s.screenW, s.screenH, 8, 0, map), GIF_OK);
  if (s.transparent >= 0) {
    // The first byte holds the flags, with bit 0 saying that a transparent index is given; then
    // come two bytes of delay and the index. The extension applies to the image after it, so it
    // must be written before the image descriptor.
    const GifByteType gce[4] = {1, 0, 0, static_cast<GifByteType>(s.transparent)};
    EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce), GIF_OK);
  }
  EXPECT_EQ(EGifPutImageDesc(gif, s.left, s.top, s.frameW, s.frameH, s.interlaced, nullptr),
            GIF_OK);
  // Interlaced lines go in the order of the four passes.
  std::vector<int> order;
  if (s.interlaced) {
    // For 8 lines the passes give 0, then 4, then 2 and 6, then 1, 3, 5 and 7. Each line is still
    // cut from its own place in pixels, so only the order in the file changes, not the picture.
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
      for (int r = start[p]; r < s.frameH; r += step[p]) order.push_back(r);
  } else {
    for (int r = 0; r < s.frameH; ++r) order.push_back(r);
  }
  for (int r : order) {
    // A copy, because EGifPutLine takes a pointer to pixels it may change, while s is const.
    std::vector<GifPixelType> line(s.pixels.begin() + r * s.frameW,
                                   s.pixels.begin() + (r + 1) * s.frameW);
    EXPECT_EQ(EGifPutLine(gif, line.data(), s.frameW), GIF_OK);
  }
  // Closing writes the trailer and frees gif, so gif must not be used afterwards. The colour map
  // is still the caller's, since giflib made its own copy for the screen.
  EXPECT_EQ(EGifCloseFile(gif, &err), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

const std::vector<GifColorType> fourColours = {{0, 0, 0}, {200, 100, 50}, {10, 20, 30}, {1, 2, 3}};

std::vector<int> rgb(const GifColorType& c) {
  return {c.Red, c.Green, c.Blue};
}
const std::vector<int> white = {255, 255, 255};

// Indexes are kept only when an opaque frame covers the screen; the other cases need white, which
// the table lacks, and come as bgr24_e. In the clipped case a 3 x 2 frame placed at (1, 1) on a 2
// x 2 screen leaves just its first pixel visible, index 1.
TEST(Gif, DecodesByTheRules) {
  struct {
    const char* name;
    gifShape_t shape;
    pixfmt_t format;
    std::vector<std::vector<int>> expected;  // screen pixels, top row first
  } cases[] = {
      {"whole screen, opaque: indexes",
       {2, 2, 0, 0, 2, 2, false, fourColours, {0, 1, 2, 3}, -1},
       pixfmt_t::index8_e,
       {rgb(fourColours[0]), rgb(fourColours[1]), rgb(fourColours[2]), rgb(fourColours[3])}},
      {"transparent colour is white",
       {2, 2, 0, 0, 2, 2, false, fourColours, {0, 1, 2, 3}, 1},
       pixfmt_t::bgr24_e,
       {rgb(fourColours[0]), white, rgb(fourColours[2]), rgb(fourColours[3])}},
      {"outside a smaller frame is white",
       {3, 3, 1, 1, 2, 1, false, fourColours, {2, 3}, -1},
       pixfmt_t::bgr24_e,
       {white, white, white, white, rgb(fourColours[2]), rgb(fourColours[3]), white, white, white}},
      {"a frame reaching past the screen is clipped",
       {2, 2, 1, 1, 3, 2, false, fourColours, {1, 2, 3, 3, 2, 1}, -1},
       pixfmt_t::bgr24_e,
       {white, white, white, rgb(fourColours[1])}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const picture_t p = decodeBytes(writeGif(c.shape));
    ASSERT_TRUE(p.complete) << p.problem.text;
    EXPECT_EQ(p.header.formatName, "GIF");
    EXPECT_EQ(p.header.format, c.format);
    EXPECT_EQ(p.header.width, static_cast<std::uint32_t>(c.shape.screenW));
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(p.at(static_cast<std::uint32_t>(i % p.header.width),
                     static_cast<std::uint32_t>(i / p.header.width)),
                c.expected[i])
          << "pixel " << i;
  }
}

// A frame of every colour in no order, so that LZW gains little and a cut-off file lacks lines
// (giflib reads whole blocks of 255 bytes, so the data spans several).
gifShape_t noisy(bool interlaced, int transparent) {
  gifShape_t s;
  s.screenW = s.frameW = 20;
  s.screenH = s.frameH = 48;
  s.interlaced = interlaced;
  s.transparent = transparent;
  // All 256 indexes have a colour of their own, as red equals the index, so a wrong index shows up
  // as a wrong pixel.
  for (int i = 0; i < 256; ++i)
    s.colours.push_back({static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                         static_cast<GifByteType>(i * 7)});
  std::uint32_t x = 777;
  for (int i = 0; i < s.frameW * s.frameH; ++i) {
    // Unsigned arithmetic wraps, and the fixed start value gives the same picture on each call,
    // which the comparisons between separately written files rely on. The top byte is used because
    // the low bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    s.pixels.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  return s;
}

TEST(Gif, InterlacedLinesLandInPlace) {
  const picture_t plain = decodeBytes(writeGif(noisy(false, 5)));
  const picture_t inter = decodeBytes(writeGif(noisy(true, 5)));
  ASSERT_TRUE(plain.complete && inter.complete);
  EXPECT_EQ(inter.rgb, plain.rgb);
  // One byte for each index of the 20 x 48 frame, 960 in all; the plain file needs no such buffer.
  EXPECT_EQ(inter.header.workBytes, 20u * 48u);
  EXPECT_EQ(plain.header.workBytes, 0u);
  // A sink taking rows in any order gets them as they come, the frame not held; also a frame
  // that lies partly off its screen.
  gifShape_t shifted = noisy(true, 5);
  // On this 26 x 50 screen the 20 x 48 frame at (9, 7) loses its last 3 columns and last 5 lines.
  shifted.screenW = 26;
  shifted.screenH = 50;
  shifted.left = 9;
  shifted.top = 7;
  for (const gifShape_t& shape : {noisy(true, 5), noisy(true, -1), shifted}) {
    const std::vector<std::uint8_t> file = writeGif(shape);
    const picture_t loose = decodeBytes(file, true);
    ASSERT_TRUE(loose.complete) << loose.problem.text;
    EXPECT_EQ(loose.rgb, decodeBytes(file).rgb);
    EXPECT_LT(*loose.header.pieceBytes, loose.header.workBytes);
  }
}

TEST(Gif, CutOffFileHandsEveryRow) {
  for (bool interlaced : {false, true})
    for (int transparent : {-1, 0}) {
      SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
      SCOPED_TRACE(transparent < 0 ? "opaque" : "with transparency");
      const std::vector<std::uint8_t> whole = writeGif(noisy(interlaced, transparent));
      const picture_t full = decodeBytes(whole);
      ASSERT_TRUE(full.complete);
      // Row 47 is written last in both orders, as the fourth pass takes the odd rows. Index 0 is
      // green in this table, so the black expected below cannot come from the table's entry 0.
      const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 120);
      const picture_t p = decodeBytes(cut);
      ASSERT_TRUE(p.opened) << p.problem.text;
      EXPECT_FALSE(p.complete);
      EXPECT_EQ(p.problem.fault, fault_t::truncated_e);
      EXPECT_EQ(p.problem.text, "the file is incomplete: it lacks " +
                                    std::to_string(48 - p.rowsInFile) + " of its 48 rows");
      EXPECT_LT(p.rowsInFile, 48u);
      if (!interlaced) {
        EXPECT_GT(p.rowsInFile, 0u);
      }
      const std::size_t rowBytes = 20 * 3;
      // rowsInFile counts from the top: that many leading rows must equal those of the whole file.
      for (std::uint32_t y = 0; y < p.rowsInFile; ++y)
        EXPECT_EQ(std::memcmp(&full.rgb[y * rowBytes], &p.rgb[y * rowBytes], rowBytes), 0)
            << "row " << y;
      // The last line never arrived: black, even where index 0 is transparent.
      EXPECT_EQ(p.at(19, 47), (std::vector<int>{0, 0, 0}));
      // Rows taken in any order: the same rows and words.
      const picture_t loose = decodeBytes(cut, true);
      EXPECT_EQ(loose.problem.text, p.problem.text);
      EXPECT_EQ(loose.rgb, p.rgb);
    }
}

TEST(Gif, DamagedFilesAreRefusedWithWords) {
  const std::vector<std::uint8_t> good = writeGif(noisy(false, -1));
  // After the header (13), the global table (768) and the frame's descriptor (10) comes the
  // LZW code size.
  const std::size_t codeSize = 13 + 768 + 10;
  // Holds only without a transparent index, since an extension before the frame would shift the
  // offsets. A table of 256 colours gives a code size of 8.
  ASSERT_EQ(good[codeSize], 8);
  // Offset 0 stands for cutting the file to 100 bytes, inside the colour table, instead of
  // changing a byte. At codeSize - 10 the image separator becomes 0x3B, the trailer, so the file
  // ends before its first frame.
  struct {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    bool opens;
    fault_t fault;
    const char* words;
  } cases[] = {
      {"code size beyond 8 bits", codeSize, 11, false, fault_t::damaged_e, "damaged GIF"},
      {"no frame at all", codeSize - 10, 0x3B, false, fault_t::damaged_e, "without a picture"},
      {"cut in the colour table", 0, 0, false, fault_t::truncated_e, "incomplete GIF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    if (c.at == 0)
      bad.resize(100);
    else
      bad[c.at] = c.value;
    const picture_t p = decodeBytes(bad);
    EXPECT_EQ(p.opened, c.opens);
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.problem.fault, c.fault) << p.problem.text;
    EXPECT_NE(p.problem.text.find(c.words), std::string::npos) << p.problem.text;
  }
}

TEST(Gif, ReadFailureIsNotAnIncompleteFile) {
  // The last two bytes of the file are the end mark of the pixel data and the trailer, so the
  // latest failure comes after the last pixel byte.
  decodetest::expectReadFailures(decode::openGif, writeGif(noisy(false, -1)));
}

}  // namespace

// An interlaced frame is held whole before its first row: its lines are told meanwhile.
TEST(Gif, InterlacedFrameTellsHowFarItsLinesHaveCome) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    // This sink does not ask for pieces, so the interlaced frame has to be gathered before its
    // rows are handed, and only then are readings expected.
    expectToldWhileReadWhole(writeGif(noisy(interlaced, -1)), interlaced);
  }
}
