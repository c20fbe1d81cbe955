// JPEG 2000 written with libopenjp2, lossless (reversible wavelet), so the pixels are the
// source's; lossy and sub-sampled ones against opj_decompress's output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/write_jp2.h"
#include "collect.h"
#include "encoders.h"

namespace {

using decode::fault_t;
using decodetest::decodeBytes;
using decodetest::picture_t;
using bytes_t = std::vector<std::uint8_t>;

// A sample of every value range: noise within prec bits.
int noiseSample(unsigned prec, bool sgnd, unsigned c, std::uint32_t x, std::uint32_t y) {
  // The samples follow from c, x and y alone, so expectedRgb can compute the source again and none
  // of it is kept. The arithmetic is unsigned, where wrapping round is defined.
  std::uint32_t s = (x * 7919u + y * 104729u + c * 1299709u) * 2654435761u;
  // The modulo below keeps only the low prec bits; this folds higher ones into them.
  s ^= s >> 13;
  const int top = (1 << prec) - 1;
  const int v = static_cast<int>(s % static_cast<std::uint32_t>(top + 1));
  // At 10 bits, 0 to 1023 becomes -512 to 511.
  return sgnd ? v - (1 << (prec - 1)) : v;
}

bytes_t writeJp2(const jp2write::layout_t& l) {
  bytes_t out;
  jp2write::sink_t sink{&out};
  // The writer pulls the samples through the callback, by component and position, and the file's
  // bytes reach out through the pointer in sink.
  EXPECT_TRUE(jp2write::write(
      l,
      [&](unsigned c, std::uint32_t x, std::uint32_t y) {
        return noiseSample(l.prec, l.sgnd, c, x, y);
      },
      sink))
      << "libopenjp2 could not write the fixture";
  return out;
}

// R,G,B by the layer's rules: n bits scaled by rounding, signed samples offset, alpha over white.
bytes_t expectedRgb(const jp2write::layout_t& l) {
  const auto at = [&](unsigned c, std::uint32_t x, std::uint32_t y) {
    int v = noiseSample(l.prec, l.sgnd, c, x, y);
    if (l.sgnd) v += 1 << (l.prec - 1);
    const unsigned top = (1u << l.prec) - 1;
    // At 12 bits 2048 gives (2048 * 255 + 2047) / 4095 = 128; at 20 bits, the deepest case here,
    // the product still fits in 32 bits.
    return (static_cast<unsigned>(v) * 255 + top / 2) / top;
  };
  bytes_t rgb;
  for (std::uint32_t y = 0; y < l.h; ++y)
    for (std::uint32_t x = 0; x < l.w; ++x) {
      // With two or four components the last one is alpha; with one or three the pixel is opaque.
      const unsigned a = l.comps == 2 || l.comps == 4 ? at(l.comps - 1, x, y) : 255;
      for (unsigned c = 0; c < 3; ++c) {
        const unsigned v = at(l.comps <= 2 ? 0 : c, x, y);
        rgb.push_back(static_cast<std::uint8_t>((a * v + (255 - a) * 255 + 127) / 255));
      }
    }
  return rgb;
}

TEST(Jp2, LosslessIsTheSourceByTheRoundingRule) {
  // The layouts are filled by position: width, height, components, bits, sgnd, jp2, tile width,
  // tile height. Tiles of 8 x 5 over 23 x 17 make 3 columns and 4 rows, the last column 7 wide and
  // the last row 2 high, so short tiles are covered.
  const struct {
    const char* name;
    jp2write::layout_t l;
  } cases[] = {
      {"rgb codestream", {23, 17, 3, 8}},
      {"rgba jp2", {23, 17, 4, 8, false, true}},
      {"grey of 12 bits", {23, 17, 1, 12}},
      {"grey and alpha of 16 bits", {23, 17, 2, 16, false, true}},
      {"signed rgb of 10 bits", {23, 17, 3, 10, true}},
      {"rgb in tiles of 8 x 5", {23, 17, 3, 8, false, false, 8, 5}},
      {"grey in tiles of 16 x 16, jp2", {40, 35, 1, 8, false, true, 16, 16}},
      {"signed grey of 6 bits in tiles", {23, 17, 1, 6, true, false, 8, 8}},
      {"signed rgb of 12 bits in tiles", {23, 17, 3, 12, true, false, 8, 5}},
      {"grey and alpha of 16 bits in tiles", {23, 17, 2, 16, false, false, 16, 4}},
      {"grey of 20 bits in tiles", {23, 17, 1, 20, false, false, 8, 8}},
      {"rgba in tiles, jp2 with channel definitions", {23, 17, 4, 8, false, true, 8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const picture_t p = decodeBytes(writeJp2(c.l));
    ASSERT_TRUE(p.complete) << p.problem.text;
    EXPECT_EQ(p.header.formatName, "JPEG 2000");
    ASSERT_EQ(p.header.width, c.l.w);
    ASSERT_EQ(p.header.height, c.l.h);
    EXPECT_EQ(p.rgb, expectedRgb(c.l));
  }
}

// Lossy coding and chroma resampling change the pixels, so noiseSample no longer tells what to
// expect; the reference is opj_decompress's PNG, read back through the same decodeFile.
TEST(Jp2, LossyAndSubsampledEqualWhatOpjDecompressWrites) {
  if (!decodetest::haveProgram("opj_decompress"))
    GTEST_SKIP() << "opj_decompress is not installed (libopenjp2-tools)";
  decodetest::scratch_t dir;
  const struct {
    const char* name;
    jp2write::layout_t l;
  } cases[] = {
      {"lossy rgb in tiles", {61, 47, 3, 8, false, true, 32, 16, 1, 20}},
      {"sycc 4:2:0", {61, 47, 3, 8, false, true, 0, 0, 2}},
      {"lossy rgba", {61, 47, 4, 8, false, false, 0, 0, 1, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("p") + (c.l.jp2 ? ".jp2" : ".j2k");
    dir.write(name, writeJp2(c.l));
    ASSERT_TRUE(dir.run("opj_decompress -i " + name + " -o " + name + ".png"));
    const picture_t ours = decodetest::decodeFile(dir.path(name));
    const picture_t theirs = decodetest::decodeFile(dir.path(name + ".png"));
    ASSERT_TRUE(ours.complete) << ours.problem.text;
    ASSERT_TRUE(theirs.complete) << theirs.problem.text;
    EXPECT_EQ(ours.rgb, theirs.rgb);
  }
}

// A .jp2 whose colour box states enumCS instead of the sRGB or grey libopenjp2 wrote.
bytes_t withColour(bytes_t file, std::uint32_t enumCs) {
  // After the type come the method, precedence and approximation bytes, then EnumCS at i + 7; the
  // 11 bytes asked for reach its end. Method 1 says that the box holds an enumerated space, so a
  // box with a profile is passed over.
  for (std::size_t i = 0; i + 11 <= file.size(); ++i)
    if (std::memcmp(&file[i], "colr", 4) == 0 && file[i + 4] == 1) {
      for (int k = 0; k < 4; ++k)
        file[i + 7 + static_cast<std::size_t>(k)] =
            static_cast<std::uint8_t>(enumCs >> (24 - 8 * k));
      return file;
    }
  ADD_FAILURE() << "no colour box";
  return file;
}

TEST(Jp2, TheColourBoxDecidesHowComponentsAreRead) {
  // A missing opj_decompress only drops the last comparison; the refusals and the effect of the
  // box are still checked.
  const bool compare = decodetest::haveProgram("opj_decompress");
  decodetest::scratch_t dir;
  const struct {
    const char* name;
    bytes_t file;
    const char* refused;  // words of the refusal; null where it is measured as opj_decompress
  } cases[] = {
      {"sycc 4:4:4", withColour(writeJp2({61, 47, 3, 8, false, true}), 18), nullptr},
      {"sycc 4:4:4 in tiles", withColour(writeJp2({61, 47, 3, 8, false, true, 32, 16}), 18),
       nullptr},
      {"e-sycc", withColour(writeJp2({61, 47, 3, 8, false, true}), 24), "e-sYCC"},
      {"cmyk", withColour(writeJp2({61, 47, 4, 8, false, true}), 12), "CMYK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("c.jp2", c.file);
    const picture_t ours = decodetest::decodeFile(dir.path("c.jp2"));
    if (c.refused) {
      EXPECT_FALSE(ours.opened);
      EXPECT_EQ(ours.problem.fault, fault_t::unsupported_e) << ours.problem.text;
      EXPECT_NE(ours.problem.text.find(c.refused), std::string::npos) << ours.problem.text;
      continue;
    }
    ASSERT_TRUE(ours.complete) << ours.problem.text;
    // The same samples under the label the writer gave them must come out as other pixels; equal
    // ones would mean that the box was ignored.
    EXPECT_NE(ours.rgb, decodeBytes(writeJp2({61, 47, 3, 8, false, true})).rgb);
    if (!compare) continue;
    ASSERT_TRUE(dir.run("opj_decompress -i c.jp2 -o c.png"));
    const picture_t theirs = decodetest::decodeFile(dir.path("c.png"));
    ASSERT_TRUE(theirs.complete) << theirs.problem.text;
    EXPECT_EQ(ours.rgb, theirs.rgb);
  }
}

// The codestream's tile-parts, by their lengths, in the order `order` gives them (indexes into
// the file's order; those left out are dropped).
bytes_t reorderedTiles(const bytes_t& cs, const std::vector<std::size_t>& order) {
  std::size_t at = 2;
  // Each segment's length counts its own two bytes but not the marker, so a SIZ of 47 moves at by
  // 49. The walk ends at the first SOT marker, 0xFF90.
  while (at + 4 <= cs.size() && !(cs[at] == 0xFF && cs[at + 1] == 0x90))
    at += 2 + (std::size_t{cs[at + 2]} << 8 | cs[at + 3]);
  bytes_t out(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(at));
  std::vector<bytes_t> parts;
  while (at + 10 <= cs.size() && cs[at] == 0xFF && cs[at + 1] == 0x90) {
    std::size_t len = 0;
    // Psot, the 32-bit length at byte 6 of the SOT segment, counts from the marker's first byte,
    // so adding it to at lands on the next SOT, or on the end marker, which stops the loop.
    for (int k = 0; k < 4; ++k) len = len << 8 | cs[at + 6 + static_cast<std::size_t>(k)];
    parts.emplace_back(cs.begin() + static_cast<std::ptrdiff_t>(at),
                       cs.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  for (std::size_t i : order) out.insert(out.end(), parts.at(i).begin(), parts.at(i).end());
  // The end marker was not taken with the parts, so it is put back.
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(Jp2, TilesInAnyOrderAreThePicture) {
  const jp2write::layout_t l{23, 17, 3, 8, false, false, 8, 5};
  const bytes_t file = writeJp2(l);
  // 23 over 8 rounds up to 3 columns and 17 over 5 to 4 rows; with one tile-part to a tile, the
  // order runs from 11 down to 0.
  std::vector<std::size_t> order(3 * 4);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  const picture_t p = decodeBytes(reorderedTiles(file, order));
  ASSERT_TRUE(p.complete) << p.problem.text;
  EXPECT_EQ(p.rgb, expectedRgb(l));
}

TEST(Jp2, ACutOffTiledFileHandsTheBandsItHolds) {
  // Tiles as wide as the picture make each tile a band of 16 rows, four in all, so a cut in the
  // data loses whole bands from the bottom.
  const jp2write::layout_t l{64, 64, 3, 8, false, false, 64, 16};
  const bytes_t whole = writeJp2(l);
  const bytes_t cut(whole.begin(),
                    whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 6 / 10));
  const picture_t p = decodeBytes(cut);
  ASSERT_TRUE(p.opened) << p.problem.text;
  EXPECT_EQ(p.problem.fault, fault_t::truncated_e) << p.problem.text;
  // Whole bands of 16 rows, and the rows before the cut as written.
  EXPECT_EQ(p.rowsInFile % 16, 0u);
  EXPECT_GE(p.rowsInFile, 16u);
  EXPECT_LT(p.rowsInFile, 64u);
  const bytes_t rgb = expectedRgb(l);
  const std::size_t held = std::size_t{p.rowsInFile} * 64 * 3;
  EXPECT_EQ(bytes_t(p.rgb.begin(), p.rgb.begin() + static_cast<std::ptrdiff_t>(held)),
            bytes_t(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(held)));
  // The last pixel lies in a lost band and comes out black.
  EXPECT_EQ(p.at(63, 63), (std::vector<int>{0, 0, 0}));
}

// A codestream's main header claiming w x h in tiles of t x t, and no pixel data; precincts
// of 1 x 1 at the lowest resolution and 2 x 2 above where `fine`, then `data` bytes of data.
bytes_t claimedSize(std::uint32_t w, std::uint32_t h, std::uint32_t t, bool fine = false,
                    std::uint32_t data = 0) {
  bytes_t b = {0xFF, 0x4F, 0xFF, 0x51, 0, 47, 0, 0};  // SOC, SIZ of 47 bytes, no capabilities
  const auto be = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be(w), be(h), be(0), be(0), be(t), be(t), be(0), be(0);
  b.insert(b.end(), {0, 3, 7, 1, 1, 7, 1, 1, 7, 1, 1});  // three 8-bit components
  // COD: LRCP, 1 layer, no colour transform, 5 levels, 64 x 64 blocks, reversible; QCD none.
  if (fine) {
    // The style byte 1 announces precinct sizes, one for each of the six resolutions that 5 levels
    // make: 0x00 is 1 x 1 and 0x11 is 2 x 2, as pairs of exponents. These six bytes bring the
    // length from 12 to 18.
    b.insert(b.end(), {0xFF, 0x52, 0, 18, 1, 0, 0, 1, 0, 5, 4, 4, 0, 1, 0x00});
    for (int i = 0; i < 5; ++i) b.push_back(0x11);
  } else {
    b.insert(b.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1});
  }
  b.insert(b.end(), {0xFF, 0x5C, 0, 19, 0x40});
  for (int i = 0; i < 16; ++i) b.push_back(0x48);
  // The first tile-part starts, and the file ends.
  b.insert(b.end(), {0xFF, 0x90, 0, 10, 0, 0});
  // Psot counts the 12-byte SOT segment, the two-byte SOD marker and the data; 0 says that the
  // tile-part runs to the end of the codestream.
  be(data == 0 ? 0 : 14 + data);
  b.insert(b.end(), {0, 1, 0xFF, 0x93});
  b.resize(b.size() + data, 0);
  if (data) b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

TEST(Jp2, DamagedCutAndHugeFilesAreRefused) {
  const bytes_t whole = writeJp2({32, 24, 3, 8, false, true});
  const bytes_t header(whole.begin(), whole.begin() + 60);
  bytes_t damaged = whole;
  // The last two bytes, the end marker, are kept, so the file reads as damaged and not as cut.
  for (std::size_t i = whole.size() / 2; i < whole.size() - 2; ++i) damaged[i] = 0xFF;
  const bytes_t tiled = writeJp2({23, 17, 3, 8, false, false, 8, 5});
  // At full resolution 2048 x 2048 holds 1024 x 1024 precincts of 2 x 2 in each of three
  // components: 3145728 packets, at a byte each at least. For 4096 x 4096 the same count is
  // 12582912, which the data supplies, so that refusal is for size instead.
  const struct {
    const char* name;
    bytes_t file;
    bool opens;
    fault_t fault;
    const char* words;
  } cases[] = {
      {"cut in the header", header, false, fault_t::truncated_e, "ends within its header"},
      {"damaged data", damaged, true, fault_t::damaged_e, "damaged JPEG 2000"},
      {"100000 x 100000 in one tile", claimedSize(100000, 100000, 100000), false,
       fault_t::tooLarge_e, "JPEG 2000 of 100000 x 100000 pixels in tiles of 100000 x 100000"},
      {"100000 x 100000 in tiles of 1024, no tile", claimedSize(100000, 100000, 1024), true,
       fault_t::truncated_e, "lacks 100000 of its 100000 rows"},
      {"1 x 1 precincts over 2048 x 2048, 98 bytes", claimedSize(2048, 2048, 2048, true), false,
       fault_t::truncated_e, "packets of at least 3145728 bytes"},
      {"1 x 1 precincts over 4096 x 4096 with as many bytes",
       claimedSize(4096, 4096, 4096, true, 12582912), false, fault_t::tooLarge_e,
       "precincts and code-blocks) needs"},
      {"a tile left out", reorderedTiles(tiled, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11}), true,
       fault_t::damaged_e, "a tile holds no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decode::problem_t why;
    auto dec = decode::openMemory(c.file.data(), c.file.size(), why, decode::limits_t{});
    EXPECT_EQ(dec != nullptr, c.opens) << why.text;
    // An unopened file has left its fault in why; an opened one has to fail in rows, and its
    // problem is copied there for the shared checks below.
    if (dec) {
      // A sink that declines the rows a file lacks: nothing is made for them.
      struct decline_t final : decode::rowSink_t {
        bool begin(const decode::header_t&) override { return true; }
        bool row(std::uint32_t, const std::uint8_t*) override { return true; }
        bool wantsMissingRows(std::uint32_t) override { return false; }
      } sink;
      EXPECT_FALSE(dec->rows(sink));
      why = dec->problem();
    }
    EXPECT_EQ(why.fault, c.fault) << why.text;
    EXPECT_NE(why.text.find(c.words), std::string::npos) << why.text;
  }
}

TEST(Jp2, APictureOfOneTileIsDecodedByAreas) {
  // Areas of 64 rows: the picture in four, the last one short.
  const std::uint64_t was = decode::jp2AreaBytes(37 * 3 * 4 * 64);
  // A row of 37 pixels in three components takes 37 * 3 * 4 = 444 bytes at four a sample, and 230
  // rows make areas of 64, 64, 64 and 38. With four components the same budget is worth 48 rows.
  for (const jp2write::layout_t& l :
       {jp2write::layout_t{37, 230, 3, 8}, jp2write::layout_t{37, 230, 4, 12, false, true}}) {
    decode::problem_t why;
    const bytes_t file = writeJp2(l);
    const picture_t p = decodeBytes(file);
    ASSERT_TRUE(p.complete) << p.problem.text;
    EXPECT_EQ(p.rgb, expectedRgb(l));
    auto dec = decode::openMemory(file.data(), file.size(), why, decode::limits_t{});
    ASSERT_TRUE(dec);
    const std::uint64_t areas = dec->header().workBytes;
    // Its coded data and the samples of one area, not of the whole picture.
    decode::jp2AreaBytes(std::uint64_t{1} << 40);
    // Opened again under a budget of 2^40 bytes, far above the picture's samples, the file gives
    // the figure without areas to compare with.
    dec = decode::openMemory(file.data(), file.size(), why, decode::limits_t{});
    ASSERT_TRUE(dec);
    // At least 230 - 64 rows of samples are saved: 37 * 166 * 3 * 4 = 73704 bytes for the first
    // layout.
    EXPECT_LT(areas + 37u * (230u - 64u) * l.comps * 4u, dec->header().workBytes);
    decode::jp2AreaBytes(37 * 3 * 4 * 64);
  }
  // Cut off, it holds no whole area.
  const bytes_t whole = writeJp2({37, 230, 3, 8});
  const picture_t cut = decodeBytes(
      bytes_t(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)));
  EXPECT_EQ(cut.problem.fault, fault_t::truncated_e) << cut.problem.text;
  // The budget outlives the test, so the value found at its start goes back.
  decode::jp2AreaBytes(was);
}

TEST(Jp2, ReadFailureIsNotAnIncompleteFile) {
  decodetest::expectReadFailures(decode::openJp2, writeJp2({32, 40, 3, 8, false, true}));
}

}  // namespace
