// JPEG decoding: pictures written here through libjpeg, decoded through the layer and compared
// with libjpeg's own decoding at the same settings, or with exact colours.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bmpwin/bmpw.h"
#include "decode/decode.h"
#include "decode/formats.h"
#include "pool/pool.h"
#include "tests/decode/collect.h"
#include "tests/decode/collect_sink.h"

// clang-format off
#include <jpeglib.h>
// clang-format on

// Cases name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using decodetest::decodeBytes;
using decodetest::decoded_t;

// The last two take the same CMYK input and differ in what is stored, CMYK as it is or transformed
// to YCCK. storedRgb likewise skips the usual transform to YCbCr.
enum class kind_t { rgb, grey, storedRgb, cmyk, ycck };

struct shape_t {
  kind_t kind = kind_t::rgb;
  std::uint32_t w = 37, h = 23;
  bool progressive = false;
  bool subsample = true;  // 4:2:0, else 4:4:4
  bool adobe = true;      // CMYK/YCCK: write the APP14 marker
  int quality = 90;
  bytes_t exif;                // APP1 payload
  std::uint8_t flat[4] = {0};  // CMYK: one colour everywhere
  int restartRows = 0;         // a restart marker every so many rows of MCUs
};

// The x * y term keeps rows from being mere shifts of each other, so a misplaced row or column
// shows. Values wrap at 256: x = 10, y = 5, c = 2 gives 70 + 65 + 142 + 50 = 327, stored as 71.
std::uint8_t patternAt(std::uint32_t x, std::uint32_t y, int c) {
  return static_cast<std::uint8_t>((x * 7 + y * 13 + static_cast<std::uint32_t>(c) * 71 + x * y) &
                                   0xFF);
}

bytes_t writeJpeg(const shape_t& s) {
  jpeg_compress_struct ci{};
  jpeg_error_mgr err{};
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &out, &size);
  ci.image_width = s.w;
  ci.image_height = s.h;
  const bool ink = s.kind == kind_t::cmyk || s.kind == kind_t::ycck;
  ci.input_components = s.kind == kind_t::grey ? 1 : ink ? 4 : 3;
  ci.in_color_space = s.kind == kind_t::grey ? JCS_GRAYSCALE : ink ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&ci);
  if (s.kind == kind_t::storedRgb) jpeg_set_colorspace(&ci, JCS_RGB);
  if (s.kind == kind_t::cmyk) jpeg_set_colorspace(&ci, JCS_CMYK);
  if (s.kind == kind_t::ycck) jpeg_set_colorspace(&ci, JCS_YCCK);
  if (ink) ci.write_Adobe_marker = s.adobe ? TRUE : FALSE;
  jpeg_set_quality(&ci, s.quality, TRUE);
  if (!s.subsample || ink)
    for (int c = 0; c < ci.num_components; ++c)
      ci.comp_info[c].h_samp_factor = ci.comp_info[c].v_samp_factor = 1;
  if (s.progressive) jpeg_simple_progression(&ci);
  ci.restart_in_rows = s.restartRows;
  jpeg_start_compress(&ci, TRUE);
  if (!s.exif.empty())
    jpeg_write_marker(&ci, JPEG_APP0 + 1, s.exif.data(), static_cast<unsigned>(s.exif.size()));
  std::vector<std::uint8_t> row(std::size_t{s.w} * static_cast<unsigned>(ci.input_components));
  while (ci.next_scanline < s.h) {
    for (std::uint32_t x = 0; x < s.w; ++x)
      for (int c = 0; c < ci.input_components; ++c)
        row[x * static_cast<unsigned>(ci.input_components) + static_cast<unsigned>(c)] =
            ink ? s.flat[c] : patternAt(x, ci.next_scanline, c);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&ci, &p, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  bytes_t b(out, out + size);
  std::free(out);
  return b;
}

// libjpeg's own decoding with djpeg's defaults, as blue, green, red rows top first.
bytes_t referenceBgr(const bytes_t& file) {
  // libjpeg does not act on an Exif orientation, so for a turned picture the result is the stored
  // one, not the shown one.
  jpeg_decompress_struct ci{};
  jpeg_error_mgr err{};
  ci.err = jpeg_std_error(&err);
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&ci, TRUE);
  ci.out_color_space = JCS_EXT_BGR;
  // The tests compare bytes exactly, and another DCT method or plain upsampling would round or
  // blend differently. These two settings must stay those the layer decodes with.
  ci.dct_method = JDCT_ISLOW;
  ci.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&ci);
  bytes_t px(std::size_t{ci.output_width} * ci.output_height * 3);
  while (ci.output_scanline < ci.output_height) {
    // output_scanline is the number of rows already read, and so the index of the row to fill; the
    // read below moves it on.
    JSAMPROW p = px.data() + std::size_t{ci.output_scanline} * ci.output_width * 3;
    jpeg_read_scanlines(&ci, &p, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  return px;
}

// An Exif block whose first directory holds Orientation o.
bytes_t exifWith(unsigned o, bool little) {
  bytes_t b = {'E', 'x', 'i', 'f', 0, 0};
  // u32 writes two halves through u16 in the order of the file. The value 8 becomes 08 00 00 00 in
  // little-endian and 00 00 00 08 in big-endian.
  auto u16 = [&](unsigned v) {
    if (little) {
      b.push_back(static_cast<std::uint8_t>(v));
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    }
  };
  auto u32 = [&](unsigned v) {
    if (little) {
      u16(v & 0xFFFF);
      u16(v >> 16);
    } else {
      u16(v >> 16);
      u16(v & 0xFFFF);
    }
  };
  // The TIFF part starts here, and its offsets count from this byte, not from the Exif prefix. The
  // 8 written below thus points just past the 8-byte header, where the directory begins.
  b.push_back(little ? 'I' : 'M');
  b.push_back(little ? 'I' : 'M');
  u16(42);
  u32(8);
  u16(2);                       // two entries
  // An entry ahead of Orientation makes the reader step over one it does not want. Each entry
  // takes 12 bytes: tag, type, count and a 4-byte value.
  u16(0x010F), u16(2), u32(4);  // Make, ASCII, 4 bytes in the entry
  b.insert(b.end(), {'c', 'a', 'm', 0});
  // Type 3 is a 16-bit value, which sits in the first two of the four value bytes in either byte
  // order, so the zero padding comes after it.
  u16(0x0112), u16(3), u32(1), u16(o), u16(0);
  // Offset 0 says that no further directory follows.
  u32(0);
  return b;
}

TEST(JpegDecode, MatchesLibjpegWithTheSameSettings) {
  struct row_t {
    const char* name;
    shape_t shape;
  };
  const row_t cases[] = {
      {"baseline 4:2:0", {}},
      {"baseline 4:4:4", {.subsample = false}},
      {"progressive", {.progressive = true}},
      {"grey", {.kind = kind_t::grey}},
      {"stored as RGB", {.kind = kind_t::storedRgb}},
      {"one pixel", {.w = 1, .h = 1}},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes_t file = writeJpeg(c.shape);
    decoded_t d;
    decodeBytes(file, d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    EXPECT_TRUE(d.whole) << d.why.text;
    EXPECT_EQ(d.sink.header.formatName, "JPEG");
    EXPECT_EQ(d.sink.header.format, decode::pixfmt_t::bgr24_e);
    EXPECT_EQ(d.sink.header.width, c.shape.w);
    EXPECT_EQ(d.sink.header.height, c.shape.h);
    // Work memory is expected for the progressive case alone: its scans each refine the whole
    // picture, so coefficients must be kept, while baseline rows can be decoded as they are read.
    EXPECT_EQ(d.sink.header.workBytes > 0, c.shape.progressive);
    EXPECT_TRUE(d.sink.everyRowOnce());
    EXPECT_EQ(d.rowsInFile, c.shape.h);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pixel buffers.
    EXPECT_TRUE(d.sink.pixels == referenceBgr(file));
  }
}

// A progressive file is read whole before its first row: libjpeg's passes are told meanwhile.
TEST(JpegDecode, ProgressiveFileTellsHowFarItsScansHaveCome) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    expectToldWhileReadWhole(writeJpeg({.w = 64, .h = 200, .progressive = progressive}),
                             progressive);
  }
}

// What the window is told of a progressive file never falls and moves before the rows come.
TEST(JpegDecode, ProgressiveFileReadIntoAPictureTellsAProgressThatNeverFalls) {
  const bytes_t file = writeJpeg({.w = 64, .h = 200, .progressive = true});
  // The process id in the name keeps test programs running side by side from using the same file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vantoril-prog-" + std::to_string(getpid()) + ".jpg"))
                               .string();
  {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before bmp_t opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }
  std::vector<std::uint32_t> told;
  const bmp_t pict(path, bmp_t::in_e, 8, [&](std::uint32_t done, std::uint32_t total) {
    EXPECT_EQ(total, 200u);
    told.push_back(done);
    return true;
  });
  // Removed before the checks, since a failed ASSERT returns from the test at once and would leave
  // the file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(!pict) << pict.faultText();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), 0u);
  EXPECT_EQ(told.back(), 200u);
  // Sorted allows repeated values, so a stalled count would pass here. The check for five distinct
  // values below is what demands real steps between 0 and 200.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  // Rows alone would be told at the start and the end only (the picture is one block).
  EXPECT_GE(std::set<std::uint32_t>(told.begin(), told.end()).size(), 5u);
}

TEST(JpegDecode, InksBecomeColoursByTheRule) {
  // C, M, Y, K = 200, 100, 50, 128 stored. With Adobe's marker the values are inverted inks:
  // r = (C x K + 127) div 255; without it r = ((255 - C) x (255 - K) + 127) div 255.
  struct row_t {
    const char* name;
    kind_t kind;
    bool adobe;
    int b, g, r;
    int slack;  // YCCK goes through a colour transform
  };
  // The stored inks traced: with APP14, r = (200 x 128 + 127) / 255 = 100, g = 12927 / 255 = 50
  // and b = 6527 / 255 = 25. Without it, r = (55 x 127 + 127) / 255 = 27, g = 19812 / 255 = 77 and
  // b = 26162 / 255 = 102.
  const row_t cases[] = {
      {"CMYK with APP14", kind_t::cmyk, true, 25, 50, 100, 0},
      {"CMYK without APP14", kind_t::cmyk, false, 102, 77, 27, 0},
      {"YCCK with APP14", kind_t::ycck, true, 25, 50, 100, 1},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    // One flat colour leaves each 8 x 8 block with nothing but its mean, and quality 100 makes the
    // quantiser steps 1. The CMYK values thus survive the coding exactly and can be checked with
    // no slack.
    shape_t s{.kind = c.kind,
              .w = 16,
              .h = 8,
              .adobe = c.adobe,
              .quality = 100,
              .flat = {200, 100, 50, 128}};
    decoded_t d;
    decodeBytes(writeJpeg(s), d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    ASSERT_TRUE(d.whole) << d.why.text;
    for (std::uint32_t y = 0; y < s.h; ++y)
      for (std::uint32_t x = 0; x < s.w; ++x) {
        const std::uint8_t* p = d.sink.at(x, y);
        ASSERT_NEAR(p[0], c.b, c.slack) << x << "," << y;
        ASSERT_NEAR(p[1], c.g, c.slack) << x << "," << y;
        ASSERT_NEAR(p[2], c.r, c.slack) << x << "," << y;
      }
  }
}

TEST(JpegDecode, ExifOrientationGivesRowsAsShown) {
  // Stored 5 x 3; where the shown pixel (x, y) comes from in the stored picture.
  const std::uint32_t W = 5, H = 3;
  struct row_t {
    unsigned o;
    bool little;
    std::uint32_t (*sx)(std::uint32_t x, std::uint32_t y);
    std::uint32_t (*sy)(std::uint32_t x, std::uint32_t y);
  };
  // Orientation 6 traced: the shown picture is 3 wide and 5 high, its pixel (0, 0) comes from
  // stored (0, 2), the bottom left, and its (2, 4) from stored (4, 0), the top right. Odd
  // orientations are written big-endian and even ones little-endian, so both byte orders meet
  // turned and unturned pictures.
  const row_t cases[] = {
      {1, false, [](std::uint32_t x, std::uint32_t) { return x; },
       [](std::uint32_t, std::uint32_t y) { return y; }},
      {2, true, [](std::uint32_t x, std::uint32_t) { return W - 1 - x; },
       [](std::uint32_t, std::uint32_t y) { return y; }},
      {3, false, [](std::uint32_t x, std::uint32_t) { return W - 1 - x; },
       [](std::uint32_t, std::uint32_t y) { return H - 1 - y; }},
      {4, true, [](std::uint32_t x, std::uint32_t) { return x; },
       [](std::uint32_t, std::uint32_t y) { return H - 1 - y; }},
      {5, false, [](std::uint32_t, std::uint32_t y) { return y; },
       [](std::uint32_t x, std::uint32_t) { return x; }},
      {6, true, [](std::uint32_t, std::uint32_t y) { return y; },
       [](std::uint32_t x, std::uint32_t) { return H - 1 - x; }},
      {7, false, [](std::uint32_t, std::uint32_t y) { return W - 1 - y; },
       [](std::uint32_t x, std::uint32_t) { return H - 1 - x; }},
      {8, true, [](std::uint32_t, std::uint32_t y) { return W - 1 - y; },
       [](std::uint32_t x, std::uint32_t) { return x; }},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.o));
    const bytes_t file =
        writeJpeg({.w = W, .h = H, .subsample = false, .exif = exifWith(c.o, c.little)});
    const bytes_t stored = referenceBgr(file);
    decoded_t d;
    decodeBytes(file, d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    ASSERT_TRUE(d.whole) << d.why.text;
    ASSERT_TRUE(d.sink.everyRowOnce());
    // Orientations 5 to 8 swap the sides; 1 to 4 keep them.
    const bool turned = c.o >= 5;
    ASSERT_EQ(d.sink.header.width, turned ? H : W);
    ASSERT_EQ(d.sink.header.height, turned ? W : H);
    // A turned picture takes each shown row from a stored column, so all of it must be held: 5 x 3
    // x 3 = 45 bytes. The mirrored ones, 3 and 4 with their reversed rows included, are expected
    // to need no such memory.
    EXPECT_EQ(d.sink.header.workBytes, turned ? W * H * 3u : 0u);
    // The offset into the stored bytes is (sy x 5 + sx) x 3. Shown (0, 0) of orientation 6 thus
    // reads from byte (2 x 5 + 0) x 3 = 30.
    for (std::uint32_t y = 0; y < d.sink.header.height; ++y)
      for (std::uint32_t x = 0; x < d.sink.header.width; ++x)
        ASSERT_EQ(
            0, std::memcmp(d.sink.at(x, y), stored.data() + (c.sy(x, y) * W + c.sx(x, y)) * 3, 3))
            << x << "," << y;
  }
}

TEST(JpegDecode, CutOffFilesHandEveryRowAndSayIncomplete) {
  struct row_t {
    const char* name;
    bool progressive;
    unsigned orientation;
    std::size_t keepPercent;  // of the file
    // False where no shown row can be complete; the comparison of pixels is then left out, and
    // only the fault, the message and the delivery of the rows are checked.
    bool someRows;            // whole rows before the cut
    std::uint32_t w = 64, h = 96;
  };
  const row_t cases[] = {
      {"baseline, half", false, 1, 50, true},
      {"baseline, a third", false, 1, 33, true},
      {"progressive, half", true, 1, 50, false},       // every row is only partly in the file
      {"baseline turned, half", false, 6, 50, false},  // every shown row lacks columns
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    const shape_t s{.w = c.w,
                    .h = c.h,
                    .progressive = c.progressive,
                    .quality = 95,
                    .exif = c.orientation == 1 ? bytes_t{} : exifWith(c.orientation, true)};
    const bytes_t file = writeJpeg(s);
    const bytes_t ref = referenceBgr(file);
    const bytes_t cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(
                                                       file.size() * c.keepPercent / 100));
    decoded_t d;
    decodeBytes(cut, d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    EXPECT_FALSE(d.whole);
    EXPECT_EQ(d.why.fault, decode::fault_t::truncated_e);
    EXPECT_TRUE(d.sink.everyRowOnce());
    // The message counts shown rows, so the turned case, stored 64 x 96, speaks of 64 rows and not
    // 96. With 40 of 96 rows held it would say that 56 are lacking.
    const std::uint32_t shown = d.sink.header.height;
    EXPECT_EQ(d.why.text, "the file is incomplete: it lacks " +
                              std::to_string(shown - d.rowsInFile) + " of its " +
                              std::to_string(shown) + " rows");
    EXPECT_EQ(d.rowsInFile > 0, c.someRows) << d.rowsInFile;
    if (!c.someRows) continue;
    ASSERT_LT(d.rowsInFile, s.h);
    // Rows counted as held must equal those of the uncut file to the byte, and everything after
    // them must be black. A partly decoded row may therefore be neither counted nor left in the
    // picture.
    const std::size_t held = std::size_t{d.rowsInFile} * s.w * 3;
    EXPECT_EQ(0, std::memcmp(d.sink.pixels.data(), ref.data(), held));
    for (std::size_t i = held; i < d.sink.pixels.size(); ++i) ASSERT_EQ(d.sink.pixels[i], 0) << i;
  }
}

// A sink taking blocks on several threads at once, as the figures do: the rows in picture
// order, and the threads that handed them.
struct laneSink_t final : decode::rowSink_t {
  collectSink_t rows;
  std::mutex m;
  std::set<std::thread::id> threads;
  bool begin(const decode::header_t& h) override { return rows.begin(h); }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    const std::lock_guard<std::mutex> lock(m);
    return rows.row(y, p);
  }
  unsigned lanes() const override { return 4; }
  bool blockOn(unsigned, std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
               std::size_t stride, bool upward) override {
    const std::lock_guard<std::mutex> lock(m);
    threads.insert(std::this_thread::get_id());
    for (std::uint32_t k = 0; k < n; ++k)
      if (!rows.row(upward ? y0 - k : y0 + k, data + k * stride)) return false;
    return true;
  }
};

struct laneRead_t {
  bool whole = false;
  decode::problem_t why;
  std::uint32_t rowsInFile = 0;
};

laneRead_t readByLanes(const bytes_t& file, laneSink_t& sink) {
  laneRead_t r;
  auto dec = decode::openMemory(file.data(), file.size(), r.why, decode::limits_t{});
  EXPECT_TRUE(dec) << r.why.text;
  if (!dec) return r;
  r.whole = dec->rows(sink);
  r.why = dec->problem();
  r.rowsInFile = dec->rowsInFile();
  return r;
}

// Bands take only cores of the pool that nothing holds: with every core held (by the other
// pictures of a batch) a large picture is decoded on the caller alone, with one idle or more
// in two bands (on as many threads: more would cost more than they save); the rows are the
// same.
TEST(JpegDecode, BandsTakeOnlyIdleCores) {
  const bytes_t file = writeJpeg({.w = 600, .h = 2600, .restartRows = 1});
  const std::uint64_t before = decode::jpegBandsFrom(0);
  const auto decodeWith = [&](unsigned idle) {
    pool::setCpus(4);
    pool::share_t held = pool::claim(4 - idle);
    auto sink = std::make_unique<laneSink_t>();
    EXPECT_TRUE(readByLanes(file, *sink).whole);
    held.release();
    pool::setCpus(0);
    return sink;
  };
  const auto none = decodeWith(0), one = decodeWith(1), three = decodeWith(3);
  EXPECT_TRUE(none->threads.empty());  // rows one by one, on the caller
  // In bands (blocks on lanes), on the threads had: a quick one may take two bands.
  EXPECT_GE(one->threads.size(), 1u);
  EXPECT_LE(one->threads.size(), 2u);
  EXPECT_GE(three->threads.size(), 1u);
  EXPECT_LE(three->threads.size(), 2u);
  EXPECT_TRUE(none->rows.pixels == three->rows.pixels);
  EXPECT_TRUE(none->rows.pixels == one->rows.pixels);
  decode::jpegBandsFrom(before);
}

// Large pictures whose restart markers let a band start at its own rows are decoded in bands,
// each from the interval above its rows; the rows, and the fault of a damaged file, are those
// of one thread. A picture without them, turned, or cut short is decoded on one thread.
TEST(JpegDecode, BandsGiveTheRowsOneThreadGives) {
  struct row_t {
    const char* name;
    shape_t shape;
    bool bands;
    std::size_t keepPercent = 100;
    bool damage = false;
  };
  const row_t cases[] = {
      {"4:2:0, every row", {.w = 600, .h = 2600, .restartRows = 1}, true},
      {"4:4:4, odd sides", {.w = 599, .h = 1301, .subsample = false, .restartRows = 1}, true},
      {"grey, every third row",
       {.kind = kind_t::grey, .w = 601, .h = 2401, .restartRows = 3},
       true},
      {"CMYK",
       {.kind = kind_t::cmyk, .w = 300, .h = 1300, .flat = {9, 80, 200, 30}, .restartRows = 1},
       true},
      {"damaged", {.w = 600, .h = 2600, .restartRows = 1}, true, 100, true},
      {"no restart markers", {.w = 600, .h = 2600}, false},
      {"damaged, no restart markers", {.w = 600, .h = 2600}, false, 100, true},
      {"turned", {.w = 600, .h = 2600, .exif = exifWith(8, false), .restartRows = 1}, false},
      {"cut", {.w = 600, .h = 2600, .restartRows = 1}, false, 70},
  };
  const std::uint64_t before = decode::jpegBandsFrom(0);
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t file = writeJpeg(c.shape);
    file.resize(file.size() * c.keepPercent / 100);
    if (c.damage)  // ones, stuffed: no Huffman code, and no marker; late in the data
      for (std::size_t k = file.size() * 3 / 4 & ~std::size_t{1}, e = k + 64; k < e; k += 2) {
        file[k] = 0xFF;
        file[k + 1] = 0;
      }
    laneSink_t one, many;
    decode::jpegBandsFrom(UINT64_MAX);
    const laneRead_t alone = readByLanes(file, one);
    decode::jpegBandsFrom(0);
    const laneRead_t bands = readByLanes(file, many);
    EXPECT_EQ(!many.threads.empty(), c.bands);  // bands hand blocks on lanes
    EXPECT_TRUE(one.threads.empty());
    EXPECT_EQ(bands.whole, alone.whole);
    // libjpeg finds these bits damaged in the file with restart markers; in the other they
    // decode to a picture, on one thread as on two.
    EXPECT_EQ(bands.whole, c.damage ? !c.bands : c.keepPercent == 100);
    EXPECT_EQ(bands.why.fault, alone.why.fault) << bands.why.text;
    EXPECT_EQ(bands.why.text, alone.why.text);
    if (bands.whole) {
      EXPECT_TRUE(many.rows.everyRowOnce());
    }
    // Bands may hand later rows before an earlier one finds the damage.
    if (c.bands && c.damage) continue;
    EXPECT_EQ(bands.rowsInFile, alone.rowsInFile);
    EXPECT_TRUE(many.rows.handed == one.rows.handed);
    EXPECT_TRUE(many.rows.pixels == one.rows.pixels);
  }
  // A sink that stops part way stops the bands too.
  {
    const bytes_t file = writeJpeg({.w = 600, .h = 2600, .restartRows = 1});
    struct stopSink_t final : decode::rowSink_t {
      std::atomic<std::uint32_t> n{0};
      bool begin(const decode::header_t&) override { return true; }
      bool row(std::uint32_t, const std::uint8_t*) override { return ++n < 300; }
      unsigned lanes() const override { return 4; }
    } sink;
    decode::problem_t why;
    auto dec = decode::openMemory(file.data(), file.size(), why, decode::limits_t{});
    ASSERT_TRUE(dec) << why.text;
    EXPECT_FALSE(dec->rows(sink));
    EXPECT_EQ(dec->problem().fault, decode::fault_t::cancelled_e);
    EXPECT_LE(sink.n.load(), 300u + 4);  // one more on each lane at most
  }
  decode::jpegBandsFrom(before);
}

// The offset of the first frame header (SOF0..SOF2) in a file.
std::size_t frameHeader(const bytes_t& f) {
  // The search starts past the two bytes of the start marker. The bound keeps i + 9 inside the
  // file, so the patches below, which reach i + 8, stay within it.
  for (std::size_t i = 2; i + 9 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] >= 0xC0 && f[i + 1] <= 0xC2) return i;
  // Means not found; a real offset is at least 2.
  return 0;
}

TEST(JpegDecode, RefusesWhatItCannotReadWithItsReason) {
  struct row_t {
    const char* name;
    // Offsets from the frame marker: the type is at + 1, the sample precision at + 4, the height
    // at + 5 and + 6, the width at + 7 and + 8, high byte first.
    void (*patch)(bytes_t&);
    decode::fault_t fault;
    const char* words;  // part of the message
  };
  const row_t cases[] = {
      {"12-bit samples",
       [](bytes_t& f) {
         // The type changes along with the precision, because 0xC1, extended sequential, is a
         // frame that may have 12-bit samples.
         const std::size_t i = frameHeader(f);
         f[i + 1] = 0xC1;
         f[i + 4] = 12;
       },
       decode::fault_t::unsupported_e, "12-bit samples, which is not read (8-bit JPEG is)"},
      {"lossless", [](bytes_t& f) { f[frameHeader(f) + 1] = 0xC3; }, decode::fault_t::unsupported_e,
       "not read"},
      {"progressive, 65500 x 65500 claimed",
       [](bytes_t& f) {
         // 0xFFDC is 65500. The file stays progressive, so its coefficients would have to be held
         // for the whole claimed picture.
         const std::size_t i = frameHeader(f);
         f[i + 5] = f[i + 7] = 0xFF;
         f[i + 6] = f[i + 8] = 0xDC;
       },
       decode::fault_t::tooLarge_e, "more than is allowed"},
      {"header cut", [](bytes_t& f) { f.resize(frameHeader(f) + 6); }, decode::fault_t::truncated_e,
       "incomplete"},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case patches a fresh copy of the same small file, so the patches do not add up.
    bytes_t file = writeJpeg({.w = 16, .h = 16, .progressive = true, .subsample = false});
    c.patch(file);
    decode::problem_t why;
    // The refusal must come from opening, which looks at the headers, before any row is asked for.
    EXPECT_FALSE(decode::openMemory(file.data(), file.size(), why, decode::limits_t{}));
    EXPECT_EQ(why.fault, c.fault) << why.text;
    EXPECT_NE(why.text.find(c.words), std::string::npos) << why.text;
  }
}

TEST(JpegDecode, DamagedDataStopsAsDamaged) {
  const shape_t s{.w = 64, .h = 64, .quality = 95};
  bytes_t file = writeJpeg(s);
  // A marker that has no place in the middle of the entropy-coded data.
  const std::size_t mid = file.size() / 2;
  // FF D9 is the end-of-image marker. The file keeps its length and data follows the marker, so
  // the fault expected is damage, not a cut file.
  file[mid] = 0xFF;
  file[mid + 1] = 0xD9;
  decoded_t d;
  decodeBytes(file, d);
  ASSERT_TRUE(d.opened) << d.openWhy.text;
  EXPECT_FALSE(d.whole);
  EXPECT_EQ(d.why.fault, decode::fault_t::damaged_e) << d.why.text;
}

TEST(JpegDecode, TinyFileClaimingAHugeProgressivePictureAllocatesNothingBig) {
  bytes_t file = writeJpeg({.w = 16, .h = 16, .progressive = true});
  const std::size_t i = frameHeader(file);
  // The bytes 4E 20 are 20000. Decoded whole, such a picture takes 20000 x 20000 x 3 bytes = 1.2
  // GB, although the file holds the data of 16 x 16 pixels.
  file[i + 5] = file[i + 7] = 0x4E;  // 20000 x 20000
  file[i + 6] = file[i + 8] = 0x20;
  // ru_maxrss is the peak of the process and never falls, so the difference taken at the end shows
  // only growth beyond what was reached before.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  struct countSink_t final : decode::rowSink_t {
    std::uint32_t n = 0;
    bool begin(const decode::header_t&) override { return true; }
    bool row(std::uint32_t, const std::uint8_t*) override { return ++n, true; }
  } sink;
  decode::problem_t why;
  auto dec = decode::openMemory(file.data(), file.size(), why, decode::limits_t{});
  // This size must pass the limits and open, unlike the 65500 x 65500 one; the lack of data shows
  // up only when the rows are read.
  ASSERT_TRUE(dec) << why.text;
  EXPECT_FALSE(dec->rows(sink));
  EXPECT_EQ(dec->problem().fault, decode::fault_t::truncated_e);
  // All claimed rows still reach the sink, though the file ends early, while memory may grow by
  // less than 100 MB.
  EXPECT_EQ(sink.n, 20000u);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024);  // kB
}

}  // namespace
