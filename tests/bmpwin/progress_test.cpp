// Reading a picture tells its progress hook how far it has come; the hook can stop the read.
#include <algorithm>
#include <utility>
#include <vector>

#include "bmptest.h"

namespace {

using namespace bmptest;
using progressTest = rasterTest;
using calls_t = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct size_t_ {
  std::int32_t width, height;
};
// A tiny picture, one of several blocks, and one large enough to be faulted in on other threads.
const size_t_ sizes[] = {{5, 3}, {4000, 2000}, {4800, 4700}};

// Every row arrives as stored, the hook is told a few times, in order, ending at all rows.
TEST_F(progressTest, TheHookCountsTheRowsAsTheyAreRead) {
  for (const size_t_& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
    file_t f{24, s.width, s.height};
    const auto p = save("in.bmp", f.bytes());
    calls_t calls;
    bmp_t in(p.c_str(), bmp_t::in_e, 8, [&](std::uint32_t done, std::uint32_t total) {
      calls.emplace_back(done, total);
      return true;
    });
    ASSERT_FALSE(!in) << in.faultText();
    const auto h = static_cast<std::uint32_t>(s.height);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), std::make_pair(0u, h));
    EXPECT_EQ(calls.back(), std::make_pair(h, h));
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
    // About once a block of rows, never once a row.
    const std::uint64_t bytes = std::uint64_t{in.rowBytes()} * h;
    const std::uint64_t perMiB =
        std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / in.rowBytes());
    EXPECT_LE(calls.size(), 2 + std::max<std::uint64_t>(bytes >> 20, (h + perMiB - 1) / perMiB));
    // Stored row s holds the byte s + 1 (a row of zeros every 256, which is not copied).
    const std::size_t pixelBytes = static_cast<std::size_t>(s.width) * 3;
    for (std::uint32_t i = 0; i < h; ++i) {
      rowLock_t r(in, i);
      const auto v = static_cast<std::uint8_t>(h - i);
      ASSERT_TRUE(
          std::all_of(r.data(), r.data() + pixelBytes, [&](std::uint8_t b) { return b == v; }))
          << "row " << i;
      ASSERT_TRUE(std::all_of(r.data() + pixelBytes, r.data() + in.rowBytes(),
                              [](std::uint8_t b) { return b == 0; }));
    }
  }
}

// A hook that says stop ends the read there: no picture, nothing allocated, the fault says so.
TEST_F(progressTest, AHookThatSaysStopEndsTheReadAndKeepsNothing) {
  for (const size_t_& s : sizes) {
    for (std::size_t stopAt : {1u, 2u}) {
      SCOPED_TRACE(testing::Message()
                   << s.width << " x " << s.height << ", stop at call " << stopAt);
      file_t f{24, s.width, s.height};
      const auto p = save("in.bmp", f.bytes());
      calls_t calls;
      bmp_t in(p.c_str(), bmp_t::in_e, 8, [&](std::uint32_t done, std::uint32_t total) {
        calls.emplace_back(done, total);
        return calls.size() < stopAt;
      });
      EXPECT_TRUE(!in);
      EXPECT_EQ(in.fault(), fault_t::cancelled_e);
      EXPECT_EQ(in.faultCode(), "cancelled");
      EXPECT_EQ(in.faultText(), "the reading of the picture was cancelled");
      EXPECT_EQ(in.xSize(), 0u);
      EXPECT_EQ(blocksNow(), 0);
      expectNoLocks();
      // Not asked again once it said stop; a picture of several blocks stops before its end.
      ASSERT_EQ(calls.size(), stopAt);
      if (s.height > 3) {
        EXPECT_LT(calls.back().first, static_cast<std::uint32_t>(s.height));
      }
    }
  }
}

// A large file cut within its rows, its memory faulted in ahead: the rows it holds, the rest zero.
TEST_F(progressTest, ACutLargeFileHoldsTheRowsItHas) {
  constexpr std::int32_t w = 4800, h = 4700;
  for (std::int32_t stored : {800, 2000, 4699}) {
    SCOPED_TRACE(testing::Message() << stored << " rows stored");
    file_t f{24, w, h, 0, 0, stored};
    const auto p = save("in.bmp", f.bytes());
    bmp_t in(p.c_str(), bmp_t::in_e, 8);
    ASSERT_FALSE(!in) << in.faultText();
    EXPECT_TRUE(in.incomplete());
    EXPECT_EQ(in.rowsInFile(), static_cast<std::uint32_t>(stored));
    for (std::uint32_t i = 0; i < h; ++i) {
      const auto s = static_cast<std::int32_t>(h - 1 - i);
      const auto v = static_cast<std::uint8_t>(s < stored ? s + 1 : 0);
      rowLock_t r(in, i);
      ASSERT_TRUE(
          std::all_of(r.data(), r.data() + in.rowBytes(), [&](std::uint8_t b) { return b == v; }))
          << "row " << i;
    }
  }
}

}  // namespace
