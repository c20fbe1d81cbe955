// The byte matrix: sizes, row order on streams, and failed allocations.
#include <sys/mman.h>

#include <sstream>

#include "bmptest.h"

namespace {

using namespace bmptest;
using matrixTest = rasterTest;

// Each row is a block of its own, so the block count equals the rows, and it starts from 0 again
// as each case's matrix is destroyed. With no rows the rounded width is still kept.
TEST_F(matrixTest, SizesRoundsRowsUpToFourBytesAllZero) {
  struct {
    std::uint32_t rows;
    std::uint64_t clms;
    std::uint32_t rounded;
  } const cases[] = {{3, 5, 8}, {1, 4, 4}, {2, 1, 4}, {4, 65535, 65536}, {0, 5, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.clms);
    byteMatr_t m;
    EXPECT_TRUE(m.sizes(c.rows, c.clms));
    EXPECT_EQ(m.clms, c.rounded);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(!m, c.rows == 0);
    EXPECT_EQ(m.Rows() == nullptr, c.rows == 0);
    EXPECT_EQ(blocksNow(), c.rows);
    for (std::uint32_t i = 0; i < c.rows; ++i) {
      EXPECT_EQ(platform::GlobalSize(m[i]), c.rounded);
      EXPECT_EQ(row(m, i), bytes_t(c.rounded, 0));
    }
  }
}

TEST_F(matrixTest, SizesAgainDiscardsTheContent) {
  byteMatr_t m(2, 4);
  setRow(m, 0, 7);
  setRow(m, 1, 9);
  // Asking for the same size again must still zero the rows, not keep them because they fit.
  ASSERT_TRUE(m.sizes(2, 4));
  EXPECT_EQ(row(m, 0), bytes_t(4, 0));
  EXPECT_EQ(row(m, 1), bytes_t(4, 0));
  EXPECT_EQ(blocksNow(), 2);
}

// Bitmap files store the bottom row first, so the first four bytes belong to row 1. Six bytes fill
// row 1 and half of row 0, whose rest stays zero.
TEST_F(matrixTest, StreamsCarryTheLastRowFirst) {
  byteMatr_t m(2, 4);
  setRow(m, 0, 0xA0);
  setRow(m, 1, 0xB1);
  std::ostringstream out;
  out << m;
  EXPECT_EQ(out.str(), std::string("\xB1\xB1\xB1\xB1\xA0\xA0\xA0\xA0"));

  struct {
    std::string input;
    bytes_t row0, row1;
    bool good;
  } const cases[] = {
      {"\x01\x02\x03\x04\x05\x06\x07\x08", {5, 6, 7, 8}, {1, 2, 3, 4}, true},
      {"\x01\x02\x03\x04\x05\x06", {5, 6, 0, 0}, {1, 2, 3, 4}, false},  // ran out mid-row
      {"\x01\x02", {0, 0, 0, 0}, {1, 2, 0, 0}, false},
  };
  for (const auto& c : cases) {
    byteMatr_t in(2, 4);
    std::istringstream is(c.input);
    is >> in;
    EXPECT_EQ(row(in, 0), c.row0);
    EXPECT_EQ(row(in, 1), c.row1);
    // Reading exactly the eight bytes needed does not touch the end, so the stream stays good;
    // asking for more than it holds does not.
    EXPECT_EQ(is.good(), c.good);
  }
}

TEST_F(matrixTest, AMatrixWithoutRowsLeavesTheStreamAlone) {
  byteMatr_t m;
  std::stringstream s("abc");
  s << m;
  s >> m;
  EXPECT_TRUE(s.good());
  EXPECT_EQ(s.tellg(), 0);
  EXPECT_EQ(s.str(), "abc");
}

TEST_F(matrixTest, FailedAllocationPartWayLeavesNoBlockAndNoTable) {
  constexpr std::uint32_t rows = 6;
  for (std::int64_t n = 1; n <= rows; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    // Made before the failure is set, so the call that fails has two old rows to give up as well
    // as the new ones it got.
    byteMatr_t m(2, 8);
    platform::memtest::failAllocation(n);
    EXPECT_FALSE(m.sizes(rows, 16));
    // Turns the failure off so that it cannot hit the next round's matrix.
    platform::memtest::failAllocation(0);
    EXPECT_TRUE(!m);
    EXPECT_EQ(m.Rows(), nullptr);
    EXPECT_EQ(blocksNow(), 0);
    EXPECT_EQ(m.rows, rows);  // the sizes asked for stay, as after sizes(0, n)
    EXPECT_EQ(m.clms, 16u);
  }
}

// The last case is a single row one byte over the limit. No blocks may exist afterwards, so the
// size is judged as a whole and not row by row.
TEST_F(matrixTest, SizesBeyondTheLimitsAllocateNothing) {
  struct {
    std::uint32_t rows;
    std::uint64_t clms;
  } const cases[] = {
      {65535, 196608},              // 24 bits x 65535 pixels: 12.9 GB
      {2, std::uint64_t{1} << 32},  // a row longer than any block
      {2, UINT64_MAX},              // would wrap round to 0 when rounded
      {1, decode::limits_t{}.heldPixelBytes + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.clms);
    byteMatr_t m;
    EXPECT_FALSE(m.sizes(c.rows, c.clms));
    EXPECT_TRUE(!m);
    EXPECT_EQ(blocksNow(), 0);
  }
}

// Pixels far along the widest rows: the byte offset passes 32 bits for 4-bit rows. The row
// is reserved, not touched, but for the bytes read.
TEST(pixelIndexTest, FindsPixelsBeyondTwoToTheThirtyInARow) {
  // Covers the furthest byte used, 2^29 + 5, with a page to spare.
  const std::size_t size = (std::size_t{1} << 29) + 4096;
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "no address space for a reserved row";
  auto* row = static_cast<std::uint8_t*>(map);
  struct {
    unsigned bits;
    // Chosen so that j * bits passes 32 bits: 4-bit pixel 2^30 + 1 starts at bit 2^32 + 4, which
    // would wrap to byte 0. It really lies in byte 2^29 and, being odd, in the low half: 0xA of
    // 0x3A.
    std::uint32_t j;
    std::size_t byte;
    std::uint8_t value;
    unsigned index;
  } const cases[] = {
      {4, (1u << 30) + 1, std::size_t{1} << 29, 0x3A, 0xA},
      {1, 0xFFFFFFFFu, (std::size_t{1} << 29) - 1, 0x01, 1},
      {8, (1u << 29) + 5, (std::size_t{1} << 29) + 5, 0xC7, 0xC7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, pixel " << c.j);
    row[c.byte] = c.value;
    EXPECT_EQ(pixelIndex(row, c.j, c.bits), c.index);
    // Clears the byte so that no case can find a value left by an earlier one.
    row[c.byte] = 0;
  }
  ::munmap(map, size);
}

}  // namespace
