/*
 * Checks the PNG decoder against files made on the spot and, where it is present, a suite on disk
 * with recorded hashes. A test fills a shape, writePng packs its samples and runs them through the
 * project's own encoder into memory, and decodeBytes turns the bytes back into RGB to compare.
 * Tests of bad input start from such a good file, find a chunk by its offset and cut or alter
 * bytes there. Since these fixtures come from the encoder, a fault in it can show up here as a
 * decoder failure.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../bmpwin/sha256.h"
#include "collect.h"
#include "collect_sink.h"
#include "encode/encode.h"

namespace {

using decode::fault_t;
using decode::pixfmt_t;
using decodetest::decodeBytes;
using decodetest::picture_t;

// A PNG to write through the PNG writer: samples one per channel, left to right, top row first.
struct pngShape_t {
  std::uint32_t width = 1, height = 1;
  int colourType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlaced = false;
  // Must hold width x height x channels values, each fitting in bitDepth bits: packRows indexes it
  // without a bounds check and does not mask, so at depths below 8 a larger value would spill into
  // the pixels to its left.
  std::vector<unsigned> samples;
  std::vector<png_color> palette;
  // May be shorter than palette, and the entries it leaves out are opaque: {0, 128} for three
  // colours leaves the third one opaque.
  std::vector<png_byte> trnsAlpha;  // palette tRNS
  // A flag of its own, because an all-zero colour is itself a usable transparent colour.
  bool hasTrnsColour = false;
  png_color_16 trnsColour{};
};

// Grey and palette pictures both take the default, as a palette pixel is a single index.
int channelsOf(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// Packed rows of shape's samples at its depth, big-endian for 16 bits.
std::vector<std::vector<png_byte>> packRows(const pngShape_t& s) {
  const auto ch = static_cast<std::size_t>(channelsOf(s.colourType));
  const auto bits = static_cast<std::size_t>(s.bitDepth);
  std::vector<std::vector<png_byte>> rows(s.height);
  for (std::uint32_t y = 0; y < s.height; ++y) {
    std::vector<png_byte>& r = rows[y];
    // Rounded up to whole bytes: 3 palette pixels of 4 bits are 12 bits, so 2 bytes. The zero fill
    // matters, since samples below 8 bits are ORed in and the padding bits stay 0.
    r.assign((s.width * ch * bits + 7) / 8, 0);
    for (std::size_t i = 0; i < s.width * ch; ++i) {
      const unsigned v = s.samples[y * s.width * ch + i];
      if (bits == 16) {
        r[2 * i] = static_cast<png_byte>(v >> 8);
        r[2 * i + 1] = static_cast<png_byte>(v);
      } else {
        const std::size_t bit = i * bits;
        // The leftmost pixel goes into the highest bits. Grey samples 0, 1, 2, 3 at depth 2 are
        // shifted by 6, 4, 2 and 0, which makes the byte 0x1B. At depth 8 the shift is 0. No
        // sample straddles two bytes, because the depths below 16 divide 8.
        r[bit / 8] = static_cast<png_byte>(r[bit / 8] | v << (8 - bits - bit % 8));
      }
    }
  }
  return rows;
}

// Encodes s into memory. On failure it records a test failure and returns an empty vector instead
// of stopping the test, so the caller goes on to decode nothing and fails there as well.
std::vector<std::uint8_t> writePng(const pngShape_t& s) {
  std::vector<std::uint8_t> out;
  const std::vector<std::vector<png_byte>> rows = packRows(s);
  encode::pngOptions_t options;
  options.interlaced = s.interlaced;
  options.colourType = s.colourType;
  options.bitDepth = s.bitDepth;
  for (const png_color& c : s.palette) options.plte.push_back({c.red, c.green, c.blue});
  options.trnsAlpha = s.trnsAlpha;
  if (s.hasTrnsColour)
    options.trnsColour = {s.trnsColour.red, s.trnsColour.green, s.trnsColour.blue,
                          s.trnsColour.gray};
  const auto png = encode::pngWriter(encode::memory(out), options);
  const std::uint64_t rowBytes = rows.empty() ? 0 : rows[0].size();
  bool made = png->begin(encode::picture(s.width, s.height, encode::pixfmt_t::raw_e, rowBytes),
                         encode::order_t::topFirst_e);
  // Stops at the first row refused, so that problem() below still tells of that refusal; commit is
  // then skipped by the short circuit.
  for (std::uint32_t y = 0; made && y < s.height; ++y) made = png->row(y, rows[y].data());
  if (!made || !png->commit()) {
    ADD_FAILURE() << "the PNG fixture could not be written: " << png->problem().text;
    return {};
  }
  return out;
}

// Offsets of the chunks of a PNG: {offset of the length field, type}.
std::vector<std::pair<std::size_t, std::string>> chunks(const std::vector<std::uint8_t>& f) {
  std::vector<std::pair<std::size_t, std::string>> all;
  // Starts after the 8 signature bytes. A chunk takes at least 12 bytes: length, type and CRC of 4
  // each, which also keeps the reads of length and type inside the file.
  for (std::size_t at = 8; at + 12 <= f.size();) {
    const std::size_t len = std::size_t{f[at]} << 24 | std::size_t{f[at + 1]} << 16 |
                            std::size_t{f[at + 2]} << 8 | f[at + 3];
    all.emplace_back(at, std::string(f.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                     f.begin() + static_cast<std::ptrdiff_t>(at + 8)));
    // The length field counts the data alone: IHDR at offset 8 holds 13 bytes, so the next chunk
    // is at 8 + 12 + 13 = 33.
    at += 12 + len;
  }
  return all;
}

// Height stays at 1, so samples is a single row of w pixels.
pngShape_t make(std::uint32_t w, int colourType, int bitDepth, std::vector<unsigned> samples,
                std::vector<png_color> palette = {}, std::vector<png_byte> trnsAlpha = {}) {
  pngShape_t s;
  s.width = w;
  s.colourType = colourType;
  s.bitDepth = bitDepth;
  s.samples = std::move(samples);
  s.palette = std::move(palette);
  s.trnsAlpha = std::move(trnsAlpha);
  return s;
}

// Takes the shape by value, so the caller's is left alone. A grey picture is matched by
// colour.gray, an RGB one by red, green and blue.
pngShape_t withTrns(pngShape_t s, png_color_16 colour) {
  s.hasTrnsColour = true;
  s.trnsColour = colour;
  return s;
}

// A picture whose samples do not compress, so that a cut-off file lacks rows.
pngShape_t noisy(bool interlaced) {
  pngShape_t s;
  s.width = 24;
  s.height = 16;
  s.interlaced = interlaced;
  // A fixed seed gives the same file on every run. The product wraps modulo 2^32 by design, and
  // the top byte is taken because the low bits of such a generator repeat after short periods.
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < std::size_t{s.width} * s.height * 3; ++i) {
    x = x * 1103515245 + 12345;
    s.samples.push_back(x >> 24);
  }
  return s;
}

TEST(Png, EverySuiteFileMatchesItsReference) {
  const std::filesystem::path suite = VANTORIL_PNGSUITE;
  if (!std::filesystem::exists(suite / "manifest.tsv")) GTEST_SKIP() << "no PNG suite at " << suite;
  std::ifstream manifest(suite / "manifest.tsv");
  std::string line;
  // The first line is dropped, so the loop below starts with the second.
  std::getline(manifest, line);
  int files = 0;
  while (std::getline(manifest, line)) {
    std::vector<std::string> field;
    std::stringstream ss(line);
    // A tab at the very end of a line yields no empty last field, so such a line would come out
    // one field short and fail the count below.
    for (std::string f; std::getline(ss, f, '\t');) field.push_back(f);
    // Has to be an ASSERT, as the checks below index up to field[7].
    ASSERT_EQ(field.size(), 8u) << line;
    SCOPED_TRACE(field[0]);
    const picture_t p = decodetest::decodeFile((suite / field[0]).string());
    ASSERT_TRUE(p.complete) << p.problem.text;
    EXPECT_EQ(p.header.formatName, "PNG");
    EXPECT_EQ(std::to_string(p.header.width), field[1]);
    EXPECT_EQ(std::to_string(p.header.height), field[2]);
    // The last column is the hash of the decoded RGB bytes, not of the PNG file.
    EXPECT_EQ(bmptest::sha256(p.rgb), field[7]);
    ++files;
  }
  // Without this, a manifest holding nothing after its first line would pass.
  EXPECT_GT(files, 0);
}

// One row per rule: the samples written and the colours expected, pixel by pixel.
struct ruleCase_t {
  const char* name;
  pngShape_t shape;
  // One {R, G, B} per pixel of the single row, indexed by x.
  std::vector<std::vector<int>> rgb;
  pixfmt_t format;
};

TEST(Png, DecodesByTheRules) {
  png_color_16 grey16{};
  // The case using this has a second pixel of 0x1235, which shares the high byte 0x12. It must
  // stay visible as 18, so the match has to be made on all 16 bits, before the reduction to 8.
  grey16.gray = 0x1234;
  png_color_16 rgb8{};
  rgb8.red = 10;
  rgb8.green = 20;
  rgb8.blue = 30;
  const std::vector<png_color> plte = {{0, 0, 0}, {200, 100, 50}, {10, 20, 30}};
  // Two entries use up both indexes of a 1-bit picture, unlike plte, which leaves 13 of the 16
  // indexes of a 4-bit one free.
  const std::vector<png_color> fullPlte = {{1, 1, 1}, {200, 100, 50}};
  // 16-bit samples become v * 255 / 65535 to the nearest: 384 gives 1.49, so 1, and 65407 gives
  // 254.50, so 255. Alpha is mixed with white: 200 at alpha 128 is (200 * 128 + 255 * 127) / 255 =
  // 227.4, so 227.
  const ruleCase_t cases[] = {
      // 0x00FF and 0xFF00 are where truncating to the high byte differs from rounding.
      {"rgb16 rounded",
       make(3, PNG_COLOR_TYPE_RGB, 16, {255, 65280, 32896, 0, 65535, 384, 128, 127, 65407}),
       {{1, 254, 128}, {0, 255, 1}, {0, 0, 255}},
       pixfmt_t::bgr24_e},
      {"grey16 rounded",
       make(3, PNG_COLOR_TYPE_GRAY, 16, {255, 65280, 32767}),
       {{1, 1, 1}, {254, 254, 254}, {127, 127, 127}},
       pixfmt_t::index8_e},
      {"grey2 scaled",
       make(4, PNG_COLOR_TYPE_GRAY, 2, {0, 1, 2, 3}),
       {{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, {255, 255, 255}},
       pixfmt_t::index2_e},
      {"rgba8 over white",
       make(3, PNG_COLOR_TYPE_RGB_ALPHA, 8, {200, 100, 0, 128, 0, 0, 0, 0, 7, 8, 9, 255}),
       {{227, 177, 127}, {255, 255, 255}, {7, 8, 9}},
       pixfmt_t::bgr24_e},
      {"grey+alpha16 over white",
       make(2, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0, 32896, 65535, 0}),
       {{127, 127, 127}, {255, 255, 255}},
       pixfmt_t::bgr24_e},
      {"palette tRNS over white",
       make(3, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2}, plte, {0, 128}),
       {{255, 255, 255}, {227, 177, 152}, {10, 20, 30}},
       pixfmt_t::bgr24_e},
      {"grey16 tRNS",
       withTrns(make(2, PNG_COLOR_TYPE_GRAY, 16, {0x1234, 0x1235}), grey16),
       {{255, 255, 255}, {18, 18, 18}},
       pixfmt_t::bgr24_e},
      {"rgb8 tRNS",
       withTrns(make(2, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 10, 20, 31}), rgb8),
       {{255, 255, 255}, {10, 20, 31}},
       pixfmt_t::bgr24_e},
      {"palette4 as indexes",
       make(3, PNG_COLOR_TYPE_PALETTE, 4, {2, 1, 0}, plte),
       {{10, 20, 30}, {200, 100, 50}, {0, 0, 0}},
       pixfmt_t::index4_e},
      // Every entry used and none black: a missing row could not be black as indexes.
      {"full palette without black",
       make(2, PNG_COLOR_TYPE_PALETTE, 1, {1, 0}, fullPlte),
       {{200, 100, 50}, {1, 1, 1}},
       pixfmt_t::bgr24_e},
  };
  for (const ruleCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
      // A copy, because the table is const and the same case runs both ways.
      pngShape_t shape = c.shape;
      shape.interlaced = interlaced;
      const picture_t p = decodeBytes(writePng(shape));
      ASSERT_TRUE(p.complete) << p.problem.text;
      EXPECT_EQ(p.header.format, c.format);
      // Work memory must be claimed exactly when the picture is interlaced.
      EXPECT_EQ(p.header.workBytes == 0, !interlaced);
      for (std::uint32_t x = 0; x < shape.width; ++x) EXPECT_EQ(p.at(x, 0), c.rgb[x]) << "x " << x;
    }
  }
}

// 13 x 11 is no multiple of the 8 x 8 interlace pattern, so passes end in partial blocks at the
// right and bottom edges. The plain decode of the same samples serves as the reference.
TEST(Png, InterlacedPassesLandInPlace) {
  pngShape_t s = noisy(false);
  s.width = 13;
  s.height = 11;
  // Shrinks the 1152 noise samples to 429, to agree with the new size.
  s.samples.resize(std::size_t{s.width} * s.height * 3);
  const picture_t plain = decodeBytes(writePng(s));
  s.interlaced = true;
  const picture_t inter = decodeBytes(writePng(s));
  ASSERT_TRUE(plain.complete && inter.complete);
  EXPECT_EQ(inter.rgb, plain.rgb);
  // The whole picture at 3 bytes a pixel: 429 bytes.
  EXPECT_EQ(inter.header.workBytes, std::uint64_t{13} * 11 * 3);
}

TEST(Png, CutOffFileHandsEveryRow) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    const pngShape_t s = noisy(interlaced);
    const std::vector<std::uint8_t> whole = writePng(s);
    const picture_t full = decodeBytes(whole);
    ASSERT_TRUE(full.complete);
    // Cut in the middle of the pixel data.
    std::size_t idat = 0;
    // With several IDAT chunks the last one wins.
    for (const auto& [at, type] : chunks(whole))
      if (type == "IDAT") idat = at;
    const std::vector<std::uint8_t> cut(
        whole.begin(),
        whole.begin() + static_cast<std::ptrdiff_t>(idat + (whole.size() - idat) * 3 / 4));
    const picture_t p = decodeBytes(cut);
    ASSERT_TRUE(p.opened) << p.problem.text;
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.problem.fault, fault_t::truncated_e);
    // The 16 is the height set in noisy and has to change with it.
    EXPECT_EQ(p.problem.text, "the file is incomplete: it lacks " +
                                  std::to_string(s.height - p.rowsInFile) + " of its 16 rows");
    EXPECT_LT(p.rowsInFile, s.height);
    // Row 0 of an interlaced picture is whole only once pass 6 has begun to arrive, so a least
    // number of rows is asked of the plain file alone.
    if (!interlaced) {
      EXPECT_GT(p.rowsInFile, 0u);
    }
    const std::size_t rowBytes = std::size_t{s.width} * 3;
    // Rows counted as present must equal those of the uncut file byte for byte; rows after them
    // may be partly filled and are not compared.
    for (std::uint32_t y = 0; y < p.rowsInFile; ++y)
      EXPECT_EQ(std::memcmp(&full.rgb[y * rowBytes], &p.rgb[y * rowBytes], rowBytes), 0)
          << "row " << y;
    // The last row never arrived: black.
    EXPECT_EQ(p.at(s.width - 1, s.height - 1), (std::vector<int>{0, 0, 0}));
  }
}

TEST(Png, DamagedFilesAreRefusedWithWords) {
  const std::vector<std::uint8_t> good = writePng(noisy(false));
  // Zero can stand for "not found" and, in the table below, for the cut case, since the signature
  // occupies offset 0.
  std::size_t ihdr = 0, idat = 0;
  for (const auto& [at, type] : chunks(good)) {
    if (type == "IHDR") ihdr = at;
    if (type == "IDAT") idat = at;
  }
  struct {
    const char* name;
    // Offset of the byte to flip. Past a chunk's start, 8 skips length and type; another 13 skips
    // the IHDR data and lands on its CRC.
    std::size_t at;
    // A bad header is refused on opening, while damage in the pixel data shows up only when rows
    // are read.
    bool opens;
  } cases[] = {
      {"header CRC", ihdr + 8 + 13, false},
      {"pixel data", idat + 8 + 40, true},
      {"cut in the header", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy, so that damage does not add up from case to case. The cut case keeps two bytes
    // of the width.
    std::vector<std::uint8_t> bad = good;
    if (c.at == 0)
      bad.resize(ihdr + 10);
    else
      bad[c.at] ^= 0x5A;
    const picture_t p = decodeBytes(bad);
    EXPECT_EQ(p.opened, c.opens);
    EXPECT_FALSE(p.complete);
    if (c.at == 0) {
      EXPECT_EQ(p.problem.fault, fault_t::truncated_e);
      EXPECT_NE(p.problem.text.find("incomplete PNG"), std::string::npos) << p.problem.text;
    } else {
      EXPECT_EQ(p.problem.fault, fault_t::damaged_e);
      EXPECT_NE(p.problem.text.find("the file is a damaged PNG ("), std::string::npos)
          << p.problem.text;
    }
  }
}

TEST(Png, ImpossibleInterlacedClaimIsRefusedBeforeAllocating) {
  pngShape_t s;
  s.width = 1;
  s.height = 1;
  s.interlaced = true;
  s.samples = {1, 2, 3};
  std::vector<std::uint8_t> f = writePng(s);
  // 100000 x 100000 in the header, its CRC mended: 30 GB claimed by a file of 70 bytes.
  const std::size_t ihdr = chunks(f)[0].first;
  // Offset 0 of the IHDR data is the width and 4 the height, both big-endian: 0x000186A0 is
  // 100000.
  for (int k : {0, 4}) {
    f[ihdr + 8 + static_cast<std::size_t>(k)] = 0;
    f[ihdr + 9 + static_cast<std::size_t>(k)] = 0x01;
    f[ihdr + 10 + static_cast<std::size_t>(k)] = 0x86;
    f[ihdr + 11 + static_cast<std::size_t>(k)] = 0xA0;
  }
  // The CRC covers type and data, 4 + 13 = 17 bytes, but not the length. It must be mended, or the
  // file would be refused as damaged before its size counts.
  const auto crc = static_cast<std::uint32_t>(crc32(0, &f[ihdr + 4], 17));
  for (int k = 0; k < 4; ++k)
    f[ihdr + 21 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  decode::problem_t why;
  EXPECT_EQ(decode::openMemory(f.data(), f.size(), why, decode::limits_t{}), nullptr);
  EXPECT_EQ(why.fault, fault_t::tooLarge_e) << why.text;
  // 20000 x 20000 is within the limit but cannot fit in the file.
  for (int k : {0, 4}) {
    // 0x00004E20 is 20000; the top byte is still 0 from the first loop.
    f[ihdr + 9 + static_cast<std::size_t>(k)] = 0;
    f[ihdr + 10 + static_cast<std::size_t>(k)] = 0x4E;
    f[ihdr + 11 + static_cast<std::size_t>(k)] = 0x20;
  }
  const auto crc2 = static_cast<std::uint32_t>(crc32(0, &f[ihdr + 4], 17));
  for (int k = 0; k < 4; ++k)
    f[ihdr + 21 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc2 >> (24 - 8 * k));
  // Refused on opening again, but with a different fault, which must replace the one left in why
  // by the first call.
  EXPECT_EQ(decode::openMemory(f.data(), f.size(), why, decode::limits_t{}), nullptr);
  EXPECT_EQ(why.fault, fault_t::truncated_e) << why.text;
}

TEST(Png, ReadFailureIsNotAnIncompleteFile) {
  decodetest::expectReadFailures(decode::openPng, writePng(noisy(false)));
}

}  // namespace

// An interlaced file is held whole before its first row: its passes are told meanwhile.
TEST(Png, InterlacedFileTellsHowFarItsPassesHaveCome) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    pngShape_t s;
    s.width = 16;
    s.height = 40;
    s.interlaced = interlaced;
    // 7 shares no factor with 256, so the samples run through all 256 values before they repeat.
    for (std::uint32_t i = 0; i < 16 * 40 * 3; ++i) s.samples.push_back(i * 7 % 256);
    expectToldWhileReadWhole(writePng(s), interlaced);
  }
}
