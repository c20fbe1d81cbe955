// Palettes and the 54-byte header: building, writing and the checks on reading.
#include <cstring>
#include <sstream>

#include "bmptest.h"

namespace {

using namespace bmptest;
using headerTest = rasterTest;

// Packs an entry as 0x00RRGGBB with the `empty` byte on top, so one comparison with a plain colour
// also demands that the fourth byte is 0. An entry with red 1, green 2 and blue 3 gives 0x010203.
std::uint32_t entryBytes(const palette_t& p, unsigned i) {
  const palRGB_t e = p.entry(i);
  return std::uint32_t{e.blu} | std::uint32_t{e.grn} << 8 | std::uint32_t{e.red} << 16 |
         std::uint32_t{e.empty} << 24;
}

// Depths 1, 4 and 24 are taken as they are. The other values tried, 0, 3 and 32 among them, must
// give the 8-bit table of 256 entries.
TEST_F(headerTest, DefaultPalettes) {
  struct {
    unsigned nBits;
    unsigned entries, bits;
    std::uint32_t first, last;
  } const cases[] = {
      {0, 256, 8, 0, 0xFFFFFF},  {3, 256, 8, 0, 0xFFFFFF}, {8, 256, 8, 0, 0xFFFFFF},
      {24, 0, 24, 0, 0},         {1, 2, 1, 0, 0xFFFFFF},   {4, 16, 4, 0, 0xFFFFFF},
      {32, 256, 8, 0, 0xFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nBits " << c.nBits);
    palette_t p(c.nBits);
    EXPECT_EQ(p.lenLUT, c.entries);
    EXPECT_EQ(p.bits(), c.bits);
    EXPECT_EQ(p.LUT == nullptr, c.entries == 0);
    // With no entries LUT is null, and `entries - 1` would wrap round to a huge index, so the
    // 24-bit case ends here.
    if (c.entries == 0) continue;
    EXPECT_EQ(entryBytes(p, 0), c.first);
    EXPECT_EQ(entryBytes(p, c.entries - 1), c.last);
    // Black to white in even grey steps.
    for (unsigned i = 0; i < c.entries; ++i)
      EXPECT_EQ(entryBytes(p, i), i * (255 / (c.entries - 1)) * 0x10101u);
  }
}

// Without levels the grey step is 256 / n, so the last entry stops short of white: n = 2 gives 0
// and 0x80, n = 16 ends at 0xF0. The default palettes differ here, as they step by 255 / (n - 1)
// and reach 0xFF. With levels, each given byte is repeated in blue, green and red.
TEST_F(headerTest, FillMakesGreyLevels) {
  struct {
    unsigned n;
    std::vector<unsigned char> levels;
    std::vector<std::uint32_t> expect;
  } const cases[] = {
      {2, {}, {0, 0x808080}},
      {2, {0, 255}, {0, 0xFFFFFF}},
      {16,
       {},
       {0, 0x101010, 0x202020, 0x303030, 0x404040, 0x505050, 0x606060, 0x707070, 0x808080, 0x909090,
        0xA0A0A0, 0xB0B0B0, 0xC0C0C0, 0xD0D0D0, 0xE0E0E0, 0xF0F0F0}},
  };
  for (const auto& c : cases) {
    // Starting from -1 shows up an entry that `fill` skips, and also a top byte that it leaves
    // unset.
    std::vector<std::int32_t> t(c.n, -1);
    fill(t.data(), c.n, c.levels.empty() ? nullptr : c.levels.data());
    for (unsigned i = 0; i < c.n; ++i) EXPECT_EQ(static_cast<std::uint32_t>(t[i]), c.expect[i]);
  }
  std::vector<std::int32_t> grey(256);
  fill(grey.data(), 256, nullptr);
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(grey[i], static_cast<std::int32_t>(i * 0x10101u));
}

TEST_F(headerTest, ColorSetsOneEntryAndCopiesAreIndependent) {
  palette_t p(8);
  p.color(5, 1, 2, 3);
  const palRGB_t e = p.entry(5);
  // `color` takes red, green, blue after the index, while the bytes are listed here as blue,
  // green, red, so 1, 2, 3 comes back as 3, 2, 1.
  EXPECT_EQ((bytes_t{e.blu, e.grn, e.red, e.empty}), (bytes_t{3, 2, 1, 0}));
  const palette_t before(p);
  p.color(256, 9, 9, 9);  // beyond the table: ignored
  // 1024 bytes are the whole table, 256 entries of 4 bytes, so a stray write to any entry would be
  // seen.
  EXPECT_EQ(std::memcmp(p.LUT, before.LUT, 1024), 0);
  // Changing the original after the copy was made proves that the copy has a table of its own. A
  // shared one would turn entry 5 of `before` into 0x070707.
  p.color(5, 7, 7, 7);
  EXPECT_EQ(entryBytes(before, 5), 0x010203u);
  EXPECT_NE(before.LUT, p.LUT);

  // A 24-bit palette has no table, so even index 0 is beyond it: setting a colour must do nothing,
  // and a copy must keep the null pointer.
  palette_t none(24);
  none.color(0, 1, 1, 1);
  EXPECT_EQ(none.lenLUT, 0);
  palette_t copied(none);
  EXPECT_EQ(copied.LUT, nullptr);
}

// The offset is 54 plus 4 bytes per palette entry, the image size is the padded row length times
// the rows, and the file size is their sum. For 8 bits and 10 x 3 that is 54 + 1024 = 1078, 12 * 3
// = 36 and 1116 in all.
TEST_F(headerTest, WrittenHeadersOfKnownPictures) {
  struct {
    unsigned bits;
    std::uint32_t width, height;
    std::uint32_t offset, image, fileSize;
  } const cases[] = {
      {24, 5, 2, 54, 32, 88},
      {8, 10, 3, 1078, 36, 1116},
      {1, 33, 1, 62, 8, 72},
      {4, 9, 1, 118, 8, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
    bmpHdr_t hdr(c.bits);
    // In the header `clms` counts pixels, not bytes: 33 columns at 1 bit must come out as rows of
    // 8 bytes.
    hdr.clms = c.width;
    hdr.rows = c.height;
    std::ostringstream out;
    out << hdr;
    const std::string s = out.str();
    ASSERT_EQ(s.size(), c.offset);  // the header, then the whole palette
    const bytes_t b(s.begin(), s.end());
    EXPECT_EQ(get32(b, 2), c.fileSize);
    EXPECT_EQ(get32(b, 10), c.offset);
    EXPECT_EQ(get32(b, 18), c.width);
    EXPECT_EQ(get32(b, 22), c.height);
    EXPECT_EQ(b[28], c.bits);
    EXPECT_EQ(get32(b, 34), c.image);
    // `headerBytes` gives the header without the palette, and the streamed form must begin with
    // exactly those bytes.
    const auto h = headerBytes(hdr);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), b.begin()));
  }

  bmpHdr_t hdr(24);
  hdr.clms = 5;
  hdr.rows = 2;
  // The same picture as the first case above, now with each of the 54 bytes fixed, so that fields
  // the loop does not look at cannot change unnoticed.
  const bytes_t expect = {0x42, 0x4D, 0x58, 0, 0,    0, 0,    0, 0, 0, 0x36, 0,    0, 0,
                          0x28, 0,    0,    0, 0x05, 0, 0,    0, 2, 0, 0,    0,    1, 0,
                          0x18, 0,    0,    0, 0,    0, 0x20, 0, 0, 0, 0xC4, 0x0E, 0, 0,
                          0xC4, 0x0E, 0,    0, 0,    0, 0,    0, 0, 0, 0,    0};
  const auto h = headerBytes(hdr);
  EXPECT_EQ(bytes_t(h.begin(), h.end()), expect);
}

// Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 15 bytes, stored as 16, and 125
// of 8 bits become 128, while 124 need no padding. The widest row allowed, 65535 pixels of 24
// bits, takes 196605 bytes and is stored as 196608.
TEST_F(headerTest, RowLengths) {
  struct {
    std::uint64_t width;
    unsigned bits;
    std::uint64_t bytes;
  } const cases[] = {{5, 24, 16},      {33, 1, 8},       {9, 4, 8},           {10, 8, 12},
                     {2730, 24, 8192}, {65535, 1, 8192}, {65535, 24, 196608}, {0, 24, 0},
                     {124, 8, 124},    {125, 8, 128}};
  for (const auto& c : cases) EXPECT_EQ(rowLength(c.width, c.bits), c.bytes);
}

// Each case patches one field of an otherwise good header.
struct refusal_t {
  // Becomes the test's name, so it must be unique and made of characters that googletest accepts
  // in names.
  const char* name;
  std::size_t at;
  std::uint32_t value;
  int width;  // 2: 16-bit field, 4: 32-bit field
  fault_t fault;
  const char* words;   // the refusal's
  unsigned bits = 24;  // of the header patched
};
// Some values look right when cut to a narrower type: 0x10036 has 54 in its low 16 bits, and 280
// has 24 in its low 8, so the checks must use the whole field. The offset 1062 is 54 + 4 * 252,
// four entries before the end of a full palette. With one 1-bit entry the palette ends at 58, so
// 54 is inside it.
const refusal_t refusals[] = {
    {"signature", 0, 0x4142, 2, fault_t::notPicture_e, "the file is not a Windows bitmap"},
    {"header12", 14, 12, 4, fault_t::unsupported_e,
     "unsupported kind of bitmap: information header of 12 bytes (only 40 is read)"},
    {"header108", 14, 108, 4, fault_t::unsupported_e, "information header of 108 bytes"},
    {"header124", 14, 124, 4, fault_t::unsupported_e, "information header of 124 bytes"},
    {"offsetBeyond64K", 10, 0x10036, 4, fault_t::damaged_e,
     "unsupported kind of bitmap: pixel data at offset 65590 (beyond 65535)"},
    {"topDown", 22, static_cast<std::uint32_t>(-2), 4, fault_t::unsupported_e,
     "unsupported kind of bitmap: rows stored top row first"},
    {"negativeWidth", 18, static_cast<std::uint32_t>(-5), 4, fault_t::badSize_e,
     "the picture's width or height is beyond 65535 pixels"},
    {"width65536", 18, 65536, 4, fault_t::badSize_e, "beyond 65535 pixels"},
    {"height65536", 22, 65536, 4, fault_t::badSize_e, "beyond 65535 pixels"},
    {"planes2", 26, 2, 2, fault_t::unsupported_e,
     "unsupported kind of bitmap: 2 colour planes (only 1 is read)"},
    {"bits16", 28, 16, 2, fault_t::unsupported_e,
     "unsupported kind of bitmap: 16 bits per pixel (1, 4, 8 and 24 are read)"},
    {"bits32", 28, 32, 2, fault_t::unsupported_e, "32 bits per pixel"},
    {"bits2", 28, 2, 2, fault_t::unsupported_e, "2 bits per pixel"},
    {"bits0", 28, 0, 2, fault_t::unsupported_e, "0 bits per pixel"},
    {"bits280", 28, 280, 2, fault_t::unsupported_e, "280 bits per pixel"},
    {"rle8", 30, 1, 4, fault_t::compression_e,
     "unsupported kind of bitmap: compressed pixel data (RLE8)", 8},
    {"offsetInsidePalette", 10, 1062, 4, fault_t::damaged_e,
     "the file is damaged: its pixel data would start at offset 1062, inside its header or "
     "palette",
     8},
    {"offsetInsideShortPalette", 10, 54, 4, fault_t::damaged_e, "at offset 54, inside", 1},
    {"offsetInsideHeader", 10, 0, 4, fault_t::damaged_e, "at offset 0, inside"},
    {"bitfields", 30, 3, 4, fault_t::compression_e, "compressed pixel data (bit fields)"},
};

class refusedHeader : public headerTest, public testing::WithParamInterface<refusal_t> {};

TEST_P(refusedHeader, IsRefusedWithItsFault) {
  const refusal_t& c = GetParam();
  file_t f;
  f.bits = c.bits;
  // The palette has to match the depth, so that the patched field is the only thing wrong with the
  // header.
  f.entries = f.bits == 8 ? 256 : f.bits == 1 ? 1 : 0;  // full, short (1 bit) or none
  f.clrUsed = f.bits == 1 ? 1 : 0;
  bytes_t b = f.bytes();
  if (c.width == 2)
    put16(b, c.at, c.value);
  else
    put32(b, c.at, c.value);

  std::stringstream s(std::string(b.begin(), b.end()));
  // Built for 4 bits, a depth that none of the patched headers has. The 16 entries checked below
  // can therefore only be the ones made here, not a palette taken over from the refused file.
  bmpHdr_t hdr(4);
  s >> hdr;
  EXPECT_EQ(hdr.problem.fault, c.fault);
  EXPECT_NE(hdr.problem.text.find(c.words), std::string::npos) << hdr.problem.text;
  EXPECT_EQ(hdr.rows, 0u);
  EXPECT_EQ(hdr.clms, 0u);
  EXPECT_EQ(hdr.palet.lenLUT, 16);  // the palette built for nBits stays

  // The picture itself is read by the decoding layer, which takes more kinds than the
  // writer's layout: it opens, or is refused with a reason and no rows. Either way an update
  // writes nothing back to a file not in the writer's layout.
  const auto p = save("refused.bmp", b);
  {
    bmp_t in(p.c_str(), bmp_t::in_e, 8);
    EXPECT_NE(in.Fstr, nullptr);  // the stream stays, with a 0 x 0 header when refused
    if (!in) {
      EXPECT_EQ(in.xSize(), 0u);
      EXPECT_EQ(in.ySize(), 0u);
      EXPECT_NE(in.fault(), fault_t::none_e);
      EXPECT_FALSE(in.faultText().empty());
      EXPECT_EQ(blocksNow(), 0);
    }
  }
  {
    // `close` returns false when nothing was written back. It is called before the file is
    // compared, and the block ends before the count of outstanding blocks is checked.
    bmp_t up(p.c_str(), bmp_t::update_e, 8);
    EXPECT_FALSE(up.close());
  }
  EXPECT_EQ(readAll(p), b);
  EXPECT_EQ(blocksNow(), 0);
}

// The prefix is left empty and each test is named after its case, so a failure shows directly
// which field was patched.
INSTANTIATE_TEST_SUITE_P(, refusedHeader, testing::ValuesIn(refusals),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(headerTest, AShortStreamLeavesTheHeaderEmptyAndTheStreamGood) {
  // No bytes at all, a header cut in the middle, and one byte less than the 54 needed.
  for (std::size_t n : {0u, 20u, 53u}) {
    bytes_t b = file_t{}.bytes();
    b.resize(n);
    std::stringstream s(std::string(b.begin(), b.end()));
    bmpHdr_t hdr(8);
    s >> hdr;
    // A read that comes up short normally sets the stream's eof and fail bits. Neither may be left
    // behind, as the refusal is reported in `problem` alone.
    EXPECT_TRUE(s.good());
    EXPECT_EQ(hdr.problem.fault, fault_t::notPicture_e);
    EXPECT_EQ(hdr.rows, 0u);
    EXPECT_EQ(hdr.palet.lenLUT, 256);
  }
}

// A buffer that gives at most `most` bytes a read, as a pipe or a read cut by a signal can.
class trickleBuf_t final : public std::stringbuf {
 public:
  trickleBuf_t(const bytes_t& b, std::streamsize most)
      : std::stringbuf(std::string(b.begin(), b.end()), std::ios::in), Most(most) {}

 protected:
  // `istream::read` takes a count below the one asked for as the end of the data. The 1024 palette
  // bytes therefore arrive only if the reader asks again after each piece of 100.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    return std::stringbuf::xsgetn(s, std::min(n, Most));
  }

 private:
  std::streamsize Most;
};

TEST_F(headerTest, APaletteReadShortIsReadOnAndOneEndingIsTruncated) {
  file_t f;
  f.bits = 8;
  f.entries = 256;
  const bytes_t b = f.bytes();
  {
    trickleBuf_t buf(b, 100);
    std::istream s(&buf);
    bmpHdr_t hdr(8);
    s >> hdr;
    ASSERT_EQ(hdr.problem.fault, fault_t::none_e);
    EXPECT_TRUE(s.good());
    EXPECT_EQ(hdr.rows, 2u);
    // Entry 255 is the last to arrive. Its blue is 255, its green 510 cut to 254 and its red 765
    // cut to 253, which packs to 0xFDFEFF.
    EXPECT_EQ(entryBytes(hdr.palet, 255), 0xFDFEFFu);
  }
  // Cut right after the header, one byte into the palette, and after 100 whole entries. The header
  // itself is complete each time, so the message can still name its 2 rows although `rows` is
  // reset to 0.
  for (std::size_t keep : {54u, 55u, 54u + 4 * 100}) {
    SCOPED_TRACE(keep);
    std::stringstream s(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep)));
    bmpHdr_t hdr(8);
    s >> hdr;
    EXPECT_EQ(hdr.problem.fault, fault_t::truncated_e);
    EXPECT_EQ(hdr.problem.text, "the file is incomplete: it lacks 2 of its 2 rows");
    EXPECT_EQ(hdr.rows, 0u);
    EXPECT_TRUE(s.good());
  }
}

// A palette may be shorter than the depth allows, and the rows may start later than its end. Such
// files are read, but only a full palette with the rows right behind it counts as `ownLayout`. A
// count of 300 colours is held to the 256 that 8 bits can address, and the entries in a 24-bit
// file are passed over.
TEST_F(headerTest, ShortPalettesColoursUsedAndTheDataOffset) {
  struct {
    const char* name;
    unsigned bits;
    std::uint32_t entries, clrUsed;
    std::uint32_t gap;         // bytes between the palette and the rows
    std::int32_t offsetShift;  // moves the offset away from the rows
    std::uint32_t expectEntriesRead;
    std::uint64_t expectOffset;
    bool ownLayout;
  } const cases[] = {
      {"full8", 8, 256, 0, 0, 0, 256, 1078, true},
      {"full8counted", 8, 256, 256, 0, 0, 256, 1078, true},
      {"short8", 8, 3, 3, 0, 0, 3, 66, false},
      {"short4", 4, 12, 12, 0, 0, 12, 102, false},
      {"one1", 1, 1, 1, 0, 0, 1, 58, false},
      {"gapBeforeRows", 8, 252, 252, 100, 0, 252, 1162, false},
      {"offsetBeyondFile", 8, 256, 0, 0, 500, 256, 1578, false},
      {"tooManyColours", 8, 256, 300, 0, 0, 256, 1078, false},
      {"palette24", 24, 2, 2, 0, 0, 0, 62, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_t f;
    f.bits = c.bits;
    f.width = 3;
    f.entries = c.entries;
    f.clrUsed = c.clrUsed;
    bytes_t b = f.bytes();
    // The shift changes only the offset field and adds no bytes. With 500 it points to 1578 in a
    // file of 1086 bytes, and reading the header must still accept that.
    put32(b, 10,
          static_cast<std::uint32_t>(std::int64_t{54 + 4 * c.entries + c.gap} + c.offsetShift));
    // The filler is not 0, so gap bytes taken for palette entries would show: with 252 entries
    // stored, 252 to 255 must read as 0 and not as 0xEEEEEEEE.
    b.insert(b.begin() + 54 + 4 * c.entries, c.gap, 0xEE);

    std::stringstream s(std::string(b.begin(), b.end()));
    bmpHdr_t hdr(8);
    s >> hdr;
    ASSERT_EQ(hdr.problem.fault, fault_t::none_e);
    EXPECT_EQ(hdr.dataOffset, c.expectOffset);
    EXPECT_EQ(hdr.ownLayout, c.ownLayout);
    // The table takes the size of the file's depth, not of the 8 bits `hdr` was built with, and
    // not of the number of entries stored.
    EXPECT_EQ(hdr.palet.lenLUT, c.bits == 24 ? 0 : 1u << c.bits);
    for (unsigned i = 0; i < hdr.palet.lenLUT; ++i) {
      // Entries the file does not supply must be black, not the default greys. The stored channels
      // wrap at 256, so entry 200 has blue 200, green 400 - 256 = 144 and red 600 - 512 = 88.
      const std::uint32_t fromFile =
          i < c.expectEntriesRead ? ((3 * i & 255) << 16 | (2 * i & 255) << 8 | i) : 0;
      EXPECT_EQ(entryBytes(hdr.palet, i), fromFile) << "entry " << i;
    }
  }
}

}  // namespace
