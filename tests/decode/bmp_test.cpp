// The bitmap decoder: each kind and rule on a small built file, cut-off and failing files, and
// every file of the public bitmap test suite.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../bmpwin/sha256.h"
#include "../support/bmpfixture.h"
#include "../support/manifest.h"
#include "decode/decode.h"
#include "decode/formats.h"
#include "decode/pixels.h"
#include "decode/source.h"
#include "pool/pool.h"

namespace {

namespace fs = std::filesystem;
using bmpfix::bmpShape_t;
using bmpfix::bytes_t;
using decode::fault_t;
using decode::pixfmt_t;

// Takes every row, checks each is handed once, and keeps the picture as 0xRRGGBB, top first.
// `Loose`, it takes rows in pieces too, as the measurement does.
class keepSink_t final : public decode::rowSink_t {
 public:
  bool takesPieces() const override { return Loose; }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override {
    EXPECT_TRUE(Loose);
    EXPECT_LT(y, H.height);
    EXPECT_EQ(x, y == PieceY ? PieceAt : 0u) << "row " << y << " in pieces out of place";
    if (!Loose || y >= H.height || n == 0 || n > H.width - x) return false;
    EXPECT_FALSE(Seen[y]) << "row " << y << " handed twice";
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint8_t* c = repeated ? bgr : bgr + std::size_t{3} * k;
      Pixels[std::size_t{y} * H.width + x + k] =
          std::uint32_t{c[2]} << 16 | std::uint32_t{c[1]} << 8 | c[0];
    }
    PieceY = y;
    PieceAt = x + n;
    if (PieceAt == H.width) Seen[y] = true;
    return true;
  }
  bool begin(const decode::header_t& h) override {
    EXPECT_FALSE(Begun);
    Begun = true;
    H = h;
    // Large claims are refused here, as a caller with a memory budget would.
    if (std::uint64_t{h.width} * h.height > (std::uint64_t{1} << 24)) return false;
    Conv = std::make_unique<decode::toBgr_t>(h);
    Pixels.assign(std::size_t{h.width} * h.height, 0xDEADBEEF);
    Seen.assign(h.height, false);
    Bgr.resize(std::size_t{3} * h.width);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    EXPECT_LT(y, H.height);
    if (y >= H.height) return false;
    EXPECT_FALSE(Seen[y]) << "row " << y << " handed twice";
    Seen[y] = true;
    (*Conv)(p, Bgr.data(), H.width);
    for (std::uint32_t x = 0; x < H.width; ++x)
      Pixels[std::size_t{y} * H.width + x] =
          std::uint32_t{Bgr[3 * x + 2]} << 16 | std::uint32_t{Bgr[3 * x + 1]} << 8 | Bgr[3 * x];
    return true;
  }
  bool allSeen() const {
    return std::all_of(Seen.begin(), Seen.end(), [](bool b) { return b; });
  }
  bytes_t rgb() const {
    bytes_t out;
    for (std::uint32_t v : Pixels)
      out.insert(out.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v)});
    return out;
  }

  bool Loose = false;
  std::uint32_t PieceY = ~0u, PieceAt = 0;
  bool Begun = false;
  decode::header_t H;
  std::unique_ptr<decode::toBgr_t> Conv;
  std::vector<std::uint32_t> Pixels;
  std::vector<bool> Seen;
  bytes_t Bgr;
};

struct result_t {
  std::unique_ptr<decode::decoder_t> dec;
  decode::problem_t why;  // refused at open, or why rows() stopped
  bool ok = false;        // rows() returned true
  keepSink_t sink;
};

void readRows(result_t& r) {
  if (!r.dec) return;
  r.ok = r.dec->rows(r.sink);
  if (!r.ok) r.why = r.dec->problem();
  if (r.sink.Begun && (r.ok || r.why.fault == fault_t::truncated_e)) {
    EXPECT_TRUE(r.sink.allSeen()) << "a row was not handed";
  }
}

std::unique_ptr<result_t> decodeBytes(const bytes_t& f, bool loose = false) {
  auto r = std::make_unique<result_t>();
  r->sink.Loose = loose;
  r->dec = decode::openMemory(f.data(), f.size(), r->why, decode::limits_t{});
  readRows(*r);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Kinds and rules on built files

const std::vector<std::array<std::uint8_t, 3>> pal4 = {
    {0x00, 0x00, 0xFF}, {0x00, 0xFF, 0x00}, {0xFF, 0x00, 0x00}, {0x40, 0x80, 0xC0}};

struct kindCase_t {
  const char* name;
  bmpShape_t shape;
  pixfmt_t format;
  std::vector<std::uint32_t> top;  // 0xRRGGBB, top row first
};

bmpShape_t shape(std::uint32_t headerSize, std::int32_t w, std::int32_t h, std::uint16_t bits,
                 bytes_t pixels, std::uint32_t compression = 0,
                 std::vector<std::uint32_t> masks = {},
                 std::vector<std::array<std::uint8_t, 3>> palette = {}, std::uint32_t used = 0) {
  bmpShape_t s;
  s.headerSize = headerSize;
  s.width = w;
  s.height = h;
  s.bits = bits;
  s.pixels = std::move(pixels);
  s.compression = compression;
  s.masks = std::move(masks);
  s.palette = std::move(palette);
  s.colorsUsed = used;
  return s;
}

using bmpfix::rows;

const std::vector<kindCase_t> kindCases = {
    {"pal1_bottom_up",
     shape(40, 3, 2, 1, rows(1, {{1, 0, 1}, {0, 1, 1}}), 0, {}, {pal4[0], pal4[1]}),
     pixfmt_t::index1_e,
     {0xFF0000, 0x00FF00, 0x00FF00, 0x00FF00, 0xFF0000, 0x00FF00}},
    {"pal2",
     shape(40, 4, 1, 2, rows(2, {{0, 1, 2, 3}}), 0, {}, pal4),
     pixfmt_t::index2_e,
     {0xFF0000, 0x00FF00, 0x0000FF, 0xC08040}},
    {"pal4_colours_used_rest_black",
     shape(40, 3, 1, 4, rows(4, {{1, 2, 9}}), 0, {}, {pal4[0], pal4[1], pal4[2]}, 3),
     pixfmt_t::index4_e,
     {0x00FF00, 0x0000FF, 0x000000}},
    {"pal8_top_row_first",
     shape(40, 2, -2, 8, rows(8, {{0, 1}, {2, 3}}), 0, {}, pal4, 4),
     pixfmt_t::index8_e,
     {0xFF0000, 0x00FF00, 0x0000FF, 0xC08040}},
    {"os2_12_byte_header",
     shape(12, 2, 2, 8, rows(8, {{0, 1}, {2, 3}}), 0, {}, pal4),
     pixfmt_t::index8_e,
     {0x0000FF, 0xC08040, 0xFF0000, 0x00FF00}},
    {"os2_16_byte_header",
     shape(16, 2, 1, 8, rows(8, {{3, 1}}), 0, {}, pal4),
     pixfmt_t::index8_e,
     {0xC08040, 0x00FF00}},
    {"os2_64_byte_header",
     shape(64, 2, 1, 4, rows(4, {{2, 0}}), 0, {}, pal4, 4),
     pixfmt_t::index4_e,
     {0x0000FF, 0xFF0000}},
    {"rgb24_v5_header",
     shape(124, 2, 1, 24, rows(24, {{0x123456, 0xABCDEF}})),
     pixfmt_t::bgr24_e,
     {0x123456, 0xABCDEF}},
    {"rgb16_default_555",
     shape(40, 2, 1, 16, rows(16, {{0x7C00, 0x4210 | 0x0001}})),
     pixfmt_t::bgr24_e,
     {0xFF0000, 0x84848C}},
    {"rgb16_565_fields",
     shape(40, 2, 1, 16, rows(16, {{0xF800, 0x0020}}), 3, {0xF800, 0x07E0, 0x1F}),
     pixfmt_t::bgr24_e,
     {0xFF0000, 0x000400}},  // 6-bit green 1 -> round(255/63) = 4
    {"rgb32_fourth_byte_ignored",
     shape(40, 2, 1, 32, rows(32, {{0x80123456, 0xFFABCDEF}})),
     pixfmt_t::bgr24_e,
     {0x123456, 0xABCDEF}},
    {"rgb32_10bit_channels",
     shape(124, 2, 1, 32, rows(32, {{0x3FF00000 | 1u << 10, 0x00000201}}), 3,
           {0x3FF00000, 0x000FFC00, 0x000003FF, 0}),
     pixfmt_t::bgr24_e,
     {0xFF0000, 0x000080}},  // 1/1023 -> 0, 513/1023 -> round(127.87) = 128
    {"rgb32_empty_mask_gives_0",
     shape(52, 1, 1, 32, rows(32, {{0xFFFFFF}}), 3, {0xFF0000, 0, 0xFF}),
     pixfmt_t::bgr24_e,
     {0xFF00FF}},
    {"alpha_over_white",
     shape(108, 2, 1, 32, rows(32, {{0x80FF0000, 0x00000000}}), 3,
           {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
     pixfmt_t::bgr24_e,
     {0xFF7F7F, 0xFFFFFF}},  // (128*255 + 127*255 + 127) / 255 = 255
    {"alpha_all_zero_is_opaque",
     shape(56, 2, 1, 32, rows(32, {{0x00FF0000, 0x00123456}}), 3,
           {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
     pixfmt_t::bgr24_e,
     {0xFF0000, 0x123456}},
    {"alpha_fields_after_40_byte_header",
     shape(40, 1, 1, 32, rows(32, {{0x40000000 | 0x000000FF}}), 6,
           {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
     pixfmt_t::bgr24_e,
     {0xBFBFFF}},  // a = 64: (64*0 + 191*255 + 127) / 255 = 191
    {"alpha_mask_ignored_without_fields",
     shape(108, 1, 1, 32, rows(32, {{0x40123456}}), 0, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
     pixfmt_t::bgr24_e,
     {0x123456}},
    {"rgba16_4444",
     shape(124, 1, 1, 16, rows(16, {{0x8F00}}), 3, {0x0F00, 0x00F0, 0x000F, 0xF000}),
     pixfmt_t::bgr24_e,
     {0xFF7777}},  // a = 0x88 = 136: (119*255 + 127) / 255 = 119
    // RLE8: a run and an absolute run cover each row: indexes stay.
    {"rle8_full",
     shape(40, 3, 2, 8, {2, 1, 1, 3, 0, 0, 0, 3, 0, 1, 2, 0, 0, 1}, 1, {}, pal4, 4),
     pixfmt_t::index8_e,
     {0xFF0000, 0x00FF00, 0x0000FF, 0x00FF00, 0x00FF00, 0xC08040}},
    // A delta skips one pixel of the bottom row and the whole top row stays unset: white.
    {"rle8_delta_leaves_white",
     shape(40, 3, 2, 8, {1, 2, 0, 2, 1, 0, 1, 3, 0, 1}, 1, {}, pal4, 4),
     pixfmt_t::bgr24_e,
     {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0x0000FF, 0xFFFFFF, 0xC08040}},
    // An end of line before the row is full leaves the rest white.
    {"rle8_end_of_line",
     shape(40, 2, 2, 8, {1, 3, 0, 0, 2, 1, 0, 1}, 1, {}, pal4, 4),
     pixfmt_t::bgr24_e,
     {0x00FF00, 0x00FF00, 0xC08040, 0xFFFFFF}},
    // RLE4: a run alternates its two nibbles; an absolute run of 3 is padded to 2 bytes.
    {"rle4_runs",
     shape(40, 5, 1, 4, {2, 0x12, 0, 3, 0x30, 0x10, 0, 1}, 2, {}, pal4, 4),
     pixfmt_t::index4_e,
     {0x00FF00, 0x0000FF, 0xC08040, 0xFF0000, 0x00FF00}},
};

void PrintTo(const kindCase_t& c, std::ostream* os) {
  *os << c.name;
}

class kindTest : public ::testing::TestWithParam<kindCase_t> {};

TEST_P(kindTest, DecodesToThePixelsTheRulesGive) {
  const kindCase_t& c = GetParam();
  auto r = decodeBytes(bmpfix::build(c.shape));
  ASSERT_TRUE(r->dec) << r->why.text;
  ASSERT_TRUE(r->ok) << r->why.text;
  const decode::header_t& h = r->dec->header();
  EXPECT_EQ(h.format, c.format);
  EXPECT_EQ(h.formatName, "BMP");
  EXPECT_EQ(h.bottomUp, c.shape.height > 0);
  if (h.format != pixfmt_t::bgr24_e) {
    EXPECT_EQ(h.palette.size(), 1u << decode::bitsPerPixel(h.format));
  }
  std::vector<std::string> got, want;
  for (std::uint32_t v : r->sink.Pixels)
    got.push_back(std::to_string(v >> 16) + "," + std::to_string(v >> 8 & 255) + "," +
                  std::to_string(v & 255));
  for (std::uint32_t v : c.top)
    want.push_back(std::to_string(v >> 16) + "," + std::to_string(v >> 8 & 255) + "," +
                   std::to_string(v & 255));
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->dec->rowsInFile(), h.height);
  // A sink taking pieces gets the same pixels.
  auto loose = decodeBytes(bmpfix::build(c.shape), true);
  ASSERT_TRUE(loose->ok) << loose->why.text;
  EXPECT_EQ(loose->sink.Pixels, r->sink.Pixels);
}

INSTANTIATE_TEST_SUITE_P(Bmp, kindTest, ::testing::ValuesIn(kindCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Rows longer than a block go to a sink that takes pieces a stretch at a time: the same pixels
// and the same answer as whole rows, at every depth, whole or cut within a row or its padding.
TEST(Bmp, RowsLongerThanABlockInPieces) {
  struct wide_t {
    const char* name;
    std::int32_t w, h;
    std::uint16_t bits;
    std::uint32_t headerSize, compression;
    std::vector<std::uint32_t> masks;
  };
  const std::vector<wide_t> cases = {
      {"24 bits", 400001, 3, 24, 40, 0, {}},
      {"8 bits", 1100003, 2, 8, 40, 0, {}},
      {"4 bits", 2200005, 2, 4, 40, 0, {}},
      {"1 bit", 9000007, 1, 1, 40, 0, {}},
      {"16 bits 5-5-5", 600001, 2, 16, 40, 0, {}},
      {"32 bits with alpha", 300001, 2, 32, 108, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
  };
  for (const wide_t& c : cases) {
    bmpShape_t s = shape(c.headerSize, c.w, c.h, c.bits, {}, c.compression, c.masks);
    if (c.bits <= 8)
      for (int i = 0; i < (1 << c.bits); ++i)
        s.palette.push_back({static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i),
                             static_cast<std::uint8_t>(255 - i)});
    const std::size_t len = (std::size_t{static_cast<std::uint32_t>(c.w)} * c.bits + 31) / 32 * 4;
    s.pixels.resize(len * static_cast<std::size_t>(c.h));
    std::uint32_t v = 1;
    for (std::uint8_t& b : s.pixels)
      b = static_cast<std::uint8_t>((v = v * 1103515245u + 12345u) >> 24);
    const bytes_t whole = bmpfix::build(s);
    const std::size_t start = whole.size() - s.pixels.size();
    for (const auto& [cutName, keep] :
         {std::pair<const char*, std::size_t>{"whole", whole.size()},
          {"cut within a row", start + len * static_cast<std::size_t>(c.h - 1) + len / 2},
          {"cut in a row's padding", start + len - (len % 3 == 0 ? 1 : len % 3)}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + cutName);
      const bytes_t f(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
      auto rows = decodeBytes(f);
      auto loose = decodeBytes(f, true);
      ASSERT_TRUE(rows->dec && loose->dec) << rows->why.text;
      EXPECT_TRUE(loose->dec->header().pieceBytes);
      EXPECT_EQ(loose->ok, rows->ok);
      EXPECT_EQ(loose->why.text, rows->why.text);
      EXPECT_EQ(loose->dec->rowsInFile(), rows->dec->rowsInFile());
      // Where 16 and 32 bits are converted a block of rows at a time, a cut row is black.
      const std::size_t w = static_cast<std::size_t>(c.w), h = static_cast<std::size_t>(c.h);
      const std::size_t same = c.bits == 16 || c.bits == 32 ? rows->dec->rowsInFile() : h;
      EXPECT_TRUE(std::equal(loose->sink.Pixels.end() - static_cast<std::ptrdiff_t>(same * w),
                             loose->sink.Pixels.end(),
                             rows->sink.Pixels.end() - static_cast<std::ptrdiff_t>(same * w)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Refusals

struct refuseCase_t {
  const char* name;
  bytes_t file;
  fault_t fault;
  const char* words;  // part of the message
};

bytes_t withHeight(bmpShape_t s, std::uint32_t rawHeight) {
  bytes_t f = bmpfix::build(s);
  bmpfix::put32(f, 22, rawHeight);
  return f;
}

const std::vector<refuseCase_t> refuseCases = {
    {"too_short",
     [] {
       bmpShape_t s = shape(40, 1, 1, 24, bytes_t(4));
       s.cut = 10;
       return bmpfix::build(s);
     }(),
     fault_t::notPicture_e, "10 bytes"},
    {"header_size_66", bmpfix::build(shape(66, 1, 1, 24, {0, 0, 0, 0})), fault_t::unsupported_e,
     "information header of 66 bytes"},
    {"negative_width", bmpfix::build(shape(40, -5, 1, 24, bytes_t(16))), fault_t::badSize_e,
     "width is negative"},
    {"height_int32_min", withHeight(shape(40, 1, 1, 24, bytes_t(4)), 0x80000000u),
     fault_t::badSize_e, "height"},
    {"planes_2",
     [] {
       bmpShape_t s = shape(40, 1, 1, 24, bytes_t(4));
       s.planes = 2;
       return bmpfix::build(s);
     }(),
     fault_t::unsupported_e, "2 colour planes"},
    {"depth_7", bmpfix::build(shape(40, 1, 1, 7, bytes_t(4))), fault_t::unsupported_e,
     "7 bits per pixel"},
    {"depth_64", bmpfix::build(shape(40, 1, 1, 64, bytes_t(8))), fault_t::unsupported_e,
     "64 bits per pixel"},
    {"os2_huffman", bmpfix::build(shape(64, 8, 1, 1, bytes_t(4), 3, {}, {pal4[0], pal4[1]})),
     fault_t::compression_e, "Huffman"},
    {"os2_rle24", bmpfix::build(shape(64, 1, 1, 24, bytes_t(4), 4)), fault_t::compression_e,
     "RLE24"},
    {"embedded_jpeg", bmpfix::build(shape(124, 1, 1, 0, bytes_t(4), 4)), fault_t::compression_e,
     "holding a JPEG picture"},
    {"embedded_png", bmpfix::build(shape(124, 1, 1, 0, bytes_t(4), 5)), fault_t::compression_e,
     "holding a PNG picture"},
    {"compression_9", bmpfix::build(shape(40, 1, 1, 24, bytes_t(4), 9)), fault_t::compression_e,
     "compression method 9"},
    {"rle8_at_4_bits", bmpfix::build(shape(40, 1, 1, 4, bytes_t(4), 1, {}, pal4)),
     fault_t::unsupported_e, "RLE8 compression at 4 bits"},
    {"mask_with_gaps", bmpfix::build(shape(40, 1, 1, 32, bytes_t(4), 3, {0xF0F000, 0xFF00, 0xFF})),
     fault_t::damaged_e, "contiguous"},
    {"offset_inside_palette",
     [] {
       bmpShape_t s = shape(40, 1, 1, 8, bytes_t(4), 0, {}, pal4, 4);
       s.offset = 60;
       return bmpfix::build(s);
     }(),
     fault_t::damaged_e, "offset 60"},
    {"rle_top_row_first", bmpfix::build(shape(40, 1, -1, 8, {0, 1}, 1, {}, pal4)),
     fault_t::damaged_e, "top row first"},
};

void PrintTo(const refuseCase_t& c, std::ostream* os) {
  *os << c.name;
}

class refuseTest : public ::testing::TestWithParam<refuseCase_t> {};

TEST_P(refuseTest, IsRefusedWithItsReason) {
  const refuseCase_t& c = GetParam();
  decode::problem_t why;
  auto dec = decode::openMemory(c.file.data(), c.file.size(), why, decode::limits_t{});
  ASSERT_FALSE(dec);
  EXPECT_EQ(why.fault, c.fault) << why.text;
  EXPECT_NE(why.text.find(c.words), std::string::npos) << why.text;
}

INSTANTIATE_TEST_SUITE_P(Bmp, refuseTest, ::testing::ValuesIn(refuseCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(BmpWords, AShortFileSaysHowManyBytesItHas) {
  bytes_t f = bmpfix::build(shape(40, 1, 1, 24, bytes_t(4)));
  f.resize(30);
  decode::problem_t why;
  EXPECT_FALSE(decode::openMemory(f.data(), f.size(), why, decode::limits_t{}));
  EXPECT_EQ(why.text, "the file is too short for a bitmap: 30 bytes");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The public bitmap suite

const fs::path suite = VANTORIL_BMPSUITE;

using manifestRow_t = tsv::row_t;

std::set<std::string> splitRefs(const std::string& s) {
  std::set<std::string> out;
  std::stringstream in(s);
  for (std::string one; std::getline(in, one, ';');)
    if (!one.empty()) out.insert(one);
  return out;
}

std::unique_ptr<result_t> decodeFile(const fs::path& p, bool loose = false) {
  auto r = std::make_unique<result_t>();
  r->sink.Loose = loose;
  r->dec = decode::open(p.string(), r->why, decode::limits_t{});
  readRows(*r);
  return r;
}

// Questionable files that stay refused, each for its own reason.
const std::map<std::string, fault_t> refusedQ = {
    {"q/pal1huffmsb.bmp", fault_t::compression_e},  // OS/2 Huffman 1D
    {"q/rgb24rle24.bmp", fault_t::compression_e},   // OS/2 RLE24
    {"q/rgb24jpeg.bmp", fault_t::compression_e},    // a JPEG inside
    {"q/rgb24png.bmp", fault_t::compression_e},     // a PNG inside
    {"q/rgba64.bmp", fault_t::unsupported_e},       // 64 bits per pixel
};
// Channels wider than 8 bits, which the suite's pictures truncate: the rounding rule holds.
const std::set<std::string> wideChannels = {"q/rgb32-7187.bmp", "q/rgb32-111110.bmp"};
// Pixels as stored, where the suite's picture applies the embedded profile.
const std::set<std::string> withProfile = {"q/rgb24prof2.bmp"};
// RLE streams that skip pixels: white here (transparent), black in the suite's picture.
const std::set<std::string> rleSkips = {"q/pal4rlecut.bmp", "q/pal4rletrns.bmp", "q/pal8rlecut.bmp",
                                        "q/pal8rletrns.bmp"};

TEST(BmpSuite, GoodAndQuestionableFilesArePixelExactAndBadOnesSafe) {
  if (!fs::exists(suite / "manifest.tsv"))
    GTEST_SKIP() << "the bitmap test suite is not at " << suite;
  const auto manifest = tsv::read(suite / "manifest.tsv");
  ASSERT_FALSE(manifest.empty());
  for (const manifestRow_t& m : manifest) {
    const std::string& path = m.at("path");
    SCOPED_TRACE(path);
    auto r = decodeFile(suite / path);
    const std::set<std::string> refs = splitRefs(m.at("suite_ref_sha256"));
    const std::string cat = m.at("category");
    // A sink taking pieces gets the same pixels and the same fault.
    auto loose = decodeFile(suite / path, true);
    EXPECT_EQ(loose->why.text, r->why.text);
    EXPECT_EQ(loose->ok, r->ok);
    if (r->sink.Begun && (r->ok || r->why.fault == fault_t::truncated_e)) {
      EXPECT_EQ(loose->sink.Pixels, r->sink.Pixels);
    }
    if (cat == "b") {
      // Refused, or read as far as is safe; a refusal has words.
      if (!r->ok) {
        EXPECT_FALSE(r->why.text.empty());
      }
      continue;
    }
    if (const auto it = refusedQ.find(path); it != refusedQ.end()) {
      EXPECT_FALSE(r->dec);
      EXPECT_EQ(r->why.fault, it->second) << r->why.text;
      EXPECT_FALSE(r->why.text.empty());
      continue;
    }
    ASSERT_TRUE(r->dec) << r->why.text;
    EXPECT_TRUE(r->ok) << r->why.text;
    if (refs.empty() || wideChannels.count(path) || withProfile.count(path) || rleSkips.count(path))
      continue;
    EXPECT_TRUE(refs.count(bmptest::sha256(r->sink.rgb()))) << "pixels differ from the suite's";
  }
}

// The suite truncates wide channels where the rounding rule holds: every channel stays within
// one step of the 8-bit picture, and an 18-bit channel gives it exactly.
TEST(BmpSuite, WideChannelsAreRounded) {
  if (!fs::exists(suite / "manifest.tsv"))
    GTEST_SKIP() << "the bitmap test suite is not at " << suite;
  auto plain = decodeFile(suite / "g/rgb24.bmp");
  ASSERT_TRUE(plain->ok) << plain->why.text;
  for (const std::string& path : wideChannels) {
    SCOPED_TRACE(path);
    auto wide = decodeFile(suite / path);
    ASSERT_TRUE(wide->ok) << wide->why.text;
    ASSERT_EQ(wide->sink.Pixels.size(), plain->sink.Pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < plain->sink.Pixels.size(); ++i)
      for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>(wide->sink.Pixels[i] >> shift & 255);
        const int b = static_cast<int>(plain->sink.Pixels[i] >> shift & 255);
        worst = std::max(worst, std::abs(a - b));
        if (path == "q/rgb32-7187.bmp" && shift == 8) {
          EXPECT_EQ(a, b) << "pixel " << i;
        }
      }
    EXPECT_LE(worst, 1);
  }
}

// Profiles are not applied: the file that swaps red and green in its pixels (and back in its
// profile) shows them swapped.
TEST(BmpSuite, ProfilesAreNotApplied) {
  if (!fs::exists(suite / "manifest.tsv"))
    GTEST_SKIP() << "the bitmap test suite is not at " << suite;
  auto plain = decodeFile(suite / "g/rgb24.bmp");
  auto swapped = decodeFile(suite / "q/rgb24prof2.bmp");
  ASSERT_TRUE(plain->ok && swapped->ok) << swapped->why.text;
  ASSERT_EQ(plain->sink.Pixels.size(), swapped->sink.Pixels.size());
  for (std::size_t i = 0; i < plain->sink.Pixels.size(); ++i) {
    const std::uint32_t v = plain->sink.Pixels[i];
    ASSERT_EQ(swapped->sink.Pixels[i], (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | (v & 0xFF));
  }
}

// RLE pixels the stream skips are white here, where the suite shows them black. With white
// taken out of the palette (blue one step less), white pixels are exactly the skipped ones.
TEST(BmpSuite, RleSkipsAreWhiteAndTheRestExact) {
  if (!fs::exists(suite / "manifest.tsv"))
    GTEST_SKIP() << "the bitmap test suite is not at " << suite;
  std::map<std::string, std::string> refs;
  for (const manifestRow_t& m : tsv::read(suite / "manifest.tsv"))
    refs[m.at("path")] = m.at("suite_ref_sha256");
  for (const std::string& path : rleSkips) {
    SCOPED_TRACE(path);
    std::ifstream in(suite / path, std::ios::binary);
    bytes_t f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(f.size(), 54u);
    const std::uint32_t offset = std::uint32_t{f[10]} | std::uint32_t{f[11]} << 8 |
                                 std::uint32_t{f[12]} << 16 | std::uint32_t{f[13]} << 24;
    ASSERT_LE(offset, f.size());
    for (std::size_t i = 54; i + 3 < offset; i += 4) {
      ASSERT_FALSE(f[i] == 0xFE && f[i + 1] == 0xFF && f[i + 2] == 0xFF);
      if (f[i] == 0xFF && f[i + 1] == 0xFF && f[i + 2] == 0xFF) f[i] = 0xFE;
    }
    auto r = decodeBytes(f);
    ASSERT_TRUE(r->ok) << r->why.text;
    EXPECT_EQ(r->dec->header().format, pixfmt_t::bgr24_e);
    for (std::uint32_t& v : r->sink.Pixels) v = v == 0xFFFFFF ? 0 : v == 0xFFFFFE ? 0xFFFFFF : v;
    EXPECT_TRUE(splitRefs(refs[path]).count(bmptest::sha256(r->sink.rgb())));
  }
}

// ---------------------------------------------------------------------------------------------
// Cut-off files, failing reads, blocks

// Bytes in memory that fail with EIO once a read reaches byte failAt; counts the reads.
class failingSource_t final : public decode::source_t {
 public:
  failingSource_t(bytes_t data, std::size_t failAt) : Data(std::move(data)), FailAt(failAt) {
    Size = Data.size();
  }
  std::size_t read(void* buf, std::size_t n) override {
    ++Reads;
    if (failed()) return 0;
    const std::size_t k = Pos < Data.size() ? std::min(n, Data.size() - Pos) : 0;
    if (Pos + k > FailAt) {
      Problem = decode::systemProblem(fault_t::readFailed_e, EIO);
      return 0;
    }
    if (k) std::memcpy(buf, Data.data() + Pos, k);
    Pos += k;
    return k;
  }
  void seek(std::uint64_t pos) override { Pos = static_cast<std::size_t>(pos); }
  std::uint64_t tell() const override { return Pos; }
  std::size_t* reads() { return &Reads; }

 private:
  bytes_t Data;
  std::size_t FailAt;
  std::size_t Pos = 0;
  std::size_t Reads = 0;
};

struct cutCase_t {
  const char* name;
  bmpShape_t shape;
  std::uint32_t rowsInFile;
  std::vector<std::uint32_t> top;  // 0xRRGGBB, top row first
};

bmpShape_t cut(bmpShape_t s, std::size_t pixelBytes) {
  s.cut = bmpfix::build(s).size() - s.pixels.size() + pixelBytes;
  return s;
}

const std::vector<cutCase_t> cutCases = {
    // One whole bottom row and half of the next: the rest is black.
    {"rgb24_bottom_up",
     cut(shape(40, 1, 3, 24, rows(24, {{0x112233}, {0x445566}, {0x778899}})), 6),
     1,
     {0, 0x005566, 0x112233}},
    // Top row first: the rows missing are the bottom ones; the palette's first black entry
    // (here one the file leaves out) fills them.
    {"pal8_top_down",
     cut(shape(40, 1, -3, 8, rows(8, {{1}, {2}, {3}}), 0, {}, pal4, 4), 4),
     1,
     {0x00FF00, 0, 0}},
    {"rgb16", cut(shape(40, 1, 2, 16, rows(16, {{0x7C00}, {0x001F}})), 4), 1, {0, 0xFF0000}},
    {"pixels_beyond_the_end",
     [] {
       bmpShape_t s = shape(40, 1, 2, 24, {});
       s.offset = 200;
       return s;
     }(),
     0,
     {0, 0}},
    // The stream ends within the top row: what it set stays, the rest is white.
    {"rle8_runs_out",
     cut(shape(40, 2, 2, 8, {2, 1, 0, 0, 1, 3, 0, 1}, 1, {}, pal4, 4), 6),
     1,
     {0xC08040, 0xFFFFFF, 0x00FF00, 0x00FF00}},
};

void PrintTo(const cutCase_t& c, std::ostream* os) {
  *os << c.name;
}

class cutTest : public ::testing::TestWithParam<cutCase_t> {};

TEST_P(cutTest, HandsEveryRowAndSaysWhatIsMissing) {
  const cutCase_t& c = GetParam();
  const bytes_t f = bmpfix::build(c.shape);
  decode::problem_t why;
  // Known from the file's size (or the stream) before the rows are read.
  auto opened = decode::openMemory(f.data(), f.size(), why, decode::limits_t{});
  ASSERT_TRUE(opened) << why.text;
  EXPECT_EQ(opened->rowsInFile(), c.rowsInFile);
  auto r = decodeBytes(f);
  ASSERT_TRUE(r->dec) << r->why.text;
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->why.fault, fault_t::truncated_e);
  const std::uint32_t all = r->dec->header().height;
  EXPECT_EQ(r->why.text, "the file is incomplete: it lacks " + std::to_string(all - c.rowsInFile) +
                             " of its " + std::to_string(all) + " rows");
  EXPECT_EQ(r->dec->rowsInFile(), c.rowsInFile);
  EXPECT_EQ(r->sink.Pixels, c.top);
  auto loose = decodeBytes(f, true);
  EXPECT_EQ(loose->why.text, r->why.text);
  EXPECT_EQ(loose->sink.Pixels, c.top);
}

INSTANTIATE_TEST_SUITE_P(Bmp, cutTest, ::testing::ValuesIn(cutCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct failCase_t {
  const char* name;
  bmpShape_t shape;
  std::size_t failAt;
  bool atOpen;  // the header (or the RLE prescan) already fails
};

bytes_t zeroDeltas() {
  bytes_t rle;
  for (int i = 0; i < 100; ++i) rle.insert(rle.end(), {0, 2, 0, 0});
  rle.insert(rle.end(), {0, 1});
  return rle;
}

// The header is read in one go of up to 154 bytes: failures later lie beyond it.
const std::vector<failCase_t> failCases = {
    {"header", shape(40, 2, 2, 24, bytes_t(16)), 20, true},
    {"rgb24_rows", shape(40, 8, 8, 24, bytes_t(256)), 200, false},
    {"pal8_rows", shape(40, 16, 16, 8, bytes_t(256), 0, {}, pal4, 4), 250, false},
    {"rgb32_rows", shape(40, 8, 8, 32, bytes_t(256)), 250, false},
    {"alpha_scan", shape(56, 8, 8, 32, bytes_t(256), 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}), 250,
     false},
    {"rle_stream", shape(40, 2, 2, 8, zeroDeltas(), 1, {}, pal4, 4), 300, true},
};

void PrintTo(const failCase_t& c, std::ostream* os) {
  *os << c.name;
}

class failTest : public ::testing::TestWithParam<failCase_t> {};

TEST_P(failTest, AFailingReadIsItsOwnFault) {
  const failCase_t& c = GetParam();
  decode::problem_t why;
  auto dec = decode::openBmp(std::make_unique<failingSource_t>(bmpfix::build(c.shape), c.failAt),
                             decode::limits_t{}, why);
  if (c.atOpen) {
    ASSERT_FALSE(dec);
  } else {
    ASSERT_TRUE(dec) << why.text;
    keepSink_t sink;
    EXPECT_FALSE(dec->rows(sink));
    why = dec->problem();
  }
  EXPECT_EQ(why.fault, fault_t::readFailed_e) << why.text;
  EXPECT_EQ(why.err, EIO);
  EXPECT_EQ(why.text.find("incomplete"), std::string::npos) << why.text;
}

INSTANTIATE_TEST_SUITE_P(Bmp, failTest, ::testing::ValuesIn(failCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Takes rows as blocks and records how they came.
class blockSink_t final : public decode::rowSink_t {
 public:
  bool begin(const decode::header_t& h) override {
    Seen.assign(h.height, 0);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t*) override {
    ++Seen.at(y);
    ++Single;
    return true;
  }
  bool block(std::uint32_t y0, std::uint32_t n, const std::uint8_t* data, std::size_t stride,
             bool upward) override {
    Strides.insert(stride);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t y = upward ? y0 - k : y0 + k;
      ++Seen.at(y);
      First[y] = data[k * stride];
    }
    ++Blocks;
    return true;
  }
  std::vector<int> Seen;
  std::map<std::uint32_t, std::uint8_t> First;
  std::set<std::size_t> Strides;
  int Blocks = 0, Single = 0;
};

// A few MiB of rows come in reads of about a MiB, handed as blocks with the file's padded
// stride.
TEST(BmpBlocks, LargeRowsComeInBlocksStraightFromTheFile) {
  for (const std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{24}, std::uint16_t{32}}) {
    SCOPED_TRACE(bits);
    const std::uint32_t w = 1001, h = 3000;
    const std::size_t len = (std::size_t{w} * bits + 31) / 32 * 4;
    bytes_t px(len * h);
    for (std::uint32_t r = 0; r < h; ++r) px[r * len] = static_cast<std::uint8_t>(r);
    bmpShape_t s = shape(40, w, static_cast<std::int32_t>(h), bits, std::move(px), 0, {},
                         bits == 8 ? pal4 : decltype(pal4){}, bits == 8 ? 4 : 0);
    auto src = std::make_unique<failingSource_t>(bmpfix::build(s), SIZE_MAX);
    std::size_t* reads = src->reads();
    decode::problem_t why;
    auto dec = decode::openBmp(std::move(src), decode::limits_t{}, why);
    ASSERT_TRUE(dec) << why.text;
    const std::size_t atOpen = *reads;
    blockSink_t sink;
    ASSERT_TRUE(dec->rows(sink)) << dec->problem().text;
    EXPECT_EQ(sink.Single, 0);
    // Blocks of about a MiB each, never a read a row.
    const std::size_t perMiB = std::max<std::size_t>(1, (std::size_t{1} << 20) / len);
    const std::size_t blocks = (h + perMiB - 1) / perMiB;
    EXPECT_LE(sink.Blocks, static_cast<int>(blocks));
    EXPECT_LE(*reads - atOpen, blocks + 1);
    EXPECT_EQ(sink.Strides, (std::set<std::size_t>{bits == 32 ? std::size_t{3} * w : len}));
    EXPECT_TRUE(std::all_of(sink.Seen.begin(), sink.Seen.end(), [](int n) { return n == 1; }));
    // File row r is picture row h-1-r; its first byte (blue, for 24/32 bits) is r's.
    for (std::uint32_t r = 0; r < h; r += 499)
      EXPECT_EQ(sink.First[h - 1 - r], static_cast<std::uint8_t>(r)) << r;
  }
}

// Bytes that claim a larger size than they hold, as a file that shrinks once opened.
class shrunkSource_t final : public decode::source_t {
 public:
  shrunkSource_t(bytes_t data, std::uint64_t claimed) : Data(std::move(data)) { Size = claimed; }
  std::size_t read(void* buf, std::size_t n) override {
    const std::size_t k = Pos < Data.size() ? std::min(n, Data.size() - Pos) : 0;
    if (k) std::memcpy(buf, Data.data() + Pos, k);
    Pos += k;
    return k;
  }
  void seek(std::uint64_t pos) override { Pos = static_cast<std::size_t>(pos); }
  std::uint64_t tell() const override { return Pos; }

 private:
  bytes_t Data;
  std::size_t Pos = 0;
};

TEST(BmpCut, AFileThatShrinksCountsTheRowsReallyRead) {
  for (const std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{24}, std::uint16_t{32}}) {
    SCOPED_TRACE(bits);
    bmpShape_t s = shape(40, 4, 10, bits, bytes_t(std::size_t{4} * bits / 8 * 10, 7), 0, {},
                         bits == 8 ? pal4 : decltype(pal4){}, bits == 8 ? 4 : 0);
    bytes_t f = bmpfix::build(s);
    const std::uint64_t full = f.size();
    f.resize(f.size() - std::size_t{4} * bits / 8 * 6);  // 4 of the 10 rows stay
    decode::problem_t why;
    auto dec = decode::openBmp(std::make_unique<shrunkSource_t>(f, full), decode::limits_t{}, why);
    ASSERT_TRUE(dec) << why.text;
    EXPECT_EQ(dec->rowsInFile(), 10u);  // what the size said when opened
    keepSink_t sink;
    EXPECT_FALSE(dec->rows(sink));
    EXPECT_EQ(dec->problem().fault, fault_t::truncated_e);
    EXPECT_EQ(dec->problem().text, "the file is incomplete: it lacks 6 of its 10 rows");
    EXPECT_EQ(dec->rowsInFile(), 4u);
    EXPECT_TRUE(sink.allSeen());
  }
}

// The palette's read: the first read from `from` on gives half of what it asks (as a read
// cut short by a signal); the decoder reads on. A file that shrank within its palette lacks
// it and every row.
class halfReadSource_t final : public decode::source_t {
 public:
  halfReadSource_t(bytes_t data, std::size_t from) : Data(std::move(data)), From(from) {
    Size = Data.size();
  }
  std::size_t read(void* buf, std::size_t n) override {
    if (Pos >= From && !Halved && n > 1) {
      Halved = true;
      n /= 2;
    }
    const std::size_t k = Pos < Data.size() ? std::min(n, Data.size() - Pos) : 0;
    if (k) std::memcpy(buf, Data.data() + Pos, k);
    Pos += k;
    return k;
  }
  void seek(std::uint64_t pos) override { Pos = static_cast<std::size_t>(pos); }
  std::uint64_t tell() const override { return Pos; }

 private:
  bytes_t Data;
  std::size_t From, Pos = 0;
  bool Halved = false;
};

TEST(BmpPalette, AShortReadIsReadOnAndAnEndWithinItIsTruncated) {
  std::vector<std::array<std::uint8_t, 3>> pal(256);
  for (std::size_t i = 0; i < pal.size(); ++i)
    pal[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7};
  const bytes_t f = bmpfix::build(shape(40, 4, 1, 8, {0, 1, 254, 255}, 0, {}, pal));
  {
    decode::problem_t why;
    auto dec = decode::openBmp(std::make_unique<halfReadSource_t>(f, 54), decode::limits_t{}, why);
    ASSERT_TRUE(dec) << why.text;
    keepSink_t sink;
    EXPECT_TRUE(dec->rows(sink));
    EXPECT_EQ(sink.Pixels, (std::vector<std::uint32_t>{0x07FF00, 0x07FE01, 0x0701FE, 0x0700FF}));
  }
  for (std::size_t keep : {54u, 55u, 54u + 4 * 100}) {
    SCOPED_TRACE(keep);
    decode::problem_t why;
    auto dec = decode::openBmp(
        std::make_unique<shrunkSource_t>(
            bytes_t(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(keep)), f.size()),
        decode::limits_t{}, why);
    EXPECT_FALSE(dec);
    EXPECT_EQ(why.fault, fault_t::truncated_e);
    EXPECT_EQ(why.text, "the file is incomplete: it ends within its palette");
  }
}

// Bytes shared by every reader made from it (another()), as a file opened again: the first
// `visible` of them can be read (fewer than the size claimed, as a file that shrank), and
// reading at or beyond failAt fails with EIO.
class sharedSource_t final : public decode::source_t {
 public:
  struct shared_t {
    bytes_t data;
    std::size_t visible, failAt;
    std::atomic<int> copies{0};
  };
  explicit sharedSource_t(std::shared_ptr<shared_t> b) : B(std::move(b)) { Size = B->data.size(); }
  std::size_t read(void* buf, std::size_t n) override {
    if (failed()) return 0;
    std::size_t k = Pos < B->visible ? std::min(n, B->visible - Pos) : 0;
    if (Pos + n > B->failAt) {
      k = B->failAt > Pos ? std::min(k, B->failAt - Pos) : 0;
      Problem = decode::systemProblem(decode::fault_t::readFailed_e, EIO);
    }
    if (k) std::memcpy(buf, B->data.data() + Pos, k);
    Pos += k;
    return k;
  }
  void seek(std::uint64_t pos) override { Pos = static_cast<std::size_t>(pos); }
  std::uint64_t tell() const override { return Pos; }
  std::unique_ptr<decode::source_t> another() const override {
    ++B->copies;
    return std::make_unique<sharedSource_t>(B);
  }

 private:
  std::shared_ptr<shared_t> B;
  std::size_t Pos = 0;
};

// Stops the reading after `rows` rows.
class stopSink_t final : public decode::rowSink_t {
 public:
  explicit stopSink_t(std::uint32_t rows) : Left(rows) {}
  bool begin(const decode::header_t&) override { return true; }
  bool row(std::uint32_t, const std::uint8_t*) override { return Left-- > 1; }

 private:
  std::uint32_t Left;
};

// Takes 24-bit rows from several threads at once, in any order, as 0xRRGGBB, top first.
class laneSink_t final : public decode::rowSink_t {
 public:
  // Stops the reading once stopAfter rows came (0: never).
  explicit laneSink_t(bool wantsMissing, std::uint32_t stopAfter = 0)
      : WantsMissing(wantsMissing), StopAfter(stopAfter) {}
  bool begin(const decode::header_t& h) override {
    H = h;
    Pixels.assign(std::size_t{h.width} * h.height, 0xDEADBEEF);
    Handed = std::make_unique<std::atomic<int>[]>(h.height);
    return true;
  }
  unsigned lanes() const override { return 4; }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    return blockOn(0, y, 1, p, 0, false);
  }
  bool blockOn(unsigned lane, std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
               std::size_t stride, bool upward) override {
    if (lane >= lanes()) return false;
    LanesUsed[lane] = true;
    // On a loaded machine one lane could take every block before another thread runs: the
    // first blocks wait a little (200 ms at most in all) for a second lane to take one.
    while (lanesUsed() < 2 && Waits < 200) {
      ++Waits;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (StopAfter != 0 && (Total += n) >= StopAfter) return false;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t y = upward ? y0 - k : y0 + k;
      if (y >= H.height) return false;
      ++Handed[y];
      const std::uint8_t* p = data + k * stride;
      for (std::uint32_t x = 0; x < H.width; ++x, p += 3)
        Pixels[std::size_t{y} * H.width + x] =
            std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
    return true;
  }
  bool wantsMissingRows(std::uint32_t) override { return WantsMissing; }
  bool eachRowOnce() const {
    for (std::uint32_t y = 0; y < H.height; ++y)
      if (Handed[y] != 1) return false;
    return true;
  }
  int lanesUsed() const {
    int used = 0;
    for (const std::atomic<bool>& u : LanesUsed) used += u ? 1 : 0;
    return used;
  }
  std::vector<std::uint32_t> Pixels;

 private:
  bool WantsMissing;
  std::uint32_t StopAfter;
  std::atomic<std::uint32_t> Total{0};
  decode::header_t H;
  std::unique_ptr<std::atomic<int>[]> Handed;
  std::atomic<bool> LanesUsed[4] = {};
  std::atomic<int> Waits{0};
};

// A picture large enough to be read on other threads (in order for a sink that takes rows in
// order, in lanes for one that takes them in any order): the same rows, and the same faults
// as when read alone.
TEST(BmpReadAhead, LargePicturesGiveTheSameRowsAndFaults) {
  const std::uint32_t w = 1001, h = 3000;  // 9 MB of rows
  const std::size_t len = (std::size_t{w} * 24 + 31) / 32 * 4;
  bytes_t px(len * h);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / len);
  const bytes_t file = bmpfix::build(shape(40, w, static_cast<std::int32_t>(h), 24, px));
  const std::size_t offset = file.size() - px.size();
  // Picture row y is file row h-1-y; 0xRRGGBB of its pixel x.
  const auto expected = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &px[std::size_t{h - 1 - y} * len + 3 * x];
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  };
  struct case_t {
    const char* name;
    std::size_t visible, failAt;
    std::uint32_t stopAfter;  // rows the sink takes before it stops; 0: all
    fault_t fault;
    std::uint32_t rowsInFile;
  };
  const std::size_t all = file.size();
  const std::vector<case_t> cases = {
      {"whole", all, SIZE_MAX, 0, fault_t::none_e, h},
      {"shrinks in the sixth block", offset + len * 2100 + 5, SIZE_MAX, 0, fault_t::truncated_e,
       2100},
      {"fails in the fourth block", all, offset + len * 1500, 0, fault_t::readFailed_e, 0},
      {"sink stops", all, SIZE_MAX, 1200, fault_t::cancelled_e, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<sharedSource_t::shared_t>();
    shared->data = file;
    shared->visible = c.visible;
    shared->failAt = c.failAt;
    decode::problem_t why;
    auto dec = decode::openBmp(std::make_unique<sharedSource_t>(shared), decode::limits_t{}, why);
    ASSERT_TRUE(dec) << why.text;
    if (c.stopAfter) {
      stopSink_t sink(c.stopAfter);
      EXPECT_FALSE(dec->rows(sink));
      EXPECT_EQ(dec->problem().fault, c.fault) << dec->problem().text;
      decode::problem_t again;
      dec = decode::openBmp(std::make_unique<sharedSource_t>(shared), decode::limits_t{}, again);
      laneSink_t lanes(true, c.stopAfter);
      EXPECT_FALSE(dec->rows(lanes));
      EXPECT_EQ(dec->problem().fault, c.fault) << dec->problem().text;
      continue;
    }
    enum { inOrder, lanes, lanesNoMissing };
    for (const int kind : {inOrder, lanes, lanesNoMissing}) {
      SCOPED_TRACE(kind == inOrder ? "in order"
                   : kind == lanes ? "lanes"
                                   : "lanes, no rows lacking");
      decode::problem_t again;
      dec = decode::openBmp(std::make_unique<sharedSource_t>(shared), decode::limits_t{}, again);
      ASSERT_TRUE(dec) << again.text;
      shared->copies = 0;
      keepSink_t ordered;
      laneSink_t any(kind == lanes);
      const bool ok = kind == inOrder ? dec->rows(ordered) : dec->rows(any);
      const bool stopsAtTheEnd = kind == lanesNoMissing && c.fault == fault_t::truncated_e;
      EXPECT_EQ(ok, c.fault == fault_t::none_e);
      EXPECT_EQ(dec->problem().fault, c.fault) << dec->problem().text;
      if (pool::cpus() > 1) {
        EXPECT_GT(shared->copies, 0);
        if (kind != inOrder && c.fault == fault_t::none_e) {
          EXPECT_GT(any.lanesUsed(), 1);
        }
      }
      if (c.fault == fault_t::readFailed_e) {
        EXPECT_EQ(dec->problem().err, EIO);
        continue;
      }
      EXPECT_EQ(dec->rowsInFile(), c.rowsInFile);
      if (!stopsAtTheEnd) {
        ASSERT_TRUE(kind == inOrder ? ordered.allSeen() : any.eachRowOnce());
      }
      const std::vector<std::uint32_t>& got = kind == inOrder ? ordered.Pixels : any.Pixels;
      // Rows the file holds are its own; the rest of a cut row and the rows it lacks are
      // black, or not handed when the sink does not want them.
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t fileRow = h - 1 - y;
        for (std::uint32_t x = 0; x < w; x += 97) {
          const bool held = offset + fileRow * len + 3 * x + 3 <= c.visible;
          const bool wholeRow = offset + (fileRow + 1) * len <= c.visible;
          if (stopsAtTheEnd && !wholeRow) continue;
          ASSERT_EQ(got[std::size_t{y} * w + x], held ? expected(x, y) : 0u)
              << "x " << x << " y " << y;
        }
      }
    }
  }
}

// Readers and lanes take idle cores of the pool only: with every core held (by the other
// pictures of a batch) a large picture is read on the caller alone, its rows the same.
TEST(BmpReadAhead, WithEveryCoreHeldTheCallerReadsAlone) {
  const std::uint32_t w = 1001, h = 3000;  // 9 MB of rows
  const std::size_t len = (std::size_t{w} * 24 + 31) / 32 * 4;
  bytes_t px(len * h);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 5 + i / len);
  auto shared = std::make_shared<sharedSource_t::shared_t>();
  shared->data = bmpfix::build(shape(40, w, static_cast<std::int32_t>(h), 24, px));
  shared->visible = shared->data.size();
  shared->failAt = SIZE_MAX;
  std::vector<std::uint32_t> ordered, any;
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "every core held" : "cores idle");
    const pool::share_t elsewhere = held ? pool::claim(pool::cpus()) : pool::share_t();
    for (const bool inOrder : {true, false}) {
      decode::problem_t why;
      auto dec = decode::openBmp(std::make_unique<sharedSource_t>(shared), decode::limits_t{}, why);
      ASSERT_TRUE(dec) << why.text;
      shared->copies = 0;
      keepSink_t keep;
      laneSink_t lanes(true);
      ASSERT_TRUE(inOrder ? dec->rows(keep) : dec->rows(lanes)) << dec->problem().text;
      if (held) {
        EXPECT_EQ(shared->copies, 0);
        EXPECT_TRUE(inOrder ? keep.Pixels == ordered : lanes.Pixels == any);
        if (!inOrder) {
          EXPECT_EQ(lanes.lanesUsed(), 1);
        }
      } else {
        (inOrder ? ordered : any) = inOrder ? keep.Pixels : lanes.Pixels;
      }
    }
  }
  EXPECT_FALSE(ordered.empty());
}
