#include "balance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bmpwin/bmpw.h"
#include "rowsplit.h"

using namespace balance_detail;

namespace {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

constexpr std::uint64_t black = 765;  // blackness of a black pixel

// The double nearest to n / d (d > 0), ties to even, by long division: no rounding but the
// last one.
double exactRatio(bool negative, u128 n, u128 d) {
  if (n == 0) return 0.0;
  u128 q = n / d;
  u128 r = n % d;
  int exponent = 0;
  // At least 55 significant bits: 53 kept, one to round by, and one more.
  while (q < (u128{1} << 54)) {
    r <<= 1;
    q <<= 1;
    if (r >= d) {
      r -= d;
      q |= 1;
    }
    --exponent;
  }
  bool sticky = r != 0;
  while (q >= (u128{1} << 55)) {
    sticky = sticky || (q & 1) != 0;
    q >>= 1;
    ++exponent;
  }
  // q has 55 bits: keep 53, round by the two below and the sticky remainder.
  const unsigned low = static_cast<unsigned>(q & 3);
  auto m = static_cast<std::uint64_t>(q >> 2);
  if (low > 2 || (low == 2 && (sticky || (m & 1) != 0))) ++m;
  const double v = std::ldexp(static_cast<double>(m), exponent + 2);
  return negative ? -v : v;
}

double exactRatio(std::int64_t n, u128 d) {
  const bool negative = n < 0;
  const u128 magnitude = negative ? u128{0} - static_cast<u128>(n) : static_cast<u128>(n);
  return exactRatio(negative, magnitude, d);
}

// Sum of brightness and of brightness times column over columns [j0, j1) of one row.
struct segment_t {
  std::uint64_t s = 0;
  std::uint64_t sj = 0;
};

// Sums of one block of at most blockPixels pixels, relative to its first column: short
// enough for 32-bit sums (765 x 255 x 256 / 2 < 2^32). Taken byte by byte, each byte
// weighted by its pixel's column, so that the loop runs over contiguous bytes.
constexpr std::uint32_t blockPixels = 256;
constexpr std::uint32_t blockBytes = 3 * blockPixels;

constexpr std::array<std::uint16_t, blockBytes> columnOfByte = [] {
  std::array<std::uint16_t, blockBytes> c{};
  for (std::uint32_t k = 0; k < blockBytes; ++k) c[k] = static_cast<std::uint16_t>(k / 3);
  return c;
}();

template <std::uint32_t Fixed>
segment_t block24(const std::uint8_t* p, std::uint32_t bytes) {
  if constexpr (Fixed != 0) bytes = Fixed;  // a known count lets the compiler vectorise
  std::uint32_t bs = 0;
  std::uint32_t bsj = 0;
  for (std::uint32_t k = 0; k < bytes; ++k) {
    bs += p[k];
    bsj += std::uint32_t{p[k]} * columnOfByte[k];
  }
  return {bs, bsj};
}

segment_t segment24(const std::uint8_t* row, std::uint32_t j0, std::uint32_t j1) {
  std::uint64_t s = 0;
  std::uint64_t sj = 0;
  for (std::uint32_t jb = j0; jb < j1; jb += blockPixels) {
    const std::uint32_t n = std::min(blockPixels, j1 - jb);
    const std::uint8_t* p = row + std::size_t{3} * jb;
    const segment_t b = n == blockPixels ? block24<blockBytes>(p, 0) : block24<0>(p, 3 * n);
    s += b.s;
    sj += b.sj + b.s * jb;
  }
  return {s, sj};
}

// Palette pictures: each index's brightness from its entry.
template <unsigned Bits>
segment_t segmentIndexed(const std::uint8_t* row, std::uint32_t j0, std::uint32_t j1,
                         const std::array<std::uint16_t, 256>& bright) {
  std::uint64_t s = 0;
  std::uint64_t sj = 0;
  for (std::uint32_t j = j0; j < j1; ++j) {
    const std::uint32_t b = bright[pixelIndex(row, j, Bits)];
    s += b;
    sj += std::uint64_t{b} * j;
  }
  return {s, sj};
}

struct sums_t {
  std::uint64_t bright = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  u128 q = 0;
};

// One slot per thread, each on its own cache line.
struct alignas(64) slot_t {
  sums_t sums;
};

// Blackness sum K and blackness-column sum KJ of the columns [j0, j1), from the brightness
// sums: k = 765 - b.
struct kSums_t {
  std::int64_t k;
  std::int64_t kj;
};
kSums_t blackness(segment_t seg, std::uint32_t j0, std::uint32_t j1) {
  const std::uint64_t n = j1 - j0;
  const std::uint64_t columnSum = n == 0 ? 0 : (std::uint64_t{j0} + j1 - 1) * n / 2;
  return {static_cast<std::int64_t>(black * n - seg.s),
          static_cast<std::int64_t>(black * columnSum - seg.sj)};
}

// Adds row i. With a = |2i - rows| clms, a pixel's rectangle distance (times rows clms) is a
// in the band of columns where |2j - clms| rows <= a, and |2j - clms| rows outside it; so
// per row only the brightness sums of three column ranges are needed.
template <class Segment>
void addRow(std::uint32_t i, std::uint32_t rows, std::uint32_t clms, Segment&& seg, sums_t& sums) {
  const std::int64_t R = rows;
  const std::int64_t C = clms;
  const std::int64_t dy = 2 * std::int64_t{i} - R;
  const std::uint64_t a = static_cast<std::uint64_t>(dy < 0 ? -dy : dy) * clms;
  const std::uint64_t t = a / rows;  // the band: |2j - clms| <= t
  const std::uint32_t jlo = t >= clms ? 0 : static_cast<std::uint32_t>((clms - t + 1) / 2);
  const std::uint32_t jhi = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(jlo, std::min<std::uint64_t>(clms, (clms + t) / 2 + 1)));

  const kSums_t left = blackness(seg(0, jlo), 0, jlo);
  const segment_t bandSeg = seg(jlo, jhi);
  const kSums_t band = blackness(bandSeg, jlo, jhi);
  const kSums_t right = blackness(seg(jhi, clms), jhi, clms);
  const std::int64_t k = left.k + band.k + right.k;
  const std::int64_t kj = left.kj + band.kj + right.kj;

  sums.bright += black * clms - static_cast<std::uint64_t>(k);
  sums.x += 2 * kj - C * k;
  sums.y += k * (R - 2 * std::int64_t{i});
  const std::int64_t outer = (C * left.k - 2 * left.kj) + (2 * right.kj - C * right.k);
  sums.q +=
      u128{a} * static_cast<std::uint64_t>(band.k) + u128{rows} * static_cast<std::uint64_t>(outer);
}

// Adds rows [i0, i1) of a picture of Bits per pixel.
template <unsigned Bits>
void addRows(const bmp_t& pict, std::uint32_t i0, std::uint32_t i1,
             const std::array<std::uint16_t, 256>& bright, sums_t& sums) {
  const std::uint32_t rows = pict.ySize();
  const std::uint32_t clms = pict.xSize();
  for (std::uint32_t i = i0; i < i1; ++i) {
    const rowLock_t lock(pict, i);
    const std::uint8_t* row = lock.data();
    addRow(
        i, rows, clms,
        [&](std::uint32_t j0, std::uint32_t j1) {
          if constexpr (Bits == 24)
            return segment24(row, j0, j1);
          else
            return segmentIndexed<Bits>(row, j0, j1, bright);
        },
        sums);
  }
}

}  // namespace

namespace {

struct unusable_t {
  std::string code, text;
};

unusable_t unusable(const bmp_t& pict) {
  if (pict.fault() != bmpFault_t::none_e) return {pict.faultCode(), pict.faultText()};
  if (!pict.BmpHdr) return {"cannot_open", "the picture could not be read"};
  const std::uint32_t rows = pict.ySize();
  const std::uint32_t clms = pict.xSize();
  if (pict.incomplete()) {
    // The decoder's words where it found the end, else the same words made here.
    const decode::problem_t& p = pict.readProblem();
    if (p.fault == decode::fault_t::truncated_e && !p.text.empty()) return {"truncated", p.text};
    return {"truncated",
            faultText(bmpFault_t::truncated_e, std::uint64_t{rows} << 32 | pict.rowsInFile())};
  }
  if (rows == 0 || clms == 0) return {};
  if (!pict || pict.rows != rows || pict.rowBytes() < rowLength(clms, pict.bits()))
    return {"no_memory", "the picture's rows could not be read"};
  return {};
}

}  // namespace

std::string unusableReason(const bmp_t& pict) {
  return unusable(pict).text;
}

std::string unusableCode(const bmp_t& pict) {
  return unusable(pict).code;
}

balance_t measure(const bmp_t& pict, unsigned threads) {
  balance_t m;
  unusable_t why = unusable(pict);
  if (!why.text.empty()) {
    m.problem = std::move(why.text);
    m.reason = std::move(why.code);
    return m;
  }
  const std::uint32_t rows = m.rows = pict.ySize();
  const std::uint32_t clms = m.clms = pict.xSize();
  m.status = balanceStatus_t::undefined_e;
  if (rows == 0 || clms == 0) return m;

  // The row loop is chosen once, by the rows' format; one it does not know is refused.
  const decode::header_t format = pict.rowFormat();
  std::array<std::uint16_t, 256> bright{};
  for (std::size_t e = 0; e < format.palette.size() && e < bright.size(); ++e) {
    const decode::rgbq_t& c = format.palette[e];
    bright[e] = static_cast<std::uint16_t>(c.red + c.grn + c.blu);
  }
  using addRows_t = void (*)(const bmp_t&, std::uint32_t, std::uint32_t,
                             const std::array<std::uint16_t, 256>&, sums_t&);
  addRows_t add = nullptr;
  switch (format.format) {
    case decode::pixfmt_t::bgr24_e:
      add = addRows<24>;
      break;
    case decode::pixfmt_t::index8_e:
      add = addRows<8>;
      break;
    case decode::pixfmt_t::index4_e:
      add = addRows<4>;
      break;
    case decode::pixfmt_t::index1_e:
      add = addRows<1>;
      break;
    case decode::pixfmt_t::index2_e:
      break;
  }
  if (add == nullptr) {
    m.status = balanceStatus_t::unusable_e;
    m.problem = "the picture's rows are of a kind that is not measured";
    m.reason = "unsupported";
    return m;
  }

  const unsigned n = threadCount(threads, rows, std::uint64_t{rows} * pict.rowBytes());
  std::vector<slot_t> slots(n);
  splitRows(rows, n, [&](unsigned slot, std::uint32_t i0, std::uint32_t i1) {
    add(pict, i0, i1, bright, slots[slot].sums);
  });
  sums_t total;
  for (const slot_t& s : slots) {
    total.bright += s.sums.bright;
    total.x += s.sums.x;
    total.y += s.sums.y;
    total.q += s.sums.q;
  }

  const std::uint64_t pixels = std::uint64_t{rows} * clms;
  m.bright_sum = total.bright;
  m.xview_c = total.x;
  m.yview_c = total.y;
  m.quadr_hi = static_cast<std::uint64_t>(total.q >> 64);
  m.quadr_lo = static_cast<std::uint64_t>(total.q);
  // Verdict, exactly: no brightness at all, or all of it.
  if (total.bright == 0 || total.bright == black * pixels) return m;

  m.status = balanceStatus_t::measured_e;
  const std::uint64_t V = m.view_sum = black * pixels - total.bright;
  m.xBalance = exactRatio(total.x, u128{clms} * V);
  m.yBalance = exactRatio(total.y, u128{rows} * V);
  m.rectBalance = exactRatio(false, total.q, u128{pixels} * V);
  m.averageBr = exactRatio(false, total.bright, u128{black} * pixels);
  // Ic = floor(rows/2 (1 - Y)), Jc = floor(clms/2 (X + 1)); both numerators are >= 0.
  const i128 twoV = i128{2} * V;
  m.Ic = static_cast<std::int32_t>((i128{rows} * V - total.y) / twoV);
  m.Jc = static_cast<std::int32_t>((total.x + i128{clms} * V) / twoV);
  return m;
}

std::string reportText(double xBalance, double yBalance, double rectBalance, double averageBr) {
  char messer[160];
  std::snprintf(messer, sizeof messer,
                "X_Balance = %g, Y_Balance = %g;   Rect_Balance = %g   |   Average_Br-s = %g ",
                xBalance, yBalance, rectBalance, averageBr);
  return messer;
}

std::string reportText(const balance_t& m) {
  switch (m.status) {
    case balanceStatus_t::measured_e:
      return reportText(m.xBalance, m.yBalance, m.rectBalance, m.averageBr);
    case balanceStatus_t::undefined_e:
      return notDefinedText;
    case balanceStatus_t::unusable_e:
      break;
  }
  return unusableText(m.problem);
}

std::string unusableText(const std::string& reason) {
  return "The picture cannot be measured: " + reason + ".";
}

std::string resultFailureText(const std::string& path, const std::string& reason) {
  return "The result picture could not be written to \"" + path + "\": " + reason + ".";
}
