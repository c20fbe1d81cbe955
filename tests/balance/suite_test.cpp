// The public test suites: every good bitmap and every PNG file is measured, on pixels that
// are exactly the suite's own picture, with sums that are exactly those of its pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "../bmpwin/sha256.h"
#include "../support/manifest.h"
#include "balance/balance.h"
#include "bmpwin/bmpw.h"
#include "testpict.h"

using namespace testpict;
using bmptest::sha256;

namespace {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

using bytes_t = std::vector<std::uint8_t>;

// The analysis copy's pixels as R, G, B bytes, top row first, read by the rows' depth.
bytes_t rgbOf(const bmp_t& in) {
  bytes_t rgb;
  const unsigned bits = in.bits();
  for (std::uint32_t i = 0; i < in.ySize(); ++i) {
    rowLock_t row(in, i);
    const std::uint8_t* r = row.data();
    for (std::uint32_t j = 0; j < in.xSize(); ++j) {
      if (bits == 24) {
        rgb.insert(rgb.end(), {r[3 * j + 2], r[3 * j + 1], r[3 * j]});
        continue;
      }
      const palRGB_t e = in.BmpHdr->palet.entry(pixelIndex(r, j, bits));
      rgb.insert(rgb.end(), {e.red, e.grn, e.blu});
    }
  }
  return rgb;
}

// Opens and measures one file; its pixels must be one of the accepted pictures (sha256 of the
// R, G, B bytes, ';' between several) and the sums exactly those of its pixels.
void expectMeasuredExactly(const fs::path& file, const std::string& accepted) {
  const bmp_t pict(file.string(), bmp_t::in_e, 8);
  const balance_t m = measure(pict);
  ASSERT_NE(m.status, balanceStatus_t::unusable_e) << m.problem;
  ASSERT_TRUE(pict.bits() == 1 || pict.bits() == 4 || pict.bits() == 8 || pict.bits() == 24);
  const bytes_t rgb = rgbOf(pict);
  EXPECT_NE((";" + accepted + ";").find(";" + sha256(rgb) + ";"), std::string::npos)
      << "the pixels differ from the suite's picture";

  const std::uint32_t rows = m.rows, clms = m.clms;
  ASSERT_EQ(rgb.size(), std::size_t{3} * rows * clms);
  std::uint64_t bright = 0;
  i128 x = 0, y = 0;
  u128 q = 0;
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < clms; ++j) {
      const std::uint8_t* p = &rgb[3 * (std::size_t{i} * clms + j)];
      const int b = p[0] + p[1] + p[2];
      const i128 k = 765 - b;
      bright += static_cast<std::uint64_t>(b);
      x += k * (2 * i128{j} - clms);
      y += k * (i128{rows} - 2 * i128{i});
      const i128 dy = (2 * i128{i} - rows) * clms, dx = (2 * i128{j} - clms) * rows;
      q += static_cast<u128>(k * std::max(dy < 0 ? -dy : dy, dx < 0 ? -dx : dx));
    }
  }
  EXPECT_EQ(m.bright_sum, bright);
  EXPECT_EQ(m.xview_c, x);
  EXPECT_EQ(m.yview_c, y);
  EXPECT_EQ(m.quadr_hi, static_cast<std::uint64_t>(q >> 64));
  EXPECT_EQ(m.quadr_lo, static_cast<std::uint64_t>(q));
}

TEST(Suite, EveryGoodBitmapIsMeasuredExactly) {
  const fs::path suite = VANTORIL_BMPSUITE;
  if (!fs::exists(suite / "manifest.tsv")) GTEST_SKIP() << "no bitmap test suite at " << suite;
  int measured = 0;
  for (const auto& r : tsv::read(suite / "manifest.tsv")) {
    if (r.at("category") != "g") continue;
    SCOPED_TRACE(r.at("path"));
    expectMeasuredExactly(suite / r.at("path"), r.at("suite_ref_sha256"));
    ++measured;
  }
  EXPECT_EQ(measured, 27);
}

TEST(Suite, EveryPngIsMeasuredExactly) {
  const fs::path suite = VANTORIL_PNGSUITE;
  if (!fs::exists(suite / "manifest.tsv")) GTEST_SKIP() << "no PNG test suite at " << suite;
  int measured = 0;
  for (const auto& r : tsv::read(suite / "manifest.tsv")) {
    SCOPED_TRACE(r.at("file"));
    expectMeasuredExactly(suite / r.at("file"), r.at("ref_sha256"));
    ++measured;
  }
  EXPECT_GT(measured, 0);
}

}  // namespace
