// Netpbm pictures written here byte by byte: every kind, cut-off and damaged files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect.h"

namespace {

using decode::fault_t;
using decodetest::decodeBytes;
using decodetest::picture_t;
using bytes_t = std::vector<std::uint8_t>;

// The bytes are taken over the string's length, so a zero inside a std::string is kept. A bare
// literal passed here becomes a string first and ends at its first zero, which is why the case
// with a zero byte joins it on as a character.
bytes_t bytes(const std::string& s) {
  return bytes_t(s.begin(), s.end());
}

// A header followed by samples, one byte each up to maxval 255, two (big-endian) above.
bytes_t raw(const std::string& header, const std::vector<unsigned>& samples, unsigned maxval) {
  // The header must bring the one white space byte that ends it, since nothing is put between it
  // and the samples.
  bytes_t f = bytes(header);
  for (unsigned v : samples) {
    // The high byte goes first: 1000 is written as 3, 232. The maxval only chooses one byte or two
    // and is not held against the samples, so a test can write a 101 under a maxval of 100.
    if (maxval > 255) f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
  }
  return f;
}

// Rounds to the nearest of 0 to 255 by adding half the maxval before the division. For 5 of 15
// that is (1275 + 7) / 15 = 85. The maxval must not be 0, and 255ull keeps the product in 64 bits.
std::uint8_t scaled(unsigned v, unsigned maxval) {
  return static_cast<std::uint8_t>((v * 255ull + maxval / 2) / maxval);
}
// Blends a sample with white, rounded to nearest; both arguments must lie in 0 to 255, or 255 - a
// wraps. Alpha 0 gives 255 whatever the colour, alpha 255 gives the colour itself, and black at
// alpha 128 gives (127 * 255 + 127) / 255 = 127.
std::uint8_t overWhite(unsigned c, unsigned a) {
  return static_cast<std::uint8_t>((a * c + (255 - a) * 255 + 127) / 255);
}

// The R,G,B each kind is read as, from the same samples: 2 x 2 pixels.
struct kindCase_t {
  const char* name;
  bytes_t file;
  // Twelve bytes, three to a pixel, the upper row first; grey kinds repeat their value three
  // times.
  bytes_t rgb;
  // The family and not the variant: plain and raw files of one kind expect the same name, and a
  // PAM is a PAM whatever its tuple type.
  const char* formatName;
};

std::vector<kindCase_t> kindCases() {
  const std::vector<unsigned> grey16 = {0, 1000, 40000, 65535};
  const std::vector<unsigned> rgb8 = {255, 0, 0, 0, 128, 255, 7, 8, 9, 200, 100, 50};
  // The values sit near the edges of the rounding: 1 becomes 0, 257 becomes 1, 32768 becomes 128
  // and 65534 becomes 255. Of the small ones only 200 reaches 1; the rest fall to 0.
  const std::vector<unsigned> rgb16 = {65535, 0, 1, 257, 32768, 65534, 7, 8, 9, 200, 100, 50};
  std::vector<kindCase_t> cases;
  // PBM: 1 is black; a raw row is padded to a byte.
  const bytes_t bw = {255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255};
  // The digits of a plain PBM need no space between them, so one row is written as 01 and the
  // other as 1 0.
  cases.push_back({"plain pbm", bytes("P1\n# a comment\n2 2\n01\n1 0\n"), bw, "PBM"});
  // 0x7F is 0 then 1, followed by six padding bits that are all set; they must not show up as
  // pixels. 0x80 is the second row, 1 then 0.
  cases.push_back({"raw pbm", bytes_t{'P', '4', '\n', '2', ' ', '2', '\n', 0x7F, 0x80}, bw, "PBM"});
  bytes_t grey;
  for (unsigned v : grey16) grey.insert(grey.end(), 3, scaled(v, 65535));
  cases.push_back(
      {"plain pgm of 16 bits", bytes("P2 2 2 65535\n0 1000\n40000 65535\n"), grey, "PGM"});
  cases.push_back({"raw pgm of 16 bits", raw("P5 2 2 65535\n", grey16, 65535), grey, "PGM"});
  bytes_t grey15;
  for (unsigned v : {0u, 5u, 9u, 15u}) grey15.insert(grey15.end(), 3, scaled(v, 15));
  // A maxval below 255 still takes a whole byte a sample, but the values are stretched: 0, 5, 9,
  // 15 become 0, 85, 153, 255. The next case stores the same bytes under maxval 255, where they
  // stay as they are.
  cases.push_back({"raw pgm of maxval 15", raw("P5 2 2 15\n", {0, 5, 9, 15}, 15), grey15, "PGM"});
  cases.push_back({"raw pgm of maxval 255", raw("P5 2 2 255\n", {0, 5, 9, 15}, 255),
                   bytes_t{0, 0, 0, 5, 5, 5, 9, 9, 9, 15, 15, 15}, "PGM"});
  bytes_t colour8(rgb8.begin(), rgb8.end());
  // Double spaces and a line break in mid-picture separate samples like a single space, and the
  // last 50 is ended by the end of the file alone.
  cases.push_back(
      {"plain ppm", bytes("P3 2 2 255 255 0 0  0 128 255\n7 8 9 200 100 50"), colour8, "PPM"});
  cases.push_back({"raw ppm", raw("P6\n2 2\n255\n", rgb8, 255), colour8, "PPM"});
  bytes_t colour16;
  for (unsigned v : rgb16) colour16.push_back(scaled(v, 65535));
  cases.push_back({"raw ppm of 16 bits", raw("P6 2 2 65535\n", rgb16, 65535), colour16, "PPM"});
  // PAM, with and without alpha.
  const std::string pam = "P7\nWIDTH 2\nHEIGHT 2\n";
  cases.push_back({"pam grey",
                   raw(pam + "DEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n", grey16, 65535),
                   grey, "PAM"});
  // In a PAM 1 is white, the reverse of PBM, so the samples 1, 0, 0, 1 give the same pixels as the
  // bits 0, 1, 1, 0 above.
  cases.push_back(
      {"pam black and white",
       raw(pam + "DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", {1, 0, 0, 1}, 1),
       bytes_t{255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255}, "PAM"});
  cases.push_back({"pam rgb",
                   raw(pam + "# made here\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", rgb8, 255),
                   colour8, "PAM"});
  const std::vector<unsigned> ga = {100, 255, 100, 0, 0, 128, 250, 20};
  bytes_t greyAlpha;
  // Steps over pairs of grey and alpha. The second pair, 100 at alpha 0, comes out as 255, and 250
  // at alpha 20 rounds up to 255 as well.
  for (std::size_t i = 0; i < ga.size(); i += 2)
    greyAlpha.insert(greyAlpha.end(), 3, overWhite(ga[i], ga[i + 1]));
  cases.push_back({"pam grey alpha",
                   raw(pam + "DEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", ga, 255),
                   greyAlpha, "PAM"});
  const std::vector<unsigned> rgba16 = {65535, 0,    0,    32768, 0, 0,     0, 0,
                                        1000,  2000, 3000, 65535, 0, 65535, 0, 65535};
  bytes_t rgba;
  // Colour and alpha are each brought to 8 bits before they are blended, so the expected bytes
  // hold both roundings in that order. The first pixel, full red at 32768, has alpha 128 and
  // becomes 255, 127, 127.
  for (std::size_t i = 0; i < rgba16.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c)
      rgba.push_back(overWhite(scaled(rgba16[i + c], 65535), scaled(rgba16[i + 3], 65535)));
  cases.push_back({"pam rgb alpha of 16 bits",
                   raw(pam + "DEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n", rgba16, 65535),
                   rgba, "PAM"});
  return cases;
}

TEST(Pnm, EveryKindIsReadByTheRoundingRule) {
  for (const kindCase_t& c : kindCases()) {
    SCOPED_TRACE(c.name);
    const picture_t p = decodeBytes(c.file);
    ASSERT_TRUE(p.complete) << p.problem.text;
    EXPECT_EQ(p.header.formatName, c.formatName);
    ASSERT_EQ(p.header.width, 2u);
    ASSERT_EQ(p.header.height, 2u);
    EXPECT_EQ(p.rgb, c.rgb);
  }
}

TEST(Pnm, OfSeveralPicturesTheFirstIsRead) {
  bytes_t two = raw("P6 1 1 255\n", {1, 2, 3}, 255);
  const bytes_t second = raw("P6 3 3 255\n", std::vector<unsigned>(27, 200), 255);
  two.insert(two.end(), second.begin(), second.end());
  const picture_t p = decodeBytes(two);
  // The bytes of the second picture after the first one's samples must not count as damage.
  ASSERT_TRUE(p.complete) << p.problem.text;
  ASSERT_EQ(p.header.width, 1u);
  EXPECT_EQ(p.rgb, (bytes_t{1, 2, 3}));
}

TEST(Pnm, LargeRawPicturesGoInBlocksWithEveryRowInPlace) {
  // Rows of 3000 bytes: several blocks, the last one short.
  const unsigned w = 1000, h = 700;
  std::vector<unsigned> samples(std::size_t{w} * h * 3);
  // The pattern repeats every 251 bytes, which does not divide the row of 3000: row 0 starts with
  // 0 and row 1 with 167. A row put in its neighbour's place therefore shows. All values stay
  // below 251 and fit one byte.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned>(i * 7 % 251);
  const picture_t p = decodeBytes(raw("P6 1000 700 255\n", samples, 255));
  ASSERT_TRUE(p.complete) << p.problem.text;
  EXPECT_EQ(p.rgb, bytes_t(samples.begin(), samples.end()));
}

TEST(Pnm, CutOffFilesKeepWhatTheyHoldAndLackTheRest) {
  struct {
    const char* name;
    bytes_t file;
    // Counts whole rows only, so it is also the index of the row cut through. In the first case 16
    // samples make two rows of 6, then one whole pixel and a stray byte.
    std::uint32_t rowsInFile;
    std::vector<int> lastHeld;  // the first pixel of the row cut through
  } cases[] = {
      {"raw ppm, cut in row 2",
       raw("P6 2 4 255\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 255),
       2,
       {13, 14, 15}},
      {"raw pgm of 16 bits, cut in row 1",
       raw("P5 2 3 65535\n", {0, 65535, 65535}, 65535),
       1,
       {255, 255, 255}},
      {"raw pbm, no rows", bytes("P4 9 3\n"), 0, {0, 0, 0}},
      {"plain pgm, cut in row 1", bytes("P2 2 3 255 5 6 7"), 1, {7, 7, 7}},
      {"plain pbm, cut in row 0", bytes("P1 3 2 0"), 0, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    // Both ways of handing over the rows must give the same fault, row count and pixels.
    for (bool loose : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (loose ? ", in pieces" : ", whole rows"));
      const picture_t p = decodeBytes(c.file, loose);
      // The header is whole in these files, so opening succeeds and the lack is only reported once
      // the rows are read.
      ASSERT_TRUE(p.opened) << p.problem.text;
      EXPECT_FALSE(p.complete);
      EXPECT_EQ(p.problem.fault, fault_t::truncated_e) << p.problem.text;
      EXPECT_EQ(p.rowsInFile, c.rowsInFile);
      EXPECT_EQ(p.at(0, c.rowsInFile), c.lastHeld);
      // Pixels the file lacks are black.
      EXPECT_EQ(p.at(p.header.width - 1, p.header.height - 1), (std::vector<int>{0, 0, 0}));
    }
  }
}

// Rows longer than a block go to a sink that takes pieces a stretch at a time, the same
// pixels as whole rows, cut off or not.
TEST(Pnm, RowsLongerThanABlockGoInPiecesAsTheyAreStored) {
  // Makes the header and n sample bytes, then cuts the file so that only the first keep of them
  // remain. Since f.size() - n is the header's length, the cut never reaches into the header.
  const auto ramp = [](const std::string& header, std::size_t n, std::size_t keep) {
    bytes_t f = bytes(header);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(i * 13 % 256));
    f.resize(f.size() - n + keep);
    return f;
  };
  // Bytes in a row of the grey and the PAM cases. The others come to a similar length or more:
  // 400000 pixels of 6 bytes are 2400000, and 9000000 bits are 1125000.
  const std::size_t w = 1200000;
  struct {
    const char* name;
    bytes_t file;
    bool complete;
  } cases[] = {
      {"raw pgm", ramp("P5 1200000 2 255\n", w * 2, w * 2), true},
      {"raw pgm, cut within row 1", ramp("P5 1200000 2 255\n", w * 2, w + 700000), false},
      {"raw ppm of 16 bits, cut within row 0",
       ramp("P6 400000 1 65535\n", 400000 * 6, 400000 * 6 - 5), false},
      {"raw pbm", ramp("P4 9000000 2\n", 1125000 * 2, 1125000 * 2), true},
      {"raw pam of grey and alpha",
       ramp("P7\nWIDTH 600000\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\n"
            "TUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
            w, w),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const picture_t whole = decodeBytes(c.file);
    const picture_t pieces = decodeBytes(c.file, true);
    ASSERT_TRUE(whole.opened) << whole.problem.text;
    // Must hold before the next line reads the value through the star.
    ASSERT_TRUE(whole.header.pieceBytes);
    EXPECT_LT(*whole.header.pieceBytes, std::uint64_t{4} << 20);
    EXPECT_EQ(whole.complete, c.complete) << whole.problem.text;
    EXPECT_EQ(pieces.complete, c.complete) << pieces.problem.text;
    // Even the words of the problem must match, so the way of delivery may not leak into the
    // message.
    EXPECT_EQ(pieces.problem.text, whole.problem.text);
    EXPECT_EQ(pieces.rowsInFile, whole.rowsInFile);
    EXPECT_TRUE(pieces.rgb == whole.rgb);
  }
}

// Takes pieces and counts them.
struct pieceCount_t final : decode::rowSink_t {
  bool begin(const decode::header_t&) override { return true; }
  bool row(std::uint32_t, const std::uint8_t*) override {
    ++rows;
    return true;
  }
  bool takesPieces() const override { return true; }
  bool piece(std::uint32_t, std::uint32_t x, std::uint32_t n, const std::uint8_t*,
             bool repeated) override {
    // Only the place, length and repeat flag are kept; row number and pixels are dropped, so a run
    // of a hundred million pixels costs three numbers.
    pieces.push_back({x, n, repeated ? 1u : 0u});
    return true;
  }
  std::uint32_t rows = 0;
  std::vector<std::vector<std::uint32_t>> pieces;  // x, n, repeated
};

// A plain row cut off early hands what it holds and one run of black, nothing of its width.
TEST(Pnm, APlainRowCutOffEarlyIsTwoPieces) {
  // The width is 101010101 and the file holds 20 digits of the only row, hence a first piece of 20
  // pixels and a repeated one of 101010081.
  const bytes_t f = bytes("P1\n101010101 1\n01010101010101010101");
  decode::problem_t why;
  const auto dec = decode::openMemory(f.data(), f.size(), why, decode::limits_t{});
  ASSERT_TRUE(dec) << why.text;
  EXPECT_EQ(dec->header().workBytes, 0u);
  pieceCount_t sink;
  EXPECT_FALSE(dec->rows(sink));
  EXPECT_EQ(dec->problem().fault, fault_t::truncated_e);
  // No whole row may be handed over, as that would need the full width in memory.
  EXPECT_EQ(sink.rows, 0u);
  EXPECT_EQ(sink.pieces,
            (std::vector<std::vector<std::uint32_t>>{{0, 20, 0}, {20, 101010101 - 20, 1}}));
}

// What a picture's decoder holds is what it declares, in proportion to the rows the file has:
// nothing of the picture's width besides (a row of 536870000 pixels is 1.6 GB as colours).
TEST(Pnm, TheNeedCountsTheBlocksTheFileFills) {
  struct {
    const char* name;
    bytes_t file;
    std::uint64_t workBytes;
  } cases[] = {
      {"raw pbm of one long row, whole",
       [] {
         bytes_t f = bytes("P4 536870000 1\n");
         // 536870000 pixels at 8 to a byte are exactly 67108750 bytes, one full row without
         // padding.
         f.resize(f.size() + 67108750, 0x0F);
         return f;
       }(),
       2 * std::uint64_t{67108750}},
      {"raw pbm of one long row, no rows", bytes("P4 536870000 1\n\x0F"), 0},
      {"raw ppm of 3 rows, 2 in the file", raw("P6 2 3 255\n", std::vector<unsigned>(12, 9), 255),
       2 * (6 + 6)},
      {"plain pgm of rows in the file", bytes("P2 3 1 255 1 2 3"), 3},
      {"plain pgm of no whole row", bytes("P2 300 1 255 1 2 3"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decode::problem_t why;
    const auto dec = decode::openMemory(c.file.data(), c.file.size(), why, decode::limits_t{});
    ASSERT_TRUE(dec) << why.text;
    // The raw cases expect twice the bytes of the whole rows present: two rows of 6 give 24,
    // though three are declared. The plain row of three samples expects 3, and a file without a
    // whole row expects 0.
    EXPECT_EQ(dec->header().workBytes, c.workBytes);
    EXPECT_EQ(dec->header().bandRows, 0u);
  }
}

TEST(Pnm, DamagedFilesAreRefusedWithWords) {
  using std::string_literals::operator""s;
  struct {
    const char* name;
    bytes_t file;
    fault_t fault;
    // A part of the message, looked up with find, so a case may give only the words that matter to
    // it.
    const char* words;
  } cases[] = {
      {"sample beyond maxval", raw("P5 2 1 100\n", {100, 101}, 100), fault_t::damaged_e,
       "damaged PGM: a sample of 101 is beyond its maxval of 100"},
      {"plain sample beyond maxval", bytes("P3 1 1 9 1 2 10 "), fault_t::damaged_e,
       "a sample of 10 is beyond"},
      {"16-bit sample beyond maxval", raw("P6 1 1 1000\n", {1, 2, 1001}, 1000), fault_t::damaged_e,
       "a sample of 1001"},
      {"maxval 0", bytes("P5 1 1 0\n\x01"), fault_t::damaged_e, "maxval is 0"},
      {"maxval beyond 65535", bytes("P5 1 1 65536\n\x01\x01"), fault_t::damaged_e,
       "maxval of 65536 is beyond 65535"},
      {"width not a number", bytes("P6 x 1 255\n"), fault_t::damaged_e,
       "damaged PPM: its width is not a number"},
      {"no width", bytes("P6 0 1 255\n"), fault_t::badSize_e, "a PPM of 0 x 1 pixels"},
      {"huge width", bytes("P6 4294967296 1 255\n"), fault_t::badSize_e, "width of 4294967296"},
      {"ends in the header", bytes("P6 1 1"), fault_t::truncated_e, "ends within its header"},
      {"plain letters", bytes("P2 2 1 255 1 a"), fault_t::damaged_e, "not a digit"},
      {"pam without height", bytes("P7\nWIDTH 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01"),
       fault_t::damaged_e, "lacks its HEIGHT"},
      {"pam of a tuple type not read",
       bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\x01\x01\x01\x01"),
       fault_t::unsupported_e, "tuple type CMYK, which is not read"},
      {"pam depth against its type",
       bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x01"),
       fault_t::damaged_e, "tuple type RGB of depth 2"},
      {"pam line of no kind", bytes("P7\nCOLOUR 3\nENDHDR\n"), fault_t::damaged_e,
       "a line \"COLOUR\""},
      {"pam header unending", bytes("P7\nWIDTH 1\n" + std::string(5000, 'x')), fault_t::damaged_e,
       "too long"},
      // The first sample beyond maxval, whether the samples come in blocks or in pieces.
      {"samples beyond maxval", raw("P5 3 1 100\n", {7, 101, 102}, 100), fault_t::damaged_e,
       "a sample of 101 is beyond"},
      // Bytes of the file a terminal would act on are quoted, as names are.
      {"pam key of terminal bytes", bytes("P7\nK\x1b\x07"s + '\0' + "\x80Y 1\nENDHDR\n"),
       fault_t::damaged_e, "a line \"'K'$'\\033\\a\\000\\200''Y'\""},
      {"pam tuple type of terminal bytes",
       bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE \x1b[2J\nENDHDR\n\x01"),
       fault_t::unsupported_e, "tuple type ''$'\\033''[2J', which is not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const picture_t p = decodeBytes(c.file);
    // Covers a refusal at the header as well as one met while reading samples; the fault and the
    // words tell them apart.
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.problem.fault, c.fault) << p.problem.text;
    EXPECT_NE(p.problem.text.find(c.words), std::string::npos) << p.problem.text;
  }
}

// Counts rows without keeping them, declining the rows a file lacks.
struct decliningSink_t final : decode::rowSink_t {
  bool begin(const decode::header_t&) override { return true; }
  bool row(std::uint32_t, const std::uint8_t*) override {
    ++rows;
    return true;
  }
  // Declining the missing rows is what lets the test below expect no row at all instead of 100000
  // black ones.
  bool wantsMissingRows(std::uint32_t) override { return false; }
  std::uint32_t rows = 0;
};

TEST(Pnm, AHugeClaimInASmallFileMakesNoRow) {
  // 100000 x 100000 (30 GB of rows) in a few bytes, raw and plain: truncated at once.
  for (const char* header : {"P6 100000 100000 65535\n\x01\x02", "P3 100000 100000 255 1 2 3"}) {
    SCOPED_TRACE(header);
    const bytes_t f = bytes(header);
    decode::problem_t why;
    const auto dec = decode::openMemory(f.data(), f.size(), why, decode::limits_t{});
    ASSERT_TRUE(dec) << why.text;
    // One row of the raw claim is 600000 bytes and the whole 60 GB as stored, so a need under 4
    // MiB shows that the claimed height is not paid for.
    EXPECT_LT(dec->header().workBytes, std::uint64_t{4} << 20);
    decliningSink_t sink;
    EXPECT_FALSE(dec->rows(sink));
    EXPECT_EQ(dec->problem().fault, fault_t::truncated_e);
    EXPECT_EQ(sink.rows, 0u);
  }
}

TEST(Pnm, ReadFailureIsNotAnIncompleteFile) {
  // The samples are complete, 40 * 40 * 3 = 4800, so a reported shortage could not come from the
  // file itself.
  decodetest::expectReadFailures(decode::openPnm,
                                 raw("P6 40 40 255\n", std::vector<unsigned>(4800, 9), 255));
}

}  // namespace
