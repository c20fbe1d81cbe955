#include "accumulate.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <new>
#include <vector>

#include "accumulate_detail.h"
#include "pool/pool.h"
#include "pool/queue.h"
#include "rowsplit.h"

using namespace balance_detail;

namespace {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

constexpr std::uint64_t black = 765;  // blackness of a black pixel

// ---------------------------------------------------------------------------------------------
// Exact figures: the double nearest to a ratio of sums, by long division.

// Unsigned 256 bits: a sum of rectangle distances needs up to 138 bits, and it is divided by
// pixels times blackness, up to 138 bits too.
struct u256 {
  u128 hi = 0, lo = 0;
};

u256 wide(u128 v) {
  return {0, v};
}

// a x b, a below 2^64.
u256 mul(std::uint64_t a, u128 b) {
  const u128 t0 = u128{a} * static_cast<std::uint64_t>(b);
  const u128 t1 = u128{a} * static_cast<std::uint64_t>(b >> 64);
  u256 r;
  r.lo = t0 + (t1 << 64);
  r.hi = (t1 >> 64) + (r.lo < t0 ? 1 : 0);
  return r;
}

bool atLeast(const u256& a, const u256& b) {
  return a.hi != b.hi ? a.hi > b.hi : a.lo >= b.lo;
}

u256 minus(const u256& a, const u256& b) {
  return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo};
}

// a << k, for values whose top k bits are clear.
u256 shifted(const u256& a, unsigned k) {
  if (k == 0) return a;
  if (k >= 128) return {a.lo << (k - 128), 0};
  return {(a.hi << k) | (a.lo >> (128 - k)), a.lo << k};
}

unsigned bitLength(u128 v) {
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  if (hi != 0) return 128u - static_cast<unsigned>(__builtin_clzll(hi));
  const auto lo = static_cast<std::uint64_t>(v);
  return lo == 0 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(lo));
}

unsigned bitLength(const u256& v) {
  return v.hi != 0 ? 128 + bitLength(v.hi) : bitLength(v.lo);
}

// The double nearest to n / d (d > 0, both below 2^200), ties to even: no rounding but the
// last one.
double exactRatio(bool negative, u256 n, u256 d) {
  if (n.hi == 0 && n.lo == 0) return 0.0;
  // Line n and d up, so that d <= n < 2d: the quotient is 1.xxx times 2^exponent.
  const int shift = static_cast<int>(bitLength(n)) - static_cast<int>(bitLength(d));
  if (shift > 0) d = shifted(d, static_cast<unsigned>(shift));
  if (shift < 0) n = shifted(n, static_cast<unsigned>(-shift));
  int exponent = shift;
  if (!atLeast(n, d)) {
    n = shifted(n, 1);
    --exponent;
  }
  // 55 quotient bits: 53 kept, one to round by, and one more; the remainder is sticky.
  std::uint64_t q = 0;
  for (int k = 0; k < 55; ++k) {
    q <<= 1;
    if (atLeast(n, d)) {
      n = minus(n, d);
      q |= 1;
    }
    n = shifted(n, 1);
  }
  const bool sticky = n.hi != 0 || n.lo != 0;
  const unsigned low = static_cast<unsigned>(q & 3);
  std::uint64_t m = q >> 2;
  if (low > 2 || (low == 2 && (sticky || (m & 1) != 0))) ++m;
  const double v = std::ldexp(static_cast<double>(m), exponent - 52);
  return negative ? -v : v;
}

double exactRatio(i128 n, u256 d) {
  const bool negative = n < 0;
  return exactRatio(negative,
                    wide(negative ? u128{0} - static_cast<u128>(n) : static_cast<u128>(n)), d);
}

// ---------------------------------------------------------------------------------------------
// The sums of one row.
//
// Bounds, for rows R and columns C up to 2^32 - 1 and k = 765 - (r + g + b) <= 765:
//   per row:  sum k <= 765 C < 2^42;  sum k j, sum b j < 765 C^2 / 2 < 2^73;
//             k (R - 2i) <= 765 R C < 2^74;  the rectangle sum <= 765 C (R C) < 2^106.
//   totals:   brightness <= 765 R C < 2^74;  x <= 765 R C^2 < 2^106;  y <= 765 R^2 C < 2^106;
//             rectangle <= 765 (R C)^2 < 2^138 (192 bits kept).
// Rows narrow enough (narrowClms) take their per-row sums in 64 bits, the rest in 128.

// Up to here 4 x 765 C^2 < 2^63 and 765 R C < 2^63 (with R C <= narrowPixels).
constexpr std::uint64_t narrowClms = std::uint64_t{1} << 25;
constexpr std::uint64_t narrowPixels = std::uint64_t{1} << 53;

// Sum of brightness and of brightness times column over columns [j0, j1) of one row.
template <class U>
struct segment_t {
  std::uint64_t s = 0;
  U sj = 0;
};

// Sums of one block of at most blockPixels pixels, relative to its first column: short
// enough for 32-bit sums (765 x 255 x 256 / 2 < 2^32). Taken byte by byte, each byte
// weighted by its pixel's column, so that the loop runs over contiguous bytes.
constexpr std::uint32_t blockPixels = 256;
constexpr std::uint32_t blockBytes = 3 * blockPixels;

alignas(16) constexpr std::array<std::uint16_t, blockBytes> columnOfByte = [] {
  std::array<std::uint16_t, blockBytes> c{};
  for (std::uint32_t k = 0; k < blockBytes; ++k) c[k] = static_cast<std::uint16_t>(k / 3);
  return c;
}();

template <std::uint32_t Fixed>
segment_t<std::uint64_t> block24(const std::uint8_t* p, std::uint32_t bytes) {
  if constexpr (Fixed != 0) bytes = Fixed;  // a known count lets the compiler vectorise
  std::uint32_t bs = 0;
  std::uint32_t bsj = 0;
  for (std::uint32_t k = 0; k < bytes; ++k) {
    bs += p[k];
    bsj += std::uint32_t{p[k]} * columnOfByte[k];
  }
  return {bs, bsj};
}

#if defined(__SSE2__)
// A whole block sixteen bytes at a time: byte sums by sum of absolute differences, byte times
// column by multiply-add of 16-bit lanes (each below 255 x 255 x 2, summed 48 times: no lane
// overflows). The same sums as the loop above.
segment_t<std::uint64_t> fullBlock24(const std::uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  __m128i bs = zero, bsj = zero;
  const auto* col = reinterpret_cast<const __m128i*>(columnOfByte.data());
  for (std::uint32_t k = 0; k < blockBytes; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    bs = _mm_add_epi64(bs, _mm_sad_epu8(x, zero));
    const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
    bsj = _mm_add_epi32(bsj, _mm_madd_epi16(lo, _mm_loadu_si128(col + k / 8)));
    bsj = _mm_add_epi32(bsj, _mm_madd_epi16(hi, _mm_loadu_si128(col + k / 8 + 1)));
  }
  alignas(16) std::uint64_t s2[2];
  alignas(16) std::uint32_t j4[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(s2), bs);
  _mm_store_si128(reinterpret_cast<__m128i*>(j4), bsj);
  return {s2[0] + s2[1], std::uint64_t{j4[0]} + j4[1] + j4[2] + j4[3]};
}
#else
segment_t<std::uint64_t> fullBlock24(const std::uint8_t* p) {
  return block24<blockBytes>(p, 0);
}
#endif

template <class U>
segment_t<U> segment24(const std::uint8_t* row, std::uint32_t j0, std::uint32_t j1) {
  std::uint64_t s = 0;
  U sj = 0;
  // Advanced by n, never past j1: no wrap at the widest rows.
  for (std::uint32_t jb = j0, n = 0; jb < j1; jb += n) {
    n = std::min(blockPixels, j1 - jb);
    const std::uint8_t* p = row + std::size_t{3} * jb;
    const segment_t<std::uint64_t> b = n == blockPixels ? fullBlock24(p) : block24<0>(p, 3 * n);
    s += b.s;
    sj += U{b.sj} + U{b.s} * jb;
  }
  return {s, sj};
}

// Palette index of pixel j in a row of Bits per pixel, the leftmost pixel in the highest bits.
template <unsigned Bits>
unsigned indexAt(const std::uint8_t* row, std::uint32_t j) {
  if constexpr (Bits == 8) {
    return row[j];
  } else {
    constexpr std::uint32_t perByte = 8 / Bits;
    const unsigned shift = 8 - Bits - (j % perByte) * Bits;
    return (unsigned{row[j / perByte]} >> shift) & ((1u << Bits) - 1);
  }
}

// Palette pictures: each index's brightness from its entry.
template <unsigned Bits, class U>
segment_t<U> segmentIndexed(const std::uint8_t* row, std::uint32_t j0, std::uint32_t j1,
                            const std::array<std::uint16_t, 256>& bright) {
  std::uint64_t s = 0;
  U sj = 0;
  for (std::uint32_t j = j0; j < j1; ++j) {
    const std::uint32_t b = bright[indexAt<Bits>(row, j)];
    s += b;
    sj += U{b} * j;
  }
  return {s, sj};
}

// One slot per thread, each on its own cache line.
struct alignas(64) slot_t {
  totals_t sums;
};

// Blackness sum K and blackness-column sum KJ of the columns [j0, j1), from the brightness
// sums: k = 765 - b.
template <class S>
struct kSums_t {
  S k;
  S kj;
};

template <class S, class U>
kSums_t<S> blackness(segment_t<U> seg, std::uint32_t j0, std::uint32_t j1) {
  const std::uint64_t n = j1 - j0;
  // (j0 + j1 - 1) n / 2 without overflow: one of the two factors is even.
  const U a = U{j0} + j1 - 1;
  const U columnSum = n == 0 ? U{0} : (n % 2 == 0 ? a * (n / 2) : (a / 2) * n);
  return {static_cast<S>(black * n - seg.s), static_cast<S>(U{black} * columnSum - seg.sj)};
}

// Adds row i. With a = |2i - rows| clms, a pixel's rectangle distance (times rows clms) is a
// in the band of columns where |2j - clms| rows <= a, and |2j - clms| rows outside it; so
// per row only the brightness sums of three column ranges are needed.
struct band_t {
  std::uint64_t a;  // |2i - rows| clms
  std::uint32_t jlo, jhi;
};

band_t bandOf(std::uint32_t i, std::uint32_t rows, std::uint32_t clms) {
  const std::int64_t dy = 2 * std::int64_t{i} - std::int64_t{rows};
  const std::uint64_t a = static_cast<std::uint64_t>(dy < 0 ? -dy : dy) * clms;
  const std::uint64_t t = a / rows;  // the band: |2j - clms| <= t
  const std::uint32_t jlo = t >= clms ? 0 : static_cast<std::uint32_t>((clms - t + 1) / 2);
  const std::uint32_t jhi = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(jlo, std::min<std::uint64_t>(clms, (clms + t) / 2 + 1)));
  return {a, jlo, jhi};
}

template <class S, class U, class Segment>
void addRowSums(std::uint32_t i, std::uint32_t rows, std::uint32_t clms, Segment&& seg,
                totals_t& sums) {
  const S R = rows;
  const S C = clms;
  const auto [a, jlo, jhi] = bandOf(i, rows, clms);

  const kSums_t<S> left = blackness<S, U>(seg(0, jlo), 0, jlo);
  const kSums_t<S> band = blackness<S, U>(seg(jlo, jhi), jlo, jhi);
  const kSums_t<S> right = blackness<S, U>(seg(jhi, clms), jhi, clms);
  const S k = left.k + band.k + right.k;
  const S kj = left.kj + band.kj + right.kj;

  sums.bright += black * clms - static_cast<std::uint64_t>(k);
  sums.x += 2 * kj - C * k;
  sums.y += k * (R - 2 * S{i});
  const S outer = (C * left.k - 2 * left.kj) + (2 * right.kj - C * right.k);
  sums.addQ(u128{a} * static_cast<std::uint64_t>(band.k) + u128{rows} * static_cast<u128>(outer));
  ++sums.rows;
}

struct picture_t {
  std::uint32_t rows = 0, clms = 0;
  std::array<std::uint16_t, 256> bright{};
};

template <unsigned Bits, class S, class U>
void addRow(const picture_t& pic, std::uint32_t i, const std::uint8_t* row, totals_t& sums) {
  addRowSums<S, U>(
      i, pic.rows, pic.clms,
      [&](std::uint32_t j0, std::uint32_t j1) {
        if constexpr (Bits == 24)
          return segment24<U>(row, j0, j1);
        else
          return segmentIndexed<Bits, U>(row, j0, j1, pic.bright);
      },
      sums);
}

using addRow_t = void (*)(const picture_t&, std::uint32_t, const std::uint8_t*, totals_t&);

template <unsigned Bits>
addRow_t rowAdder(bool narrow) {
  return narrow ? addRow<Bits, std::int64_t, std::uint64_t> : addRow<Bits, i128, u128>;
}

}  // namespace

// A row coming in pieces: the brightness sums of its three column ranges so far.
struct pieceRow_t {
  std::uint32_t y = 0;
  std::uint32_t at = 0;  // columns taken
  band_t band{};
  std::array<segment_t<u128>, 3> parts{};
};

struct balanceSink_t::impl_t {
  unsigned threads = 1;
  picture_t pic;
  pieceRow_t piece;
  std::uint64_t rowBytes = 0;
  addRow_t addRow = nullptr;
  bool begun = false;
  problem_t problem;  // rows of a kind that is not measured
  std::vector<slot_t> slots;
  // Threads kept for the blocks of one picture: started at the first block that is worth
  // them, on the pool's idle cores.
  std::unique_ptr<pool::queue_t> queue;
  const std::atomic<bool>* stop = nullptr;

  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
};

balanceSink_t::balanceSink_t(unsigned threads, const std::atomic<bool>* stop)
    : P(std::make_unique<impl_t>()) {
  P->threads = threads != 0 ? threads : pool::cpus();
  P->stop = stop;
  P->slots.resize(P->threads);
}

balanceSink_t::~balanceSink_t() = default;

bool balanceSink_t::reading(std::uint64_t, std::uint64_t) {
  return !P->stopped();
}

unsigned balanceSink_t::slots() const {
  return P->threads;
}

bool balanceSink_t::begin(const decode::header_t& h) {
  impl_t& p = *P;
  p.begun = true;
  p.pic.rows = h.height;
  p.pic.clms = h.width;
  p.rowBytes = decode::packedRowBytes(h.width, h.format);
  p.pic.bright.fill(0);
  for (std::size_t e = 0; e < h.palette.size() && e < p.pic.bright.size(); ++e) {
    const decode::rgbq_t& c = h.palette[e];
    p.pic.bright[e] = static_cast<std::uint16_t>(c.red + c.grn + c.blu);
  }
  const bool narrow = narrowRows(h.height, h.width);
  // The row loop is chosen once, by the rows' format.
  switch (h.format) {
    case decode::pixfmt_t::bgr24_e:
      p.addRow = rowAdder<24>(narrow);
      break;
    case decode::pixfmt_t::index8_e:
      p.addRow = rowAdder<8>(narrow);
      break;
    case decode::pixfmt_t::index4_e:
      p.addRow = rowAdder<4>(narrow);
      break;
    case decode::pixfmt_t::index2_e:
      p.addRow = rowAdder<2>(narrow);
      break;
    case decode::pixfmt_t::index1_e:
      p.addRow = rowAdder<1>(narrow);
      break;
  }
  if (p.addRow == nullptr) {
    p.problem.fault = fault_t::unsupported_e;
    p.problem.text = "the picture's rows are of a kind that is not measured";
    return false;
  }
  return true;
}

void balanceSink_t::add(unsigned slot, std::uint32_t y, const std::uint8_t* pixels) {
  if (P->pic.clms == 0) {
    ++P->slots[slot].sums.rows;
    return;
  }
  P->addRow(P->pic, y, pixels, P->slots[slot].sums);
}

bool balanceSink_t::row(std::uint32_t y, const std::uint8_t* pixels) {
  if (P->addRow == nullptr || P->stopped()) return false;
  add(0, y, pixels);
  return true;
}

bool balanceSink_t::block(std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
                          std::size_t stride, bool upward) {
  impl_t& p = *P;
  if (p.addRow == nullptr) return false;
  const unsigned want = threadCount(p.threads, n, std::uint64_t{n} * p.rowBytes);
  const auto sumRows = [&](unsigned slot, std::uint32_t k0, std::uint32_t k1) {
    for (std::uint32_t k = k0; k < k1; ++k)
      add(slot, upward ? y0 - k : y0 + k, data + std::size_t{k} * stride);
  };
  if (want > 1 && !p.queue) p.queue = std::make_unique<pool::queue_t>(p.threads - 1);
  const unsigned use = p.queue ? std::min(want, p.queue->size()) : 1;
  if (use <= 1 && p.stop == nullptr) {
    sumRows(0, 0, n);
    return true;
  }
  const auto chunks = static_cast<std::uint32_t>((std::uint64_t{n} + blockRows - 1) / blockRows);
  const auto work = [&](std::size_t c, unsigned slot) {
    if (p.stopped()) return false;
    const auto k0 = static_cast<std::uint32_t>(c) * blockRows;
    sumRows(slot, k0, std::min(n, k0 + blockRows));
    return true;
  };
  if (use <= 1) {
    for (std::uint32_t c = 0; c < chunks && work(c, 0); ++c) {
    }
  } else {
    p.queue->run(chunks, work, use);
  }
  return !p.stopped();
}

bool balanceSink_t::piece(std::uint32_t y, std::uint32_t x, std::uint32_t n,
                          const std::uint8_t* bgr, bool repeated) {
  impl_t& p = *P;
  pieceRow_t& r = p.piece;
  const std::uint32_t clms = p.pic.clms;
  if (p.addRow == nullptr || n == 0 || x > clms || n > clms - x) return false;
  if (x == 0) {
    r = pieceRow_t{};
    r.y = y;
    r.band = bandOf(y, p.pic.rows, clms);
  } else if (y != r.y || x != r.at) {
    return false;
  }
  const std::uint32_t bounds[4] = {0, r.band.jlo, r.band.jhi, clms};
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t j0 = std::max(x, bounds[k]), j1 = std::min(x + n, bounds[k + 1]);
    if (j0 >= j1) continue;
    segment_t<u128>& part = r.parts[static_cast<std::size_t>(k)];
    if (repeated) {
      const std::uint64_t b = std::uint64_t{bgr[0]} + bgr[1] + bgr[2];
      const std::uint64_t m = j1 - j0;
      const u128 a = u128{j0} + j1 - 1;  // (j0 + j1 - 1) m / 2: one factor is even
      part.s += b * m;
      part.sj += u128{b} * (m % 2 == 0 ? a * (m / 2) : (a / 2) * m);
    } else {
      const segment_t<u128> seg = segment24<u128>(bgr + std::size_t{3} * (j0 - x), 0, j1 - j0);
      part.s += seg.s;
      part.sj += seg.sj + u128{seg.s} * j0;
    }
  }
  r.at = x + n;
  if (r.at < clms) return true;
  // The row is whole: its sums from the three ranges.
  addRowFrom(
      y, p.pic.rows, clms, narrowRows(p.pic.rows, clms),
      [&](std::uint32_t j0, std::uint32_t j1) -> std::pair<std::uint64_t, u128> {
        const segment_t<u128>* part = j0 == j1           ? nullptr
                                      : j1 == r.band.jlo ? &r.parts[0]
                                      : j0 == r.band.jhi ? &r.parts[2]
                                                         : &r.parts[1];
        if (part == nullptr) return {0, 0};
        return {part->s, part->sj};
      },
      p.slots[0].sums);
  return true;
}

bool balanceSink_t::blockOn(unsigned lane, std::uint32_t y0, std::uint32_t n,
                            const std::uint8_t* data, std::size_t stride, bool upward) {
  if (P->addRow == nullptr || lane >= P->slots.size() || P->stopped()) return false;
  for (std::uint32_t k = 0; k < n; ++k)
    add(lane, upward ? y0 - k : y0 + k, data + std::size_t{k} * stride);
  return true;
}

balance_t balanceSink_t::result() const {
  const impl_t& p = *P;
  balance_t m;
  if (p.problem) {
    m.fault = p.problem.fault;
    m.problem = p.problem.text;
    return m;
  }
  totals_t total;
  for (const slot_t& s : p.slots) total.add(s.sums);
  const std::uint32_t rows = p.pic.rows, clms = p.pic.clms;
  // Every row must have come, unless there are no pixels to miss.
  const bool missing = !p.begun || (rows != 0 && clms != 0 && total.rows != rows);
  if (missing && p.stopped()) {
    m.fault = fault_t::cancelled_e;
    m.problem = stoppedText;
    return m;
  }
  if (missing) {
    m.fault = fault_t::noMemory_e;
    m.problem = rowsUnreadText;
    return m;
  }
  return figures(total, rows, clms);
}

balance_t measure(decode::decoder_t& decoder, unsigned threads, const std::atomic<bool>* stop) {
  balanceSink_t sink(threads, stop);
  const bool whole = decoder.rows(sink);
  balance_t m = sink.result();
  if (whole || (m.status == balanceStatus_t::unusable_e && m.fault != fault_t::none_e &&
                decoder.problem().fault == fault_t::cancelled_e))
    return m;
  const decode::problem_t& why = decoder.problem();
  balance_t failed;
  failed.fault = why.fault;
  failed.problem = why.text;
  return failed;
}

namespace balance_detail {

bool narrowRows(std::uint32_t rows, std::uint32_t clms) {
  return clms <= narrowClms && std::uint64_t{rows} * clms <= narrowPixels;
}

void addRowFrom(std::uint32_t i, std::uint32_t rows, std::uint32_t clms, bool narrow,
                const rangeSums_t& sums, totals_t& t) {
  if (narrow) {
    addRowSums<std::int64_t, std::uint64_t>(
        i, rows, clms,
        [&](std::uint32_t j0, std::uint32_t j1) {
          const auto [s, sj] = sums(j0, j1);
          return segment_t<std::uint64_t>{s, static_cast<std::uint64_t>(sj)};
        },
        t);
  } else {
    addRowSums<i128, u128>(
        i, rows, clms,
        [&](std::uint32_t j0, std::uint32_t j1) {
          const auto [s, sj] = sums(j0, j1);
          return segment_t<u128>{s, sj};
        },
        t);
  }
}

balance_t figures(const totals_t& total, std::uint32_t rows, std::uint32_t clms) {
  balance_t m;
  m.rows = rows;
  m.clms = clms;
  m.status = balanceStatus_t::undefined_e;
  if (rows == 0 || clms == 0) return m;
  const std::uint64_t pixels = std::uint64_t{rows} * clms;
  m.bright_sum = total.bright;
  m.xview_c = total.x;
  m.yview_c = total.y;
  m.quadr_top = total.qHi;
  m.quadr_hi = static_cast<std::uint64_t>(total.qLo >> 64);
  m.quadr_lo = static_cast<std::uint64_t>(total.qLo);
  const u128 all = u128{black} * pixels;
  // Verdict, exactly: no brightness at all, or all of it. The balance is not defined, the
  // brightness is.
  if (total.bright == 0 || total.bright == all) {
    m.averageBr = total.bright == 0 ? 0.0 : 1.0;
    return m;
  }

  m.status = balanceStatus_t::measured_e;
  const u128 V = m.view_sum = all - total.bright;
  m.xBalance = exactRatio(total.x, mul(clms, V));
  m.yBalance = exactRatio(total.y, mul(rows, V));
  m.rectBalance = exactRatio(false, u256{total.qHi, total.qLo}, mul(pixels, V));
  m.averageBr = exactRatio(false, wide(total.bright), wide(all));
  // Ic = floor(rows/2 (1 - Y)), Jc = floor(clms/2 (X + 1)); both numerators are >= 0 and
  // below 2^107.
  const i128 twoV = 2 * static_cast<i128>(V);
  m.Ic =
      static_cast<std::int64_t>((static_cast<i128>(rows) * static_cast<i128>(V) - total.y) / twoV);
  m.Jc =
      static_cast<std::int64_t>((total.x + static_cast<i128>(clms) * static_cast<i128>(V)) / twoV);
  return m;
}

}  // namespace balance_detail
