// Files cut off within their pixel data, of every format, handed to a sink that takes the rows
// they lack and to one that does not: the rows a file holds come either way, each once; the
// rest only when wanted; the sink is asked once, with the rows the file held. And what every
// decoder does alike around its format: a stop where the sink says, a single reading.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/write_jp2.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "tests/support/heiffixture.h"
#include "tests/support/jxlfixture.h"

// x265, which writes the HEIC fixtures, keeps a small allocation of its own to the end.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its exact unmangled name, and the pattern matches any leak
  // whose stack passes through a module, file or function with libx265 in its name. Other leaks
  // still fail the run.
  return "leak:libx265\n";
}

namespace {

using bytes_t = std::vector<std::uint8_t>;

// A linear congruential generator with a fixed seed, so each run builds the same fixtures. Noise
// hardly compresses, which keeps the size of a coded picture close to that of its pixels, and a
// cut at a given fraction then lands inside the pixel data.
bytes_t noise(std::size_t n) {
  bytes_t v(n);
  std::uint32_t s = 12345;
  for (auto& b : v) {
    s = s * 1103515245u + 12345u;
    // The byte comes from bits 16 to 23 because the lowest bits of such a generator repeat after
    // very few steps.
    b = static_cast<std::uint8_t>(s >> 16);
  }
  return v;
}

// Appends the low n bytes of v, least significant first: le(b, 0x0102, 2) adds 02 then 01. n may
// be 4 at most, since a shift by 32 would be undefined.
void le(bytes_t& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 24-bit bitmap of w x h with only its bottom `stored` rows in the file.
bytes_t bmpCut(std::uint32_t w, std::uint32_t h, std::uint32_t stored) {
  // Bitmap rows are padded to a multiple of four bytes: 7 pixels take 21 bytes, so len is 24.
  const std::uint32_t len = (w * 3 + 3) / 4 * 4;
  const bytes_t px = noise(std::size_t{len} * stored);
  const bytes_t none(len, 0);
  bytes_t b;
  const auto bmp = encode::bmpWriter(encode::memory(b));
  bool made = bmp->begin(encode::picture(w, h, encode::pixfmt_t::bgr24_e, len),
                         encode::order_t::bottomFirst_e);
  // Rows go in from the bottom, so k = 0 is row h - 1. The rows past `stored` are written as zeros
  // only so that the writer gets the full height it was promised at begin().
  for (std::uint32_t k = 0; made && k < h; ++k)
    made = bmp->row(h - 1 - k, k < stored ? &px[std::size_t{len} * k] : none.data());
  if (!made || !bmp->commit()) ADD_FAILURE() << "the bitmap fixture could not be written";
  // The cut comes after commit(), so the header still tells of all h rows. The headers take 14 +
  // 40 = 54 bytes, and 4 stored rows of 24 bytes make a file of 150.
  b.resize(54 + std::size_t{len} * stored);
  return b;
}

// An 8-bit grey picture, one byte a pixel, so row y starts at y * w in the noise. A failed write
// marks the test as failed and gives back an empty file.
bytes_t writePng(std::uint32_t w, std::uint32_t h, bool interlaced) {
  bytes_t out;
  const bytes_t px = noise(std::size_t{w} * h);
  encode::pngOptions_t options;
  options.interlaced = interlaced;
  const auto png = encode::pngWriter(encode::memory(out), options);
  bool made =
      png->begin(encode::picture(w, h, encode::pixfmt_t::grey8_e), encode::order_t::topFirst_e);
  for (std::uint32_t y = 0; made && y < h; ++y) made = png->row(y, px.data() + std::size_t{y} * w);
  if (!made || !png->commit()) {
    ADD_FAILURE() << "the PNG fixture could not be written";
    return {};
  }
  return out;
}

// The write callback for giflib: UserData is the vector passed to EGifOpen. It must return the
// full n, as giflib takes a smaller count for a failed write.
int appendGif(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<bytes_t*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

bytes_t writeGif(int w, int h) {
  bytes_t out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendGif, &err);
  if (!gif) return out;
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i) colours[static_cast<std::size_t>(i)] = {GifByteType(i), 0, 0};
  // giflib copies the colours into the map and the map into the screen description, so this one
  // remains ours and is freed at the end. All 256 entries are filled because the noise uses every
  // index.
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  // Not const, because EGifPutLine takes a pointer to mutable pixels.
  bytes_t px = noise(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int r = 0; r < h; ++r) EGifPutLine(gif, px.data() + r * w, w);
  // Closing writes the trailer and frees gif, so it must come after the last line and before out
  // is returned.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// JPEG is lossy, so the noise does not come back exactly. That does no harm here: the sinks count
// rows and ignore their bytes.
bytes_t writeJpeg(std::uint32_t w, std::uint32_t h) {
  bytes_t out;
  const bytes_t px = noise(std::size_t{w} * h);
  const auto jpeg = encode::jpegWriter(encode::memory(out), 95, true);
  bool made =
      jpeg->begin(encode::picture(w, h, encode::pixfmt_t::grey8_e), encode::order_t::topFirst_e);
  for (std::uint32_t y = 0; made && y < h; ++y) made = jpeg->row(y, px.data() + std::size_t{y} * w);
  if (!made || !jpeg->commit()) {
    ADD_FAILURE() << "the JPEG fixture could not be written";
    return {};
  }
  return out;
}

// An 8-bit grey TIFF of w x h, one row a strip, with only its first `stored` rows in the file.
bytes_t tiffCut(std::uint32_t w, std::uint32_t h, std::uint32_t stored) {
  bytes_t b = {'I', 'I', 42, 0};
  le(b, 8, 4);
  const std::uint32_t entries = 8;
  // The layout is header, directory, strip offsets, byte counts, pixels. For 8 x 10 the arrays
  // start at 8 + 2 + 96 + 4 = 110 and the pixels at 110 + 80 = 190.
  const std::uint32_t arrays = 8 + 2 + entries * 12 + 4;  // offsets, then byte counts
  const std::uint32_t data = arrays + 8 * h;
  struct tag_t {
    std::uint32_t tag, type, count, value;
  };
  // Tags must stand in ascending order. Type 3 is a 16-bit and type 4 a 32-bit value; a short can
  // be written as four bytes because little-endian order puts its value first. Tags 273 and 279
  // point at the two arrays, which needs h of at least 2: a single entry would be read from the
  // value field itself.
  const tag_t tags[entries] = {
      {256, 4, 1, w}, {257, 4, 1, h},      {258, 3, 1, 8}, {259, 3, 1, 1},
      {262, 3, 1, 1}, {273, 4, h, arrays}, {278, 4, 1, 1}, {279, 4, h, arrays + 4 * h}};
  le(b, entries, 2);
  for (const tag_t& t : tags) {
    le(b, t.tag, 2);
    le(b, t.type, 2);
    le(b, t.count, 4);
    le(b, t.value, 4);
  }
  // A zero offset to the next directory ends the chain.
  le(b, 0, 4);
  // Offsets and counts are given for all h strips, also for those whose bytes are left out. In an
  // 8 x 10 file with 3 rows stored, strip 3 points to 190 + 24 = 214, which is exactly the end of
  // the file.
  for (std::uint32_t y = 0; y < h; ++y) le(b, data + y * w, 4);
  for (std::uint32_t y = 0; y < h; ++y) le(b, w, 4);
  const bytes_t px = noise(std::size_t{w} * stored);
  b.insert(b.end(), px.begin(), px.end());
  return b;
}

bytes_t writeWebp(int w, int h) {
  const bytes_t px = noise(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGB(px.data(), w, h, 3 * w, &out);
  // The encoder's buffer has to be released with WebPFree, so its bytes are copied into a vector
  // first.
  bytes_t file(out, out + n);
  WebPFree(out);
  return file;
}

// A raw PPM of w x h, or a plain PGM.
bytes_t writePnm(int w, int h, bool plain) {
  const std::string head =
      std::string(plain ? "P2 " : "P6 ") + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  bytes_t b(head.begin(), head.end());
  // Three bytes a pixel suit the raw PPM; the plain PGM has one sample a pixel and uses only the
  // first third, each written as decimal text with a space after it.
  const bytes_t px = noise(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  if (!plain) b.insert(b.end(), px.begin(), px.end());
  for (std::size_t i = 0; plain && i < px.size() / 3; ++i) {
    const std::string v = std::to_string(px[i]) + " ";
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}

bytes_t writeJxl(std::uint32_t w, std::uint32_t h) {
  return jxlfix::encode(noise(std::size_t{w} * h * 3), {w, h, 3, true});
}

bytes_t writeHeif(int w, int h) {
  const auto row = static_cast<std::size_t>(w) * 3;
  const bytes_t px = noise(row * static_cast<std::size_t>(h));
  // The fixture asks for one pixel at a time. With w = 64 a row is 192 bytes, so pixel x = 2, y =
  // 1 is copied from offset 198.
  const bytes_t out = heiffix::encode(w, h, [&](int x, int y, std::uint8_t* rgb) {
    std::copy_n(px.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y) +
                                                         static_cast<std::size_t>(x) * 3),
                3, rgb);
  });
  if (out.empty()) ADD_FAILURE() << "the HEIF fixture could not be written";
  return out;
}

// A grey codestream of w x h, lossless, in tiles of w x tileH.
bytes_t writeJp2(std::uint32_t w, std::uint32_t h, std::uint32_t tileH) {
  jp2write::layout_t l;
  l.w = w;
  l.h = h;
  l.comps = 1;
  l.tileW = w;
  l.tileH = tileH;
  const bytes_t px = noise(std::size_t{w} * h);
  bytes_t out;
  jp2write::sink_t sink{&out};
  if (!jp2write::write(
          l, [&](unsigned, std::uint32_t x, std::uint32_t y) { return px[std::size_t{y} * w + x]; },
          sink))
    ADD_FAILURE() << "the JPEG 2000 fixture could not be written";
  return out;
}

// Keeps the leading part of the file, rounded down: 101 bytes at 0.5 leave 50. keep must lie
// between 0 and 1, as a larger value would pad the file with zeros.
bytes_t cut(bytes_t b, double keep) {
  b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * keep));
  return b;
}

// Counts how often each row is handed over and how often the missing rows are offered. handed gets
// its size in begin(), so it stays empty if a decoder never gets that far.
struct countSink_t final : decode::rowSink_t {
  explicit countSink_t(bool want) : Want(want) {}
  bool begin(const decode::header_t& h) override {
    handed.assign(h.height, 0);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t*) override {
    EXPECT_LT(y, handed.size());
    // EXPECT_LT reports a bad row number but does not return, so this check is what keeps the
    // increment within the vector.
    if (y >= handed.size()) return false;
    ++handed[y];
    return true;
  }
  bool wantsMissingRows(std::uint32_t inFile) override {
    ++asked;
    askedWith = inFile;
    return Want;
  }
  bool Want;
  std::vector<int> handed;
  int asked = 0;
  std::uint32_t askedWith = 0;
};

}  // namespace

TEST(MissingRows, TheRowsAFileLacksComeOnlyWhenTheSinkWantsThem) {
  struct case_t {
    const char* name;
    bytes_t file;
    bool opens = true;  // false: a picture decoded whole, refused at its open once cut
  };
  // The fractions must leave the header whole and still lose rows. The interlaced PNG is cut late
  // because the last Adam7 pass holds every other row and about half the pixels: at 0.9 the cut
  // falls inside that pass, after the earlier ones have filled the even rows.
  const std::vector<case_t> cases = {
      {"bmp", bmpCut(7, 10, 4)},
      {"png", cut(writePng(64, 40, false), 0.6)},
      {"interlaced png", cut(writePng(64, 40, true), 0.9)},
      {"gif", cut(writeGif(64, 40), 0.6)},
      {"jpeg", cut(writeJpeg(64, 64), 0.6)},
      {"tiff", tiffCut(8, 10, 3)},
      {"webp", cut(writeWebp(48, 40), 0.6)},
      {"ppm", cut(writePnm(48, 40, false), 0.6)},
      {"plain pgm", cut(writePnm(48, 40, true), 0.6)},
      {"jpeg xl", cut(writeJxl(64, 48), 0.5)},
      {"heic", cut(writeHeif(64, 48), 0.95), false},
      {"jpeg 2000", cut(writeJp2(64, 64, 16), 0.6)},
  };
  for (const case_t& c : cases) {
    for (const bool want : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (want ? ", wanted" : ", not wanted"));
      decode::problem_t why;
      // The decoder is given a pointer into c.file, which lives in cases and so outlasts it.
      const auto dec = decode::openMemory(c.file.data(), c.file.size(), why, decode::limits_t{});
      if (!c.opens) {
        EXPECT_EQ(dec, nullptr);
        EXPECT_EQ(why.fault, decode::fault_t::truncated_e) << why.text;
        continue;
      }
      ASSERT_TRUE(dec) << why.text;
      countSink_t sink(want);
      // Reading reports failure even when the sink took the missing rows and got a full picture:
      // rows made up for the gap do not hide the truncation.
      EXPECT_FALSE(dec->rows(sink));
      EXPECT_EQ(dec->problem().fault, decode::fault_t::truncated_e) << dec->problem().text;
      const std::uint32_t h = dec->header().height;
      EXPECT_LT(dec->rowsInFile(), h);
      EXPECT_EQ(sink.asked, 1);
      EXPECT_EQ(sink.askedWith, dec->rowsInFile());
      std::uint32_t total = 0;
      for (int n : sink.handed) {
        EXPECT_LE(n, 1);
        if (want) {
          EXPECT_EQ(n, 1);
        }
        total += static_cast<std::uint32_t>(n);
      }
      // The bitmap, for example, holds 4 of its 10 rows, so the total is 10 when the rest is
      // wanted and 4 when it is not. Together with the limit of one per row, this rules out both
      // gaps and repeats.
      EXPECT_EQ(total, want ? h : dec->rowsInFile());
    }
  }
}

namespace {

// Says stop at begin() (stopAt 0) or at the row it is handed as its stopAt-th.
struct stopSink_t final : decode::rowSink_t {
  explicit stopSink_t(int at) : StopAt(at) {}
  bool begin(const decode::header_t&) override { return StopAt != 0; }
  // The count goes up before the comparison, so the refused row is counted too: with StopAt 3 the
  // third call returns false and rows ends at 3. A decoder that went on regardless would push it
  // to 4.
  bool row(std::uint32_t, const std::uint8_t*) override { return ++rows != StopAt; }
  int StopAt;
  int rows = 0;
};

}  // namespace

TEST(EveryDecoder, StopsWhereTheSinkSaysAndReadsOnce) {
  struct case_t {
    const char* name;
    bytes_t file;
  };
  // Whole files this time; the bitmap and the TIFF store all 10 of their rows. Each picture has
  // more than 3 rows, so every stop below is reached before the end.
  const std::vector<case_t> cases = {
      {"bmp", bmpCut(7, 10, 10)},
      {"png", writePng(64, 40, false)},
      {"interlaced png", writePng(64, 40, true)},
      {"gif", writeGif(64, 40)},
      {"jpeg", writeJpeg(64, 64)},
      {"tiff", tiffCut(8, 10, 10)},
      {"webp", writeWebp(48, 40)},
      {"ppm", writePnm(48, 40, false)},
      {"plain pgm", writePnm(48, 40, true)},
      {"jpeg xl", writeJxl(64, 48)},
      {"heic", writeHeif(64, 48)},
      {"jpeg 2000", writeJp2(64, 64, 16)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int at : {0, 1, 3}) {
      SCOPED_TRACE("stop at " + std::to_string(at));
      decode::problem_t why;
      // Each stop needs a fresh decoder, since one decoder gives a single reading.
      const auto dec = decode::openMemory(c.file.data(), c.file.size(), why, decode::limits_t{});
      ASSERT_TRUE(dec) << why.text;
      stopSink_t sink(at);
      EXPECT_FALSE(dec->rows(sink));
      EXPECT_EQ(sink.rows, at);
      EXPECT_EQ(dec->problem().fault, decode::fault_t::cancelled_e);
      EXPECT_EQ(dec->problem().text, "the reading of the picture was stopped");
    }
    decode::problem_t why;
    const auto dec = decode::openMemory(c.file.data(), c.file.size(), why, decode::limits_t{});
    ASSERT_TRUE(dec) << why.text;
    // The second sink must stay untouched: its empty handed shows that the repeated call was
    // refused before begin(). The checks on the first reading stand before that call because it
    // replaces the problem with its own.
    countSink_t first(false), second(false);
    EXPECT_TRUE(dec->rows(first)) << dec->problem().text;
    EXPECT_EQ(dec->rowsInFile(), dec->header().height);
    EXPECT_FALSE(dec->rows(second));
    EXPECT_TRUE(second.handed.empty());
    EXPECT_EQ(dec->problem().fault, decode::fault_t::cancelled_e);
    EXPECT_EQ(dec->problem().text, "the picture was read already");
  }
}

// The longest row made for the rows a file lacks is the opener's to choose: beyond it they
// are not made, however much the sink wants them.
TEST(MissingRows, RowsLongerThanTheLimitAreNotMadeForAFileThatLacksThem) {
  struct case_t {
    const char* name;
    bytes_t file;
    bool opens = true;  // false: a picture decoded whole, refused at its open once cut
  };
  const std::vector<case_t> cases = {
      {"bmp", bmpCut(7, 10, 4)},
      {"png", cut(writePng(64, 40, false), 0.6)},
      {"jpeg", cut(writeJpeg(64, 64), 0.6)},
      {"tiff", tiffCut(8, 10, 3)},
      {"ppm", cut(writePnm(48, 40, false), 0.6)},
      {"jpeg xl", cut(writeJxl(64, 48), 0.5)},
      {"heic", cut(writeHeif(64, 48), 0.95), false},
      {"jpeg 2000", cut(writeJp2(64, 64, 16), 0.6)},
  };
  decode::limits_t limits;
  // Every row in these pictures is longer than one byte, the shortest being the 8 bytes of the
  // TIFF, so no missing row may be made for any of them.
  limits.missingOneRowBytes = 1;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    decode::problem_t why;
    const auto dec = decode::openMemory(c.file.data(), c.file.size(), why, limits);
    if (!c.opens) {
      EXPECT_EQ(dec, nullptr);
      EXPECT_EQ(why.fault, decode::fault_t::truncated_e) << why.text;
      continue;
    }
    ASSERT_TRUE(dec) << why.text;
    countSink_t sink(true);
    EXPECT_FALSE(dec->rows(sink));
    EXPECT_EQ(dec->problem().fault, decode::fault_t::truncated_e) << dec->problem().text;
    // The sink is still asked once and says yes, but that does not override the limit.
    EXPECT_EQ(sink.asked, 1);
    std::uint32_t total = 0;
    for (int n : sink.handed) total += static_cast<std::uint32_t>(n);
    // The limit touches only the rows that would be made up; those the file holds are handed over
    // as usual, so the bitmap still gives its 4.
    EXPECT_EQ(total, dec->rowsInFile());
    EXPECT_LT(total, dec->header().height);
  }
}
