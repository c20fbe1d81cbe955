// Bitmap files: reading, creating and updating, and every way a file can be refused.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>

#include "bmptest.h"

namespace {

using namespace bmptest;
using bmpFileTest = rasterTest;

// Only the pixels come from the file: whatever it stores in a row's pad bytes, they are zero.
TEST_F(bmpFileTest, ReadsRowsBottomFirstPaddedWithZeros) {
  // Rows are padded to a multiple of 4 bytes. 33 pixels of 1 bit need 5 bytes and take 8; 9 pixels
  // of 4 bits need 5 and take 8; 124 bytes are a multiple already and get no padding.
  struct {
    unsigned bits;
    std::int32_t width, height;
    std::uint32_t rowBytes;
  } const cases[] = {{24, 5, 2, 16}, {1, 33, 3, 8}, {4, 9, 2, 8}, {8, 10, 4, 12}, {8, 124, 1, 124}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
    file_t f{c.bits, c.width, c.height, c.bits == 24 ? 0 : 1u << c.bits};
    const auto p = save("in.bmp", f.bytes());
    bmp_t in(p.c_str(), bmp_t::in_e, 8);
    ASSERT_FALSE(!in) << in.faultText();
    // Opening must not leave a row locked.
    expectNoLocks();
    EXPECT_EQ(in.fault(), fault_t::none_e);
    EXPECT_FALSE(in.incomplete());
    EXPECT_EQ(in.xSize(), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(in.ySize(), static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(in.bits(), c.bits);
    EXPECT_EQ(in.rowBytes(), c.rowBytes);
    // Each row is a memory block of its own, so the count of live blocks is the height.
    EXPECT_EQ(blocksNow(), c.height);
    // Stored row s (bytes s + 1) is picture row height - 1 - s.
    const std::size_t pixelBytes = (static_cast<std::size_t>(c.width) * c.bits + 7) / 8;
    // Picture row i was stored as row height - 1 - i and so holds the byte height - i: of 4 rows
    // the top one holds 4. The last pixel byte is compared whole, even where the width ends inside
    // it.
    for (std::int32_t i = 0; i < c.height; ++i) {
      bytes_t expect(c.rowBytes, 0);
      std::fill_n(expect.begin(), pixelBytes, static_cast<std::uint8_t>(c.height - i));
      EXPECT_EQ(row(in, static_cast<std::uint32_t>(i)), expect);
    }
  }
}

TEST_F(bmpFileTest, RowsStartAtThePixelDataOffset) {
  for (std::uint32_t gap : {0u, 4u, 100u}) {
    SCOPED_TRACE(testing::Message() << "gap " << gap);
    file_t f{8, 6, 2, 12, 12};  // a short palette of 12 entries
    bytes_t b = f.bytes();
    // The palette takes 12 * 4 = 48 bytes after the 54 of the headers. The filler goes between
    // palette and rows, so a reader that took the rows to follow the palette would show 0xEE in
    // them.
    b.insert(b.begin() + 54 + 48, gap, 0xEE);
    // Bytes 10 to 13 of a bitmap file give the offset of the pixel data.
    put32(b, 10, 54 + 48 + gap);
    const auto p = save("in.bmp", b);
    bmp_t in(p.c_str(), bmp_t::in_e, 8);
    ASSERT_FALSE(!in) << in.faultText();
    EXPECT_FALSE(in.incomplete());
    // Row 1, the bottom one, is stored first and holds ones; its 6 pixels are padded to 8 bytes.
    EXPECT_EQ(row(in, 1), (bytes_t{1, 1, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(row(in, 0), (bytes_t{2, 2, 2, 2, 2, 2, 0, 0}));
  }
  // Rows that would start beyond the end of the file are all missing.
  bytes_t b = file_t{24, 4, 2}.bytes();
  put32(b, 10, 4000);
  const auto p = save("far.bmp", b);
  bmp_t in(p.c_str(), bmp_t::in_e, 8);
  // Missing rows are not a reason to refuse the picture: it opens, is marked incomplete and shows
  // zeros.
  ASSERT_FALSE(!in) << in.faultText();
  EXPECT_TRUE(in.incomplete());
  EXPECT_EQ(in.rowsInFile(), 0u);
  EXPECT_EQ(row(in, 0), bytes_t(12, 0));
  EXPECT_EQ(row(in, 1), bytes_t(12, 0));
}

TEST_F(bmpFileTest, CreatesTheFileOfAKnownPicture) {
  const auto p = path("out.bmp");
  {
    bmp_t out(p.c_str(), bmp_t::out_e, 24);
    ASSERT_EQ(out.fault(), fault_t::none_e);
    EXPECT_TRUE(!out);            // no rows before sizes
    EXPECT_FALSE(fs::exists(p));  // the file appears only when written whole
    // Rows come first, then columns: 2 rows of 5 pixels. Until this call the picture has no rows
    // and counts as not usable, though without a fault.
    ASSERT_TRUE(out.sizes(2, 5));
    EXPECT_FALSE(!out);
    setRow(out, 0, 0xA0);  // top row
    setRow(out, 1, 0xB1);
    EXPECT_TRUE(out.close());
  }
  // The header field by field, low byte first: the file length 0x58 = 88, which is 54 + 2 * 16 +
  // 2; the pixel offset 0x36 = 54; the info header's size 40; width 5, height 2, one plane, 24
  // bits; 32 bytes of pixels; and 0x0EC4 = 3780 pixels per metre both ways.
  bytes_t expect = {0x42, 0x4D, 0x58, 0, 0,    0, 0,    0, 0, 0, 0x36, 0,    0, 0,
                    0x28, 0,    0,    0, 0x05, 0, 0,    0, 2, 0, 0,    0,    1, 0,
                    0x18, 0,    0,    0, 0,    0, 0x20, 0, 0, 0, 0xC4, 0x0E, 0, 0,
                    0xC4, 0x0E, 0,    0, 0,    0, 0,    0, 0, 0, 0,    0};
  // The bottom row goes first. setRow fills the sixteenth byte, the padding, as well, and it is
  // written as it stands.
  expect.insert(expect.end(), 16, 0xB1);
  expect.insert(expect.end(), 16, 0xA0);
  expect.insert(expect.end(), 2, 0);
  EXPECT_EQ(readAll(p), expect);
}

TEST_F(bmpFileTest, CreatedFilesHaveTheirDepthsPaletteAndLength) {
  // Depths 0 and 3 both give 8 bits. The offset is 54 plus 4 bytes for each palette entry: 54 + 4
  // * 256 = 1078, 54 + 4 * 16 = 118, 54 + 4 * 2 = 62, and no palette at 24 bits.
  struct {
    int nBits;
    unsigned bits;
    std::uint32_t offset;
  } const cases[] = {{0, 8, 1078}, {3, 8, 1078}, {8, 8, 1078},
                     {4, 4, 118},  {1, 1, 62},   {24, 24, 54}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nBits " << c.nBits);
    const auto p = path("out.bmp");
    {
      // Nobody calls close here: the destructor writes the file at the end of this block, and only
      // then can it be read.
      bmp_t out(p.c_str(), bmp_t::out_e, c.nBits);
      ASSERT_TRUE(out.sizes(3, 10));
      EXPECT_EQ(out.bits(), c.bits);
    }
    const bytes_t b = readAll(p);
    const std::uint32_t len = stride(10, c.bits);
    ASSERT_EQ(b.size(), c.offset + 3 * len + 2);
    EXPECT_EQ(get32(b, 2), b.size());
    EXPECT_EQ(get32(b, 10), c.offset);
    EXPECT_EQ(b[28], c.bits);
    if (c.bits == 8) {  // the grey scale
      // The multiplication puts i into blue, green and red and leaves the fourth byte 0: entry 2
      // is 0x020202.
      for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ(get32(b, 54 + 4 * i), i * 0x10101u);
    }

    bmp_t back(p.c_str(), bmp_t::in_e, 8);
    ASSERT_FALSE(!back) << back.faultText();
    EXPECT_EQ(back.bits(), c.bits);
    EXPECT_EQ(back.ySize(), 3u);
    EXPECT_EQ(back.xSize(), 10u);
  }
}

TEST_F(bmpFileTest, AMissingFileIsNotCreated) {
  const auto p = path("missing.bmp");
  // Updating needs an existing file as much as reading does; neither mode may create one.
  for (auto mode : {bmp_t::in_e, bmp_t::update_e}) {
    bmp_t in(p.c_str(), mode, 8);
    EXPECT_TRUE(!in);
    EXPECT_EQ(in.Fstr, nullptr);
    EXPECT_EQ(in.BmpHdr, nullptr);
    EXPECT_EQ(in.xSize(), 0u);
    EXPECT_EQ(in.ySize(), 0u);
    EXPECT_EQ(in.fault(), fault_t::cannotOpen_e);
    EXPECT_NE(in.faultText().find("No such file"), std::string::npos) << in.faultText();
    EXPECT_FALSE(in.sizes(2, 2));
    // Nothing was opened, so there is nothing to write and closing succeeds, in contrast to an
    // update that was refused.
    EXPECT_TRUE(in.close());
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(bmpFileTest, AnInPictureIsNeverWrittenOrResized) {
  file_t f{8, 10, 3, 256};
  bytes_t b = f.bytes();
  b.insert(b.end(), 7, 0x55);  // trailing bytes that a write-back would cut
  const auto p = save("in.bmp", b);
  {
    bmp_t in(p.c_str(), bmp_t::in_e, 8);
    ASSERT_FALSE(!in);
    // The rows in memory may be changed, and the change can be read back below; it just never
    // reaches the file.
    setRow(in, 0, 0xEE);
    EXPECT_FALSE(in.sizes(5, 5));
    EXPECT_EQ(in.ySize(), 3u);
    EXPECT_EQ(in.xSize(), 10u);
    EXPECT_EQ(row(in, 0), bytes_t(12, 0xEE));
    bmp_t other(p.c_str(), bmp_t::in_e, 8);
    EXPECT_FALSE(in.setFrom(other));
    // With nothing to write for an input picture, flush reports success.
    EXPECT_TRUE(in.flush());
  }
  // Read after the destructor has run, the last moment at which a write could happen.
  EXPECT_EQ(readAll(p), b);

  const auto junk = save("junk.bmp", bytes_t(100, 'x'));
  { bmp_t in(junk.c_str(), bmp_t::in_e, 8); }
  EXPECT_EQ(readAll(junk), bytes_t(100, 'x'));
}

TEST_F(bmpFileTest, ASecondOpenWritesTheFirstPicture) {
  const auto first = path("first.bmp");
  const auto second = path("second.bmp");
  bmp_t out(first.c_str(), bmp_t::out_e, 24);
  ASSERT_TRUE(out.sizes(1, 1));
  out.open(second.c_str(), 24);
  // The first file is complete while out still exists, so it was open that wrote it and not the
  // destructor. One pixel takes 3 bytes, padded to 4.
  EXPECT_EQ(fs::file_size(first), 54u + 4 + 2);
  // The second picture has no size yet, hence no file and no rows.
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(!out);
}

TEST_F(bmpFileTest, TruncatedFilesOpenWithTheirTopRowsZero) {
  // rowsInFile counts whole rows only: 16 + 5 bytes hold one row and a part of the next, which
  // gives 1.
  struct {
    const char* name;
    std::int32_t height;
    std::size_t cut;  // bytes of rows the file keeps
    std::uint32_t rowsInFile;
  } const cases[] = {
      {"halfway", 4, 2 * 16, 2},
      {"midRow", 4, 16 + 5, 1},
      {"noRows", 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_t f{24, 5, c.height};
    bytes_t b = f.bytes();
    b.resize(54 + c.cut);
    const auto p = save("cut.bmp", b);
    bmp_t in(p.c_str(), bmp_t::in_e, 8);
    ASSERT_FALSE(!in) << in.faultText();
    EXPECT_TRUE(in.incomplete());
    EXPECT_EQ(in.rowsInFile(), c.rowsInFile);
    const auto h = static_cast<std::uint32_t>(c.height);
    for (std::uint32_t s = 0; s < h; ++s) {  // stored row s is picture row h - 1 - s
      bytes_t expect(16, 0);                 // 15 bytes of pixels, then a pad byte that stays zero
      // The pixel bytes of stored row s that survive the cut. With 21 bytes kept, row 0 has
      // min(15, 21) = 15, row 1 has 21 - 16 = 5 and row 2 none. The comparison comes first because
      // the unsigned subtraction would wrap.
      const std::size_t have = std::min<std::size_t>(15, c.cut > 16 * s ? c.cut - 16 * s : 0);
      std::fill_n(expect.begin(), have, static_cast<std::uint8_t>(s + 1));
      EXPECT_EQ(row(in, h - 1 - s), expect) << "stored row " << s;
    }
  }
}

TEST_F(bmpFileTest, SizesTheFileCannotBackAreRefusedBeforeAllocating) {
  // A picture without rows or columns is no fault, although it has no pixels to use; the other two
  // are refused with one.
  struct {
    const char* name;
    unsigned bits;
    std::int32_t width, height;
    fault_t fault;
  } const cases[] = {
      {"tooLarge", 24, 65535, 65535, fault_t::tooLarge_e},         // 12.9 GB of rows
      {"tinyFileHugeRows", 8, 8191, 65535, fault_t::truncated_e},  // 537 MB, none in the file
      {"zeroHeight", 24, 5, 0, fault_t::none_e},
      {"zeroWidth", 24, 0, 5, fault_t::none_e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_t f{c.bits, c.width, c.height, c.bits == 8 ? 256u : 0u};
    // The header still states the full height while the file holds no row at all.
    f.rows = 0;
    const auto p = save("big.bmp", f.bytes());
    bmp_t in(p.c_str(), bmp_t::in_e, 8);
    EXPECT_TRUE(!in);
    EXPECT_EQ(in.fault(), c.fault);
    // Not one row was allocated on the way to the refusal.
    EXPECT_EQ(blocksNow(), 0);
    if (c.fault != fault_t::none_e) {
      EXPECT_EQ(in.ySize(), 0u);
      EXPECT_FALSE(in.faultText().empty());
    }
  }

  const auto p = path("out.bmp");
  bmp_t out(p.c_str(), bmp_t::out_e, 24);
  EXPECT_FALSE(out.sizes(65535, 65535));
  EXPECT_EQ(out.fault(), fault_t::tooLarge_e);
  // 70000 rows don't fit the range of 65535, which is a different fault from a picture that fits
  // the range but needs too much memory.
  EXPECT_FALSE(out.sizes(70000, 5));
  EXPECT_EQ(out.fault(), fault_t::badSize_e);
  EXPECT_TRUE(!out);
  EXPECT_EQ(blocksNow(), 0);
  EXPECT_FALSE(out.close());  // a header without its rows is not written
  EXPECT_FALSE(fs::exists(p));

  // The widest rows and the tallest picture of the header's range are fine.
  bmp_t wide(p.c_str(), bmp_t::out_e, 1);
  EXPECT_TRUE(wide.sizes(2, 65535));
  // 65535 pixels of 1 bit fill 8192 bytes, a multiple of 4.
  EXPECT_EQ(wide.rowBytes(), 8192u);
  bmp_t tall(path("tall.bmp").c_str(), bmp_t::out_e, 24);
  EXPECT_TRUE(tall.sizes(65535, 1));
}

// The limits are the opener's: a picture within the standard ones is refused by smaller ones,
// reading as writing, with the figures in words.
TEST_F(bmpFileTest, TheOpenersLimitsHold) {
  file_t f{24, 100, 50};  // 300-byte rows, 15000 bytes of pixels
  const auto whole = save("whole.bmp", f.bytes());
  // The header keeps saying 50 rows but only 10 are stored, so 40 rows of 300 bytes are missing.
  f.rows = 10;
  const auto cut = save("cut.bmp", f.bytes());
  decode::limits_t held, missing;
  // Each limit is set one byte below what its file needs, 15000 bytes held and 12000 missing, to
  // pin the exact boundary.
  held.heldPixelBytes = 14999;
  missing.missingAllRowsBytes = 300 * 40 - 1;
  {
    bmp_t in(whole.c_str(), bmp_t::in_e, 8, {}, held);
    EXPECT_TRUE(!in);
    EXPECT_EQ(in.fault(), fault_t::tooLarge_e);
    EXPECT_EQ(in.faultText(), "the picture is too large: it needs 15000 bytes, the limit is 14999");
  }
  {
    bmp_t in(cut.c_str(), bmp_t::in_e, 8, {}, missing);
    EXPECT_TRUE(!in);
    EXPECT_EQ(in.fault(), fault_t::truncated_e);
    EXPECT_EQ(in.faultText(), "the file is incomplete: it lacks 40 of its 50 rows");
  }
  {
    const auto out = path("out.bmp");
    bmp_t w(out.c_str(), bmp_t::out_e, 24, {}, held);
    // The same 15000 bytes, now asked for by a picture to be written.
    EXPECT_FALSE(w.sizes(50, 100));
    EXPECT_EQ(w.fault(), fault_t::tooLarge_e);
  }
  // One byte more, and they open.
  held.heldPixelBytes += 1;
  // A picture that needs exactly the limit is accepted.
  missing.missingAllRowsBytes += 1;
  bmp_t a(whole.c_str(), bmp_t::in_e, 8, {}, held);
  EXPECT_FALSE(!a) << a.faultText();
  bmp_t b(cut.c_str(), bmp_t::in_e, 8, {}, missing);
  EXPECT_FALSE(!b) << b.faultText();
  EXPECT_TRUE(b.incomplete());
}

TEST_F(bmpFileTest, FailedAllocationWhileOpeningLeavesNothing) {
  file_t f{24, 5, 4};
  const auto b = f.bytes();
  const auto p = save("in.bmp", b);
  // The picture has 4 rows and each row is one allocation, so this fails the first, each middle
  // one and the last in turn.
  for (std::int64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    for (auto mode : {bmp_t::in_e, bmp_t::update_e}) {
      {
        platform::memtest::failAllocation(n);
        bmp_t in(p.c_str(), mode, 8);
        // Switched off before the checks, so that their own allocations are not the ones to fail.
        platform::memtest::failAllocation(0);
        EXPECT_TRUE(!in);
        EXPECT_EQ(in.fault(), fault_t::noMemory_e);
        // The rows allocated before the failure have been released again.
        EXPECT_EQ(blocksNow(), 0);
        expectNoLocks();
      }
      // Checked after the destructor: an update that failed to open must not write its empty
      // picture over the file.
      EXPECT_EQ(readAll(p), b);
    }
    bmp_t out(path("out.bmp").c_str(), bmp_t::out_e, 24);
    platform::memtest::failAllocation(n);
    // The same failure while sizing a picture to be written.
    EXPECT_FALSE(out.sizes(4, 5));
    platform::memtest::failAllocation(0);
    EXPECT_EQ(out.fault(), fault_t::noMemory_e);
    EXPECT_EQ(blocksNow(), 0);
  }
}

TEST_F(bmpFileTest, UpdateWritesBackARegeneratedHeaderAndNoStaleBytes) {
  file_t f{24, 5, 2};
  bytes_t b = f.bytes();
  put32(b, 38, 1000);  // resolutions and important colours the writer does not keep
  put32(b, 42, 2000);
  put32(b, 50, 7);
  // Ten bytes beyond the picture, which the update has to drop and not leave at the end.
  bytes_t longer = b;
  longer.insert(longer.end(), 10, 0x77);
  const auto p = save("up.bmp", longer);
  {
    bmp_t up(p.c_str(), bmp_t::update_e, 8);
    ASSERT_FALSE(!up) << up.faultText();
    EXPECT_TRUE(up.flush());
    expectNoLocks();
  }
  // What the writer makes of it: its own resolution of 3780, no important colours, the true length
  // 54 + 32 + 2 = 88, and two zero bytes at the end.
  bytes_t expect = b;
  put32(expect, 38, 3780);
  put32(expect, 42, 3780);
  put32(expect, 50, 0);
  put32(expect, 2, 88);
  expect[54 + 15] = expect[54 + 31] = 0;  // pad bytes are not kept
  expect.insert(expect.end(), 2, 0);
  EXPECT_EQ(readAll(p), expect);

  {  // a smaller picture leaves nothing of the larger one behind
    bmp_t up(p.c_str(), bmp_t::update_e, 8);
    // An update may change the size. Two pixels take 6 bytes, padded to 8, and the file has to
    // shrink to 54 + 8 + 2 = 64.
    ASSERT_TRUE(up.sizes(1, 2));
    setRow(up, 0, 9);
    EXPECT_TRUE(up.close());
  }
  const bytes_t small = readAll(p);
  ASSERT_EQ(small.size(), 54u + 8 + 2);
  EXPECT_EQ(get32(small, 2), 64u);
  EXPECT_EQ(bytes_t(small.begin() + 54, small.end()), (bytes_t{9, 9, 9, 9, 9, 9, 9, 9, 0, 0}));

  {  // changed rows of a paletted file go back with its palette
    file_t g{8, 3, 2, 256};
    const auto q = save("pal.bmp", g.bytes());
    {
      // The 24 given here has no effect on the file's own depth of 8: the rows below are still 3
      // pixels and one pad byte.
      bmp_t up(q.c_str(), bmp_t::update_e, 24);
      ASSERT_FALSE(!up);
      setRow(up, 0, 0x42);
    }
    bmp_t in(q.c_str(), bmp_t::in_e, 8);
    EXPECT_EQ(row(in, 0), (bytes_t{0x42, 0x42, 0x42, 0}));
    EXPECT_EQ(row(in, 1), (bytes_t{1, 1, 1, 0}));
    EXPECT_EQ(std::memcmp(in.BmpHdr->palet.LUT, bytes_t(g.bytes()).data() + 54, 1024), 0);
  }
}

TEST_F(bmpFileTest, UpdateLeavesAFileItCannotWriteFaithfullyUnchanged) {
  // The first two are not pictures at all and never open. The others fail with notWritable:
  // writing them back would not give the same picture in the same form, so the file is left alone.
  struct {
    const char* name;
    bytes_t bytes;
    fault_t fault;  // after flush
  } cases[] = {
      {"notABitmap", bytes_t(300, 'x'), fault_t::notPicture_e},
      {"tooShort", bytes_t(20, 'B'), fault_t::notPicture_e},
      {"depth32", {}, fault_t::notWritable_e},
      {"compressed", {}, fault_t::notWritable_e},
      {"shortPalette", file_t{8, 4, 2, 252, 252}.bytes(), fault_t::notWritable_e},
      {"gapBeforeRows", {}, fault_t::notWritable_e},
      {"incomplete", {}, fault_t::notWritable_e},
      {"palette24", file_t{24, 4, 2, 2, 2}.bytes(), fault_t::notWritable_e},
  };
  // Single header fields are changed here: offset 28 holds the bits per pixel, 30 the compression
  // and 10 the start of the pixel data.
  cases[2].bytes = file_t{24, 4, 2}.bytes();
  put16(cases[2].bytes, 28, 32);
  cases[3].bytes = file_t{8, 4, 2, 256}.bytes();
  put32(cases[3].bytes, 30, 1);
  cases[5].bytes = file_t{24, 4, 2}.bytes();
  put32(cases[5].bytes, 10, 58);
  // Four bytes between header and rows, to agree with the offset of 58 set above.
  cases[5].bytes.insert(cases[5].bytes.begin() + 54, 4, 0xEE);
  cases[6].bytes = file_t{24, 4, 3}.bytes();
  cases[6].bytes.resize(cases[6].bytes.size() - 5);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = save("up.bmp", c.bytes);
    {
      bmp_t up(p.c_str(), bmp_t::update_e, 8);
      // Where the file did open, a row is changed too, so that the unchanged file at the end
      // proves that nothing was written.
      if (!!up) setRow(up, 0, 0x99);
      EXPECT_FALSE(up.flush());
      EXPECT_EQ(up.fault(), c.fault);
      // Accepting a new size would turn the object into a fresh picture and let it overwrite the
      // file. The first fault also has to stay the reported one.
      EXPECT_FALSE(up.sizes(1, 1));  // not even as a new picture
      EXPECT_EQ(up.fault(), c.fault);
      bmp_t other(path("other.bmp").c_str(), bmp_t::out_e, 24);
      EXPECT_FALSE(up.setFrom(other));
      EXPECT_FALSE(up.close());
    }
    // Compared once the destructor is through as well.
    EXPECT_EQ(readAll(p), c.bytes);
  }
}

TEST_F(bmpFileTest, SetFromMakesABlankPictureOfTheSameSizeAndPalette) {
  file_t f{4, 9, 3, 16};
  const auto p = save("in.bmp", f.bytes());
  bmp_t in(p.c_str(), bmp_t::in_e, 8);
  ASSERT_FALSE(!in);
  bmp_t out(path("out.bmp").c_str(), bmp_t::out_e, 24);
  // The depth comes from the source with the size and the palette: opened for 24 bits, out becomes
  // a 4-bit picture.
  ASSERT_TRUE(out.setFrom(in));
  EXPECT_EQ(out.xSize(), 9u);
  EXPECT_EQ(out.ySize(), 3u);
  EXPECT_EQ(out.bits(), 4u);
  EXPECT_EQ(out.rowBytes(), 8u);
  // The pixels are not copied; the rows start as zeros.
  EXPECT_EQ(row(out, 2), bytes_t(8, 0));
  // 16 entries of 4 bytes. The entries are equal but lie in memory of their own, as the next check
  // shows.
  EXPECT_EQ(std::memcmp(out.BmpHdr->palet.LUT, in.BmpHdr->palet.LUT, 64), 0);
  EXPECT_NE(out.BmpHdr->palet.LUT, in.BmpHdr->palet.LUT);
}

TEST_F(bmpFileTest, OnlyRegularFilesAreOpened) {
  const auto fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto full = path("full.bmp");
  // A link to a device: what counts is what the name leads to, not the link.
  fs::create_symlink("/dev/full", full);
  const auto dir = path("folder.bmp");
  fs::create_directory(dir);
  ::alarm(20);  // a FIFO opened for reading would wait for a writer for ever
  for (const fs::path& p : {dir, fifo, fs::path("/dev/null"), full}) {
    for (auto mode : {bmp_t::in_e, bmp_t::out_e, bmp_t::update_e}) {
      SCOPED_TRACE(testing::Message() << p << " mode " << mode);
      bmp_t b(p.c_str(), mode, 24);
      EXPECT_TRUE(!b);
      EXPECT_EQ(b.Fstr, nullptr);
      EXPECT_EQ(b.fault(), fault_t::notRegular_e);
      EXPECT_FALSE(b.faultText().empty());
    }
  }
  ::alarm(0);
  // The modes that write have not replaced the directory or the FIFO by a file either.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Writing beyond the file-size limit fails as a full disk does.
class fileSizeLimit_t {
 public:
  // Lowers the limit for as long as the object lives; the destructor puts back both the limit and
  // the signal handler.
  explicit fileSizeLimit_t(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // code under test can report.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved_;
    // Only the soft limit is lowered. An ordinary process may raise that again up to the hard
    // limit, which the destructor relies on.
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~fileSizeLimit_t() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

TEST_F(bmpFileTest, AFailedWriteIsReported) {
  const auto p = path("out.bmp");
  bmp_t out(p.c_str(), bmp_t::out_e, 24);
  ASSERT_TRUE(out.sizes(1000, 1000));  // 3 MB: more than the stream buffer holds
  {
    const fileSizeLimit_t limit(4096);
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.fault(), fault_t::writeFailed_e);
    EXPECT_NE(out.faultText().find("too large"), std::string::npos) << out.faultText();
    // Closing after a failed flush must not turn the failure into a success.
    EXPECT_FALSE(out.close());
    EXPECT_EQ(out.fault(), fault_t::writeFailed_e);
  }
  EXPECT_FALSE(fs::exists(p));  // nor any part of it
  // The folder is empty, so no temporary file has been left behind under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(p).parent_path()), {}), 0);

  // The same with the whole picture inside the stream buffer until the final flush.
  bmp_t small(p.c_str(), bmp_t::out_e, 24);
  // 100 rows of 300 bytes, about 30 KB in all, yet still far above the limit of 1000.
  ASSERT_TRUE(small.sizes(100, 100));
  const fileSizeLimit_t limit(1000);
  EXPECT_FALSE(small.close());
  EXPECT_EQ(small.fault(), fault_t::writeFailed_e);
}

TEST_F(bmpFileTest, FilesWithoutPermissionCannotBeOpened) {
  // Permission bits don't stop root, so the opens below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any file";
  const auto p = save("locked.bmp", file_t{}.bytes());
  // Readable but not writable: both modes that write must refuse at opening and not wait until
  // there is something to save.
  fs::permissions(p, fs::perms::owner_read);
  for (auto mode : {bmp_t::out_e, bmp_t::update_e}) {
    bmp_t b(p.c_str(), mode, 24);
    EXPECT_TRUE(!b);
    EXPECT_EQ(b.fault(), fault_t::cannotOpen_e);
    EXPECT_NE(b.faultText().find("Permission denied"), std::string::npos) << b.faultText();
  }
  fs::permissions(p, fs::perms::none);
  bmp_t in(p.c_str(), bmp_t::in_e, 8);
  EXPECT_EQ(in.fault(), fault_t::cannotOpen_e);
  // Given back so that the test can read the file and see that it is unchanged.
  fs::permissions(p, fs::perms::owner_all);
  EXPECT_EQ(readAll(p), file_t{}.bytes());
}

}  // namespace
