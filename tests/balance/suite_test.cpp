// The public bitmap test suite: every good picture we read is measured exactly as its
// reference pixels say.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "balance/balance.h"
#include "bmpwin/bmpw.h"
#include "testpict.h"

using namespace testpict;

namespace {

__extension__ typedef __int128 i128;

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream s(line);
  std::string cell;
  while (std::getline(s, cell, '\t')) cells.push_back(cell);
  return cells;
}

TEST(Suite, GoodPicturesMatchTheirReference) {
  const fs::path suite = VANTORIL_BMPSUITE;
  std::ifstream manifest(suite / "manifest.tsv");
  if (!manifest) GTEST_SKIP() << "no bitmap test suite at " << suite;
  std::string line;
  std::getline(manifest, line);
  const std::vector<std::string> head = split(line);
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
  };
  const std::size_t path = column("path"), category = column("category"),
                    doubtful = column("pillow_doubtful"), width = column("ref_width"),
                    height = column("ref_height");
  int measured = 0;
  while (std::getline(manifest, line)) {
    const std::vector<std::string> c = split(line);
    if (c.size() <= std::max({path, category, doubtful, width, height})) continue;
    if (c[category] != "g" || c[doubtful] != "no") continue;
    bmp_t pict((suite / c[path]).string(), bmp_t::in_e, 8);
    const balance_t m = measure(pict);
    if (m.status == balanceStatus_t::unusable_e) continue;  // a kind we do not read
    SCOPED_TRACE(c[path]);
    const std::string rgb = fileText((suite / "ref" / (c[path] + ".rgb")).string());
    const auto rows = static_cast<std::uint32_t>(std::stoul(c[height]));
    const auto clms = static_cast<std::uint32_t>(std::stoul(c[width]));
    ASSERT_EQ(m.rows, rows);
    ASSERT_EQ(m.clms, clms);
    ASSERT_EQ(rgb.size(), std::size_t{3} * rows * clms);
    std::uint64_t bright = 0;
    i128 x = 0, y = 0;
    for (std::uint32_t i = 0; i < rows; ++i) {
      for (std::uint32_t j = 0; j < clms; ++j) {
        const auto* p =
            reinterpret_cast<const unsigned char*>(&rgb[3 * (std::size_t{i} * clms + j)]);
        const int b = p[0] + p[1] + p[2];
        bright += static_cast<std::uint64_t>(b);
        x += i128{765 - b} * (2 * i128{j} - clms);
        y += i128{765 - b} * (i128{rows} - 2 * i128{i});
      }
    }
    EXPECT_EQ(m.bright_sum, bright);
    EXPECT_EQ(m.xview_c, x);
    EXPECT_EQ(m.yview_c, y);
    ++measured;
  }
  EXPECT_GT(measured, 5);
}

}  // namespace
