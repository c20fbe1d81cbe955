// Tiny files of every format claiming huge sides: the tool refuses them or reports them
// incomplete without allocating in proportion to what they claim.
#include <gif_lib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"
#include "toolrun.h"

using ::testing::HasSubstr;

namespace {

using bytes_t = fixtures::bytes_t;

void add(bytes_t& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}
void le16(bytes_t& b, std::uint32_t v) {
  add(b, {int(v & 0xFF), int(v >> 8 & 0xFF)});
}
void le32(bytes_t& b, std::uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
void be16(bytes_t& b, std::uint32_t v) {
  add(b, {int(v >> 8 & 0xFF), int(v & 0xFF)});
}
void be32(bytes_t& b, std::uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// A PNG header of w x h 8-bit grey, then the start of its data, cut off.
bytes_t pngClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b;
  add(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  be32(b, 13);
  const std::size_t at = b.size();
  add(b, {'I', 'H', 'D', 'R'});
  be32(b, w);
  be32(b, h);
  add(b, {8, 0, 0, 0, 0});
  be32(b, crc32(b.data() + at, b.size() - at));
  be32(b, 64);
  add(b, {'I', 'D', 'A', 'T', 0x78, 0x01, 0x00, 0x00});
  return b;
}

// A GIF whose one frame covers a w x h screen, its data ending at once.
bytes_t gifClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b;
  add(b, {'G', 'I', 'F', '8', '9', 'a'});
  le16(b, w);
  le16(b, h);
  add(b, {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x2C});
  le16(b, 0);
  le16(b, 0);
  le16(b, w);
  le16(b, h);
  add(b, {0, 2, 2, 0x4C, 0x01});
  return b;
}

// A baseline grey JPEG of w x h whose blocks take two bits each, with a few bytes of them.
bytes_t jpegClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b;
  add(b, {0xFF, 0xD8, 0xFF, 0xDB, 0, 0x43, 0});
  for (int k = 0; k < 64; ++k) add(b, {1});
  add(b, {0xFF, 0xC0, 0, 0x0B, 8});
  be16(b, h);
  be16(b, w);
  add(b, {1, 1, 0x11, 0});
  for (int table : {0x00, 0x10}) {  // one code of one bit: DC category 0, AC end of block
    add(b, {0xFF, 0xC4, 0, 0x14, table, 1});
    for (int k = 1; k < 16; ++k) add(b, {0});
    add(b, {0});
  }
  add(b, {0xFF, 0xDA, 0, 0x08, 1, 1, 0x00, 0, 0x3F, 0});
  for (int k = 0; k < 16; ++k) add(b, {0});
  return b;
}

// Writes a raw PBM of one row of w pixels, all of it in the file: stripes of four columns.
// Written a block at a time: the test holds none of it, so that the tool it starts does not
// begin with the test's pages counted as its own.
void writePbmRow(const std::string& path, std::uint32_t w) {
  std::ofstream f(path, std::ios::binary);
  f << "P4\n" << w << " 1\n";
  const std::string block(std::size_t{1} << 20, '\x0F');
  for (std::uint64_t left = (std::uint64_t{w} + 7) / 8; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// A plain PBM whose one row of 101010101 pixels holds 20 of them.
bytes_t plainPbmClaim() {
  const std::string s = "P1\n101010101 1\n01010101010101010101";
  return bytes_t(s.begin(), s.end());
}

// A TIFF of w x h 8-bit grey in one strip that lies beyond the file's end.
bytes_t tiffClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b;
  add(b, {'I', 'I', 42, 0});
  le32(b, 8);
  const std::vector<std::array<std::uint32_t, 3>> tags = {
      {256, 4, w}, {257, 4, h},           {258, 3, 8}, {259, 3, 1},
      {262, 3, 1}, {273, 4, 4000000000u}, {278, 4, h}, {279, 4, w * h}};
  le16(b, static_cast<std::uint32_t>(tags.size()));
  for (const auto& [tag, type, value] : tags) {
    le16(b, tag);
    le16(b, type);
    le32(b, 1);
    le32(b, value);
  }
  le32(b, 0);
  return b;
}

// A run-length bitmap of (2^31 - 1) x 2 at `bits` (8 or 4) per pixel, a few hundred bytes: the
// bottom row dark runs then an end of line, the top row a delta, a run and the end.
bytes_t rleWide(std::uint16_t bits) {
  bmpfix::bmpShape_t s;
  s.width = 0x7FFFFFFF;
  s.height = 2;
  s.bits = bits;
  s.compression = bits == 8 ? 1 : 2;
  for (int i = 0; i < (1 << bits); ++i) {
    const auto v = static_cast<std::uint8_t>(i * 255 / ((1 << bits) - 1));
    s.palette.push_back({v, v, v});
  }
  for (int k = 0; k < 3; ++k) add(s.pixels, {255, 0x01});
  add(s.pixels, {0, 0, 0, 2, 200, 0, 10, 0x02, 0, 1});
  return bmpfix::build(s);
}

// A run-length bitmap of `width` (2^31 - 1 unless told) x `rows`, under 1 KB: each row three
// runs of 255 black pixels from its first column, the rest white.
bytes_t rleBlackStart(std::int32_t rows, std::int32_t width = 0x7FFFFFFF) {
  bmpfix::bmpShape_t s;
  s.width = width;
  s.height = rows;
  s.bits = 8;
  s.compression = 1;
  s.colorsUsed = 2;
  s.palette = {{255, 255, 255}, {0, 0, 0}};
  for (std::int32_t r = 0; r < rows; ++r) add(s.pixels, {255, 1, 255, 1, 255, 1, 0, 0});
  add(s.pixels, {0, 1});
  return bmpfix::build(s);
}

// The dcm columns of that bitmap of one row, as --csv writes them: the mass is where the
// black is, its centre the middle of columns 0 to 764.
std::string dcmOfBlackStart() {
  const double rh = std::nearbyint(764.0 / 2) + 1, x = 0.5 - rh / 0x7FFFFFFF, y = 0.5 - 1.0;
  char buf[96];
  std::snprintf(buf, sizeof buf, ",%.17g,%.17g,%.17g", 200 * std::sqrt(x * x + y * y), x, y);
  return buf;
}

int appendGif(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<bytes_t*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// An interlaced GIF of side x side, white with a dark column every seventh: a few hundred KB
// for a frame of side^2 bytes.
bytes_t gifInterlaced(int side) {
  bytes_t out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, appendGif, &err);
  if (g == nullptr) return out;
  GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(g, side, side, 1, 0, map);
  EGifPutImageDesc(g, 0, 0, side, side, true, nullptr);
  std::vector<GifPixelType> line(static_cast<std::size_t>(side), 1);
  for (std::size_t x = 0; x < line.size(); x += 7) line[x] = 0;
  for (int y = 0; y < side; ++y) EGifPutLine(g, line.data(), side);
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// A lossy WebP's header claiming w x h, its data cut off after a few bytes.
bytes_t webpClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b = {'R', 'I', 'F', 'F'};
  le32(b, 5000000);
  add(b, {'W', 'E', 'B', 'P', 'V', 'P', '8', ' '});
  le32(b, 4999988);
  const std::uint32_t tag = 1u << 4 | 1000u << 5;  // a key frame, shown
  add(b, {int(tag & 0xFF), int(tag >> 8 & 0xFF), int(tag >> 16), 0x9d, 0x01, 0x2a});
  le16(b, w);
  le16(b, h);
  b.resize(b.size() + 40, 0);
  return b;
}

// A deflate TIFF of w x h grey in one strip, holding a few of its rows.
bytes_t tiffDeflateClaim(std::uint32_t w, std::uint32_t h) {
  // A deflate strip can hold its rows only if it is at least a 1032nd of them: padded so that
  // the claim is one the file could hold.
  bytes_t data = {0x78, 0x9c, 0x63, 0x60, 0x18, 0x05, 0x00, 0x00, 0x00, 0x00};
  data.resize(std::max<std::size_t>(data.size(), std::size_t{w} * h / 1032 + 16));
  bytes_t b;
  add(b, {'I', 'I', 42, 0});
  le32(b, 8);
  const std::uint32_t at = 8 + 2 + 8 * 12 + 4;
  const std::vector<std::array<std::uint32_t, 3>> tags = {
      {256, 4, w}, {257, 4, h},  {258, 3, 8}, {259, 3, 8},
      {262, 3, 1}, {273, 4, at}, {278, 4, h}, {279, 4, std::uint32_t(data.size())}};
  le16(b, static_cast<std::uint32_t>(tags.size()));
  for (const auto& [tag, type, value] : tags) {
    le16(b, tag);
    le16(b, type);
    le32(b, 1);
    le32(b, value);
  }
  le32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

// Pictures beyond the budget: where their rows come in runs or out of order they are measured
// within it, under an address space smaller than a row or a frame of theirs; where they need
// more than the process may use at all they are refused at once, saying what they need and
// what there is.
TEST(ClaimFaults, PicturesBeyondTheBudgetAreMeasuredWithinItOrRefused) {
  if (underAsan) GTEST_SKIP() << "the address sanitizer needs more address space than this";
  scratch::dir_t dir;
  struct case_t {
    const char* name;
    bytes_t bytes;
    std::vector<std::string> args;
    rlim_t limitMb;
    const char* reason;          // null: measured
    const char* page = nullptr;  // words of the report's page
    std::string record = {};     // words of the CSV record
    // Writes the picture instead of `bytes`, for one too large to hold.
    std::function<void(const std::string&)> write = nullptr;
  };
  const bytes_t gif = gifInterlaced(8000);  // a frame of 61 MiB
  const std::vector<case_t> cases = {
      {"bmp rle8 (2^31 - 1) x 2", rleWide(8), {}, 60, nullptr},
      {"bmp rle4 (2^31 - 1) x 2", rleWide(4), {}, 60, nullptr},
      {"bmp rle8 (2^31 - 1) x 2 with a report, its thumbnail summed from the runs",
       rleWide(8),
       {"--report", dir / "rep-rle"},
       60,
       nullptr,
       "<img src=\"thumbs/1.jpg\" width=\"256\" height=\"1\""},
      {"gif interlaced 8000 x 8000", gif, {}, 50, nullptr},
      {"gif interlaced 8000 x 8000 with a report", gif, {"--report", dir / "rep"}, 50, nullptr},
      {"gif interlaced 8000 x 8000 with a result picture",
       gif,
       {"-o", dir / "out.bmp"},
       50,
       "too_large"},
      {"webp claiming 16383 x 16383, cut short", webpClaim(16383, 16383), {}, 300, "too_large"},
      {"tiff deflate 40000 x 40000 in one strip",
       tiffDeflateClaim(40000, 40000),
       {},
       300,
       "too_large"},
      // 67 MB of one row: its pixels as colours would be 1.6 GB, but none of the row is held.
      {"pbm raw 536870000 x 1",
       {},
       {},
       60,
       nullptr,
       nullptr,
       {},
       [](const std::string& path) { writePbmRow(path, 536870000); }},
      // The field's measures take the runs as they come; only symmetry holds the picture, and
      // says so from the header.
      {"bmp rle8 (2^31 - 1) x 1 with dcm",
       rleBlackStart(1),
       {"--csv", "--measures", "dcm"},
       60,
       nullptr,
       nullptr,
       dcmOfBlackStart() + ",2147483647,1,BMP\n"},
      {"bmp rle8 (2^31 - 1) x 1 with every field measure",
       rleBlackStart(1),
       {"--csv", "--measures", "all"},
       60,
       nullptr,
       nullptr,
       dcmOfBlackStart() + ",,,,2147483647,1,BMP\n"},
      {"bmp rle8 (2^31 - 1) x 10 with the axes and homogeneity",
       rleBlackStart(10),
       {"--csv", "--measures", "axes,homogeneity"},
       60,
       nullptr},
      {"bmp rle8 (2^31 - 1) x 10 with symmetry, its grey picture too large",
       rleBlackStart(10),
       {"--csv", "--measures", "all"},
       60,
       "too_large",
       nullptr,
       ",too_large,,,,,,,2147483647,10,BMP\n"},
      // Cut, tapped for a thumbnail and teed to the figures and the measures: the runs still
      // come as runs to every one of them.
      {"bmp rle8 (2^31 - 1) x 1 with every field measure, a report and a crop",
       rleBlackStart(1),
       {"--report", dir / "rep-rle-all", "--measures", "all", "--crop", "0,0,50%,1"},
       60,
       nullptr,
       "<img src=\"thumbs/1.jpg\" width=\"256\" height=\"1\"",
       ",,,,1073741823,1,BMP\n"},
      // The thumbnail sums the runs as they come, holding nothing of the claimed width.
      {"bmp rle8 (2^31 - 1) x 1 with a report",
       rleBlackStart(1),
       {"--report", dir / "rep-rle-1"},
       200,
       nullptr,
       "<img src=\"thumbs/1.jpg\" width=\"256\" height=\"1\""},
      {"bmp rle8 2^26 x 10 with a report",
       rleBlackStart(10, 1 << 26),
       {"--report", dir / "rep-rle-10"},
       200,
       nullptr,
       "<img src=\"thumbs/1.jpg\" width=\"256\" height=\"1\""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "picture";
    if (c.write)
      c.write(path);
    else
      scratch::write(path, c.bytes);
    std::vector<std::string> args = {"--memory", "100M"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.empty()) args.push_back("--csv");
    args.push_back(path);
    const run_t r = runTool(dir, args, how_t().addressSpace(c.limitMb << 20));
    EXPECT_LT(r.peakKb, 40 * 1024) << r.err;
    if (c.reason == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const bool report = !c.args.empty() && c.args[0] == "--report";
      const std::string folder = report ? c.args[1] : std::string();
      const bytes_t csv = report ? scratch::read(folder + "/balance.csv") : bytes_t{};
      const std::string records = report ? std::string(csv.begin(), csv.end()) : r.out;
      EXPECT_THAT(records, HasSubstr(path + ",measured,"));
      if (!c.record.empty()) {
        EXPECT_THAT(records, HasSubstr(c.record));
      }
      if (c.page != nullptr) {
        const bytes_t page = scratch::read(folder + "/index.html");
        EXPECT_THAT(std::string(page.begin(), page.end()), HasSubstr(c.page));
      }
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Refused after its header was read: the record has its size and format.
    if (!c.record.empty()) {
      EXPECT_THAT(r.out, HasSubstr(c.record));
    }
    EXPECT_THAT(r.err, HasSubstr("the picture is too large for this machine's memory: measuring "
                                 "it needs "));
    EXPECT_THAT(r.err, HasSubstr(" MB, and the process may use "));
  }
}

TEST(ClaimFaults, TinyFilesClaimingHugeSidesAllocateNothingOfTheClaim) {
  struct case_t {
    const char* name;
    bytes_t bytes;
    const char* reason;
  };
  const std::vector<case_t> cases = {
      {"bmp 24-bit row of 2^31 - 1 pixels",
       fixtures::build({.width = 0x7FFFFFFF, .height = 1, .storedRows = 0}), "truncated"},
      {"bmp 8-bit 65535 x 65535",
       fixtures::build({.width = 65535, .height = 65535, .bits = 8, .storedRows = 0}), "truncated"},
      {"bmp 32-bit 2^30 x 4",
       fixtures::build({.width = 1u << 30, .height = 4, .bits = 32, .storedRows = 0}), "truncated"},
      {"png 2^24 x 2^31 - 1", pngClaim(1u << 24, 0x7FFFFFFF), "truncated"},
      {"gif 65535 x 65535", gifClaim(65535, 65535), "damaged"},
      {"jpeg 65500 x 65500", jpegClaim(65500, 65500), "truncated"},
      {"tiff 60000 x 60000", tiffClaim(60000, 60000), "truncated"},
      {"plain pbm 101010101 x 1, cut in its row", plainPbmClaim(), "truncated"},
  };
  scratch::dir_t dir;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "claim";
    scratch::write(path, c.bytes);
    const run_t r = runTool(dir, {"--csv", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(path + ",error,"));
    EXPECT_THAT(r.out, HasSubstr(std::string(",") + c.reason + ","));
    // The claims are gigabytes to petabytes; a few rows of them at most are made.
    EXPECT_LT(r.peakKb, (underAsan ? 400 : 160) * 1024) << r.out << r.err;
  }
}

// The field's measures hold a row of a picture's width only when it has rows.
TEST(ClaimFaults, TheFieldsMeasuresOfAWideClaimWithoutRowsHoldNothing) {
  scratch::dir_t dir;
  const std::string path = dir / "claim";
  scratch::write(path,
                 fixtures::build({.width = 1u << 30, .height = 0, .bits = 8, .storedRows = 0}));
  const run_t r = runTool(dir, {"--csv", "--measures", "all", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(path + ",undefined,"));
  EXPECT_LT(r.peakKb, (underAsan ? 400 : 160) * 1024) << r.out << r.err;
}
