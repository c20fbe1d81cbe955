// Files whose cost lies in what they claim rather than what they hold: progressive JPEGs whose
// scans go over the picture again and again, TIFF strips and tiles larger than the file,
// JPEG 2000 layouts whose tiles and precincts cost more than the file holds. The
// tool refuses them at once, with the right reason, and holds nothing of the claim. And memory
// that runs out inside a format library is out of memory, never a damaged file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "scratch.h"
#include "toolrun.h"

using ::testing::HasSubstr;

namespace {

using bytes_t = fixtures::bytes_t;

// A progressive JPEG of side x side, grey or YCbCr 4:2:0 (or luma sampled lumaSampling times
// as finely as chroma both ways), written by libjpeg with `script` (libjpeg's own progression
// when it is empty).
bytes_t progressiveJpeg(std::uint32_t side, bool colour, const std::vector<jpeg_scan_info>& script,
                        int lumaSampling = 0) {
  jpeg_compress_struct ci{};
  jpeg_error_mgr err{};
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &out, &size);
  ci.image_width = side;
  ci.image_height = side;
  ci.input_components = colour ? 3 : 1;
  ci.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&ci);
  if (colour && lumaSampling > 0)
    ci.comp_info[0].h_samp_factor = ci.comp_info[0].v_samp_factor = lumaSampling;
  if (script.empty()) {
    jpeg_simple_progression(&ci);
  } else {
    ci.scan_info = script.data();
    ci.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&ci, TRUE);
  std::vector<JSAMPLE> row(std::size_t{side} * (colour ? 3 : 1));
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<JSAMPLE>(x * 7 + y * 3);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&ci, &p, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  bytes_t b(out, out + size);
  std::free(out);
  return b;
}

jpeg_scan_info scan(std::initializer_list<int> comps, int ss, int se, int ah, int al) {
  jpeg_scan_info s{};
  for (int c : comps) s.component_index[s.comps_in_scan++] = c;
  s.Ss = ss;
  s.Se = se;
  s.Ah = ah;
  s.Al = al;
  return s;
}

// Scans of component c, each coefficient on its own: a first scan at a coarse bit and its
// refinements, `extra` refinements in all, so 63 + extra scans (at most 10 refinements each).
void acScans(std::vector<jpeg_scan_info>& v, int c, int extra) {
  for (int k = 1; k < 64; ++k) {
    const int r = std::min(extra, 10);
    extra -= r;
    v.push_back(scan({c}, k, k, 0, r));
    for (int bit = r; bit > 0; --bit) v.push_back(scan({c}, k, k, bit, bit - 1));
  }
}

// Grey: a DC scan then the coefficients, `passes` scans each over the whole picture.
bytes_t greyPasses(int passes) {
  std::vector<jpeg_scan_info> v = {scan({0}, 0, 0, 0, 0)};
  acScans(v, 0, passes - 64);
  return progressiveJpeg(64, false, v);
}

// A scan bomb, small: a progressive JPEG whose one AC scan over the whole picture comes again
// and again, which libjpeg reads but will not write; the scan's bytes are copied after the
// written one.
bytes_t repeatedScan(int times) {
  bytes_t b = progressiveJpeg(64, false, {scan({0}, 0, 0, 0, 0), scan({0}, 1, 63, 0, 0)});
  std::size_t last = 0;
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) last = i;
  const bytes_t one(b.begin() + static_cast<std::ptrdiff_t>(last), b.end() - 2);
  b.resize(b.size() - 2);
  for (int k = 1; k < times; ++k) b.insert(b.end(), one.begin(), one.end());
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

// Colour: 300 scans of one chroma component, a sixth of the blocks: 50 passes.
bytes_t chromaScans() {
  std::vector<jpeg_scan_info> v = {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 63, 0, 0),
                                   scan({2}, 1, 63, 0, 0)};
  acScans(v, 1, 300 - 63);
  return progressiveJpeg(64, true, v);
}

// Colour whose chroma is an eighteenth of its blocks (luma sampled 4 x 4): 1003 scans, each
// of one component, 1001 of them of chroma, are about 57 passes.
bytes_t manyChromaScans() {
  std::vector<jpeg_scan_info> v = {scan({0}, 0, 0, 0, 0), scan({1}, 0, 0, 0, 0),
                                   scan({2}, 0, 0, 0, 0), scan({0}, 1, 63, 0, 0)};
  acScans(v, 1, 630);
  acScans(v, 2, 1001 - 693 - 63 - 2);
  return progressiveJpeg(64, true, v, 4);
}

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

// A TIFF whose one strip or tile holds 16 bytes within the file while its tags claim a buffer
// of gigabytes.
bytes_t tiffClaim(const std::vector<std::array<std::uint32_t, 3>>& claim, std::uint32_t compression,
                  bool tiled) {
  bytes_t b;
  add(b, {'I', 'I', 42, 0});
  le32(b, 8);
  std::vector<std::array<std::uint32_t, 3>> tags = claim;
  tags.push_back({259, 3, compression});
  tags.push_back({262, 3, 1});
  tags.push_back({tiled ? 324u : 273u, 4, 0});  // offset, set below
  tags.push_back({tiled ? 325u : 279u, 4, 16});
  std::sort(tags.begin(), tags.end());
  le16(b, static_cast<std::uint32_t>(tags.size()));
  const std::size_t dataAt = 8 + 2 + 12 * tags.size() + 4;
  for (const auto& [tag, type, value] : tags) {
    le16(b, tag);
    le16(b, type);
    le32(b, 1);
    if (type == 3) {
      le16(b, value);
      le16(b, 0);
    } else {
      le32(b, tag == 273 || tag == 324 ? static_cast<std::uint32_t>(dataAt) : value);
    }
  }
  le32(b, 0);
  b.resize(dataAt + 16, 0x40);
  return b;
}

// A JPEG 2000 codestream of side x side in tiles of tile x tile, three 8-bit components,
// `levels` decomposition levels, precincts of 1 x 1 at the lowest resolution and 2 x 2 above
// where `fine`, and `data` zero bytes in the first tile's one tile-part (none where 0).
bytes_t jp2Claim(std::uint32_t side, std::uint32_t tile, bool fine, std::uint32_t data,
                 std::uint8_t levels = 5) {
  bytes_t b;
  const auto be = [&](std::uint32_t v, int bytes) {
    for (int s = 8 * (bytes - 1); s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  add(b, {0xFF, 0x4F, 0xFF, 0x51, 0, 47, 0, 0});
  for (std::uint32_t v : {side, side, 0u, 0u, tile, tile, 0u, 0u}) be(v, 4);
  add(b, {0, 3, 7, 1, 1, 7, 1, 1, 7, 1, 1});
  add(b, {0xFF, 0x52, 0});
  be(fine ? 13u + levels : 12u, 1);
  add(b, {fine ? 1 : 0, 0, 0, 1, 0, levels, 4, 4, 0, 1});
  if (fine) {
    b.push_back(0x00);
    b.resize(b.size() + levels, 0x11);
  }
  add(b, {0xFF, 0x5C, 0});
  be(4u + 3u * levels, 1);
  b.push_back(0x40);
  b.resize(b.size() + 1 + 3u * levels, 0x48);
  if (data) {
    add(b, {0xFF, 0x90, 0, 10, 0, 0});
    be(14 + data, 4);
    add(b, {0, 1, 0xFF, 0x93});
    b.resize(b.size() + data, 0);
  }
  add(b, {0xFF, 0xD9});
  return b;
}

// A JPEG 2000 codestream of side x side in tiles of 1 x 1, three 8-bit components of one
// resolution, each tile a tile-part of empty packets: mid-grey.
bytes_t jp2Tiles(std::uint32_t side) {
  bytes_t b;
  const auto be = [&](std::uint32_t v, int bytes) {
    for (int s = 8 * (bytes - 1); s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  add(b, {0xFF, 0x4F, 0xFF, 0x51, 0, 47, 0, 0});
  for (std::uint32_t v : {side, side, 0u, 0u, 1u, 1u, 0u, 0u}) be(v, 4);
  add(b, {0, 3, 7, 1, 1, 7, 1, 1, 7, 1, 1});
  add(b, {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1, 0xFF, 0x5C, 0, 4, 0x40, 0x48});
  for (std::uint32_t t = 0; t < side * side; ++t) {
    add(b, {0xFF, 0x90, 0, 10});
    be(t, 2);
    be(17, 4);
    add(b, {0, 1, 0xFF, 0x93, 0, 0, 0});
  }
  add(b, {0xFF, 0xD9});
  return b;
}

}  // namespace

TEST(DecoderFaults, ScansAndStripsBeyondWhatTheFileHoldsAreRefusedAtOnce) {
  struct case_t {
    const char* name;
    bytes_t bytes;
    const char* status;
    const char* reason;  // for errors
    const char* words;
    // Too large for the memory of the address limit, which the address sanitizer goes without.
    bool limited = false;
  };
  const std::vector<case_t> cases = {
      {"jpeg of 100 full passes", greyPasses(100), "measured", "", ""},
      {"jpeg of 101 full passes", greyPasses(101), "error", "damaged", "go over the picture 101"},
      {"jpeg with one scan 999 times", repeatedScan(999), "error", "damaged",
       "its 1000 scans go over the picture 1000 times"},
      {"jpeg of 300 scans of a sixth of its blocks", chromaScans(), "measured", "", ""},
      {"jpeg of 1003 scans of an eighteenth of its blocks", manyChromaScans(), "error", "damaged",
       "more than 1000 scans"},
      // 1.44 GB of strip from 16 bytes: 8 pixels of 4949 samples, 36351 rows a strip.
      {"tiff strip of 4949 samples a pixel",
       tiffClaim({{256, 4, 8}, {257, 4, 36351}, {258, 3, 8}, {277, 3, 4949}, {278, 4, 36351}}, 5,
                 false),
       "error", "damaged", "damaged TIFF"},
      {"tiff fax strip of 4949 samples a pixel",
       tiffClaim({{256, 4, 8}, {257, 4, 36351}, {258, 3, 8}, {277, 3, 4949}, {278, 4, 36351}}, 4,
                 false),
       "error", "damaged", "damaged TIFF"},
      {"tiff tile of 65536 x 65536",
       tiffClaim({{256, 4, 65536}, {257, 4, 65536}, {258, 3, 8}, {322, 4, 65536}, {323, 4, 65536}},
                 1, true),
       "error", "damaged", "damaged TIFF"},
      {"jpeg 2000 of 1 x 1 precincts over 8192 x 8192", jp2Claim(8192, 8192, true, 2), "error",
       "damaged", "packets of at least 50331648 bytes"},
      {"jpeg 2000 of 1 x 1 precincts over 2048 x 2048, packets as long",
       jp2Claim(2048, 2048, true, 3145728), "error", "too_large",
       "too large for this machine's memory", true},
      // The main header alone makes libopenjp2 hold a state for each tile, whatever it holds.
      {"jpeg 2000 of 65025 tiles and no data", jp2Claim(255, 1, false, 0), "error", "too_large",
       "too large for this machine's memory", true},
      {"jpeg 2000 of 32 levels over 2^20 x 2^20", jp2Claim(1 << 20, 1 << 20, false, 3072, 32),
       "error", "too_large", "precincts and code-blocks) needs"},
      {"jpeg 2000 of 4096 tiles, each with data", jp2Tiles(64), "measured", "", ""},
  };
  scratch::dir_t dir;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    if (underAsan && c.limited) continue;
    const std::string path = dir / "claim";
    scratch::write(path, c.bytes);
    // Untouched memory shows under an address limit only.
    const run_t r = runTool(dir, {"--csv", path},
                            underAsan ? how_t() : how_t().addressSpace(rlim_t{512} << 20));
    const std::string status = c.status;
    EXPECT_EQ(r.status, status == "measured" ? 0 : 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(path + "," + status + ","));
    if (status == "error") {
      EXPECT_THAT(r.out, HasSubstr(std::string(",") + c.reason + ","));
      EXPECT_THAT(r.err, HasSubstr(c.words));
    }
    EXPECT_LT(r.peakKb, (underAsan ? 400 : 160) * 1024) << r.out << r.err;
  }
}

namespace {

// Bytes that do not compress: LZW makes them larger.
std::vector<std::uint8_t> noise(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 12345;
  for (std::uint8_t& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 23);
  }
  return v;
}

// Grey noise of w x h in one LZW strip: libtiff holds the strip's stored bytes (more than its
// rows) besides the rows the decoder holds.
void writeLzwTiff(const std::string& path, std::uint32_t w, std::uint32_t h) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<std::uint8_t> px = noise(std::size_t{w} * h);
  EXPECT_GT(TIFFWriteEncodedStrip(t, 0, px.data(), static_cast<tmsize_t>(px.size())), 0);
  TIFFClose(t);
}

// Noise of w x h RGB, interlaced or not: libpng holds rows of its own besides the decoder's.
void writePng(const std::string& path, std::uint32_t w, std::uint32_t h, bool interlaced) {
  encode::pngOptions_t options;
  options.level = 1;
  options.interlaced = interlaced;
  const auto png = encode::pngWriter(encode::replacingFile(path), options);
  ASSERT_TRUE(
      png->begin(encode::picture(w, h, encode::pixfmt_t::rgb24_e), encode::order_t::topFirst_e));
  const std::vector<std::uint8_t> row = noise(std::size_t{w} * 3);
  for (std::uint32_t y = 0; y < h; ++y) ASSERT_TRUE(png->row(y, row.data()));
  ASSERT_TRUE(png->commit());
}

}  // namespace

// Each picture under address spaces from where the tool barely runs to enough: it is measured
// or out of memory (or too large for that memory); never damaged, whichever allocation (the
// decoder's or its library's) fails first.
TEST(DecoderFaults, MemoryThatRunsOutInALibraryIsOutOfMemory) {
  if (underAsan) GTEST_SKIP() << "the address sanitizer needs more address space than this";
  scratch::dir_t dir;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"tiff, one LZW strip", dir / "strip.tif"},
      {"png", dir / "plain.png"},
      {"png, interlaced", dir / "adam7.png"},
      {"jpeg, progressive", dir / "prog.jpg"},
  };
  writeLzwTiff(cases[0].second, 3000, 3000);
  writePng(cases[1].second, 1000000, 2, false);
  writePng(cases[2].second, 1500, 1500, true);
  scratch::write(cases[3].second, progressiveJpeg(2000, true, {}));
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    // Refused for its memory at some limit (beforehand as too large, or when it ran out).
    bool measured = false, refused = false;
    for (rlim_t mb = 16; mb <= 120; mb += 4) {
      const run_t r = runTool(dir, {"--csv", path}, how_t().addressSpace(mb << 20));
      if (r.status == 127) continue;  // too small to load the program at all
      const bool ok = r.out.find(",measured,") != std::string::npos;
      const bool noMemory = r.out.find(",no_memory,") != std::string::npos ||
                            r.out.find(",too_large,") != std::string::npos;
      EXPECT_TRUE(ok || noMemory) << mb << " MB: " << r.out << r.err;
      measured = measured || ok;
      refused = refused || noMemory;
    }
    EXPECT_TRUE(measured);
    EXPECT_TRUE(refused);
  }
}

namespace {

// An 8 x 8 uncompressed RGB TIFF of one colour as libtiff writes it: its pixels from byte 8,
// its directory after them.
bytes_t colourTiff(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const scratch::dir_t dir;
  const std::string path = dir / "colour.tif";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 64; ++i) px.insert(px.end(), {r, g, b});
  TIFFWriteEncodedStrip(t, 0, px.data(), static_cast<tmsize_t>(px.size()));
  TIFFClose(t);
  return scratch::read(path);
}

// Canon's header: "CR", version 2.0, its first directory (one entry) at 16.
bytes_t cr2Header() {
  bytes_t b;
  add(b, {'I', 'I', 42, 0, 16, 0, 0, 0, 'C', 'R', 2, 0, 0, 0, 0, 0});
  le16(b, 1);
  add(b, {0, 1, 3, 0, 1, 0, 0, 0, 8, 0, 0, 0});
  le32(b, 0);
  return b;
}

}  // namespace

// A format is known by its whole signature: a file that holds two of its bytes where the
// signature starts is not of that format.
TEST(DecoderFaults, FilesAreKnownByTheirWholeSignatures) {
  const std::string text = "IIRS is the first word of this line\n";
  struct case_t {
    const char* name;
    bytes_t bytes;
    const char* status;
    const char* reason;  // for errors
  };
  const std::vector<case_t> cases = {
      {"tiff of the colour (67, 82, 50), CR2 in bytes from byte 8", colourTiff(67, 82, 50),
       "measured", ""},
      {"camera raw CR2 header", cr2Header(), "error", "unsupported"},
      {"text starting IIRS", bytes_t(text.begin(), text.end()), "error", "not_picture"},
  };
  ASSERT_EQ(std::string(cases[0].bytes.begin() + 8, cases[0].bytes.begin() + 14), "CR2CR2");
  scratch::dir_t dir;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "picture";
    scratch::write(path, c.bytes);
    const run_t r = runTool(dir, {"--csv", path});
    const std::string status = c.status;
    EXPECT_EQ(r.status, status == "measured" ? 0 : 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(path + "," + status + ","));
    if (status == "error") {
      EXPECT_THAT(r.out, HasSubstr(std::string(",") + c.reason + ","));
    }
  }
}
