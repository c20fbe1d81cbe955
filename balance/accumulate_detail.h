// The accumulator's arithmetic, open to the tests that check it at the largest sides.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "balance/balance.h"

namespace balance_detail {

// A picture's sums as the accumulator keeps them; the rectangle sum is 192 bits.
struct totals_t {
  balanceU128_t bright = 0;
  balanceI128_t x = 0;
  balanceI128_t y = 0;
  balanceU128_t qLo = 0;
  std::uint64_t qHi = 0;
  std::uint64_t rows = 0;

  void addQ(balanceU128_t v) {
    qLo += v;
    if (qLo < v) ++qHi;
  }
  void add(const totals_t& o) {
    bright += o.bright;
    x += o.x;
    y += o.y;
    addQ(o.qLo);
    qHi += o.qHi;
    rows += o.rows;
  }
};

// Sum of brightness and of brightness times column over the columns [j0, j1) of one row.
using rangeSums_t =
    std::function<std::pair<std::uint64_t, balanceU128_t>(std::uint32_t j0, std::uint32_t j1)>;

// Adds row i of a rows x clms picture from its range sums, in 64-bit (narrow) or 128-bit
// arithmetic: the row loop without the pixels.
void addRowFrom(std::uint32_t i, std::uint32_t rows, std::uint32_t clms, bool narrow,
                const rangeSums_t& sums, totals_t& t);
// Whether rows of this size may take their sums in 64 bits.
bool narrowRows(std::uint32_t rows, std::uint32_t clms);

// The figures from the totals of a picture that had every row.
balance_t figures(const totals_t& t, std::uint32_t rows, std::uint32_t clms);

}  // namespace balance_detail
