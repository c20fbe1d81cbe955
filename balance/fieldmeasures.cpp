#include "balance/fieldmeasures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "decode/pixels.h"

namespace {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

constexpr unsigned cells = 10;  // homogeneity's grid is cells x cells

// A sum of grey values over a set of pixels, and how many pixels: the sum of masses follows
// once the inversion is known (255 count - sum when the mass is 255 - g).
struct part_t {
  u128 grey = 0;
  u128 count = 0;
  void add(std::uint64_t g, std::uint64_t n) {
    grey += g;
    count += n;
  }
  i128 mass(bool inverted) const { return static_cast<i128>(inverted ? 255 * count - grey : grey); }
};

i128 absolute(i128 v) {
  return v < 0 ? -v : v;
}

double toDouble(u128 v) {
  return static_cast<double>(v);
}

// The row loops, made for the vector units the machine has as well as the baseline's.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VANTORIL_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define VANTORIL_VECTOR_CLONES
#endif

// g = (19595 R + 38470 G + 7471 B + 32768) >> 16, the integer grey of the field's tools.
VANTORIL_VECTOR_CLONES
void toGrey(const std::uint8_t* __restrict bgr, std::uint8_t* __restrict g, std::size_t w) {
  for (std::size_t c = 0; c < w; ++c)
    g[c] = static_cast<std::uint8_t>(
        (7471u * bgr[3 * c] + 38470u * bgr[3 * c + 1] + 19595u * bgr[3 * c + 2] + 32768u) >> 16);
}

// Sum of g and of g times its column over n <= 4096 values (255 x 4096^2 / 2 < 2^32).
VANTORIL_VECTOR_CLONES
void blockSums(const std::uint8_t* __restrict g, std::uint32_t n, std::uint32_t& s,
               std::uint32_t& sc) {
  std::uint32_t bs = 0, bsc = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    bs += g[k];
    bsc += std::uint32_t{g[k]} * k;
  }
  s = bs;
  sc = bsc;
}

// Values below 127 and below 128 among n <= 2^24.
VANTORIL_VECTOR_CLONES
void blockDark(const std::uint8_t* __restrict g, std::uint32_t n, std::uint32_t& below127,
               std::uint32_t& below128) {
  std::uint32_t a = 0, b = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    a += g[k] < 127;
    b += g[k] < 128;
  }
  below127 = a;
  below128 = b;
}

// Columns where both rows are at or below t.
VANTORIL_VECTOR_CLONES
std::uint64_t bothSet(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                      std::uint32_t n, std::uint8_t t) {
  std::uint32_t k = 0;
  std::uint64_t total = 0;
  while (k < n) {
    const std::uint32_t end = n - k > (1u << 24) ? k + (1u << 24) : n;
    std::uint32_t m = 0;
    for (; k < end; ++k) m += (a[k] <= t) & (b[k] <= t);
    total += m;
  }
  return total;
}

// For each j < half: whether columns j and w - 1 - j of a row are both at or below t.
VANTORIL_VECTOR_CLONES
void mirroredSet(const std::uint8_t* __restrict row, std::uint32_t w, std::uint8_t t,
                 std::uint32_t* __restrict perColumn) {
  // Indexed from the row's end by a pointer: a 32-bit w - 1 - j leaves the loop scalar.
  const std::size_t half = w / 2;
  const std::uint8_t* last = row + w - 1;
  for (std::size_t j = 0; j < half; ++j)
    perColumn[j] += static_cast<std::uint32_t>((row[j] <= t) & (*(last - j) <= t));
}

constexpr std::uint32_t sumBlock = 4096;

// The grey of one blue, green, red pixel, as toGrey() makes it.
std::uint8_t greyOf(const std::uint8_t* bgr) {
  std::uint8_t g = 0;
  toGrey(bgr, &g, 1);
  return g;
}

std::uint64_t greySum(const std::uint8_t* g, std::uint64_t from, std::uint64_t to) {
  std::uint64_t s = 0;
  for (std::uint64_t c = from; c < to;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(sumBlock, to - c));
    std::uint32_t bs = 0, bsc = 0;
    blockSums(g + c, n, bs, bsc);
    s += bs;
    c += n;
  }
  return s;
}

double entropyShare(const std::array<std::uint64_t, cells>& counts, std::uint64_t total) {
  double h = 0;
  for (std::uint64_t n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(total);
    h -= p * std::log2(p);
  }
  return 100.0 * h / std::log2(10.0);
}

}  // namespace

std::vector<std::string> measureNames(measureSet_t asked) {
  std::vector<std::string> names;
  const std::pair<bool, const char*> each[] = {{asked.dcm, "dcm"},
                                               {asked.axes, "axes"},
                                               {asked.symmetry, "symmetry"},
                                               {asked.homogeneity, "homogeneity"}};
  for (const auto& [on, name] : each)
    if (on) names.emplace_back(name);
  return names;
}

std::optional<measureSet_t> parseMeasureList(const std::string& list) {
  measureSet_t set;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
    if (name == "dcm") {
      set.dcm = true;
    } else if (name == "axes") {
      set.axes = true;
    } else if (name == "symmetry") {
      set.symmetry = true;
    } else if (name == "homogeneity") {
      set.homogeneity = true;
    } else if (name == "all") {
      set = {true, true, true, true};
    } else {
      return std::nullopt;
    }
    if (comma == std::string::npos) return set;
    start = comma + 1;
  }
}

unsigned otsuThreshold(const std::uint64_t (&hist)[256]) {
  unsigned lo = 0, hi = 255;
  while (lo < 255 && hist[lo] == 0) ++lo;
  while (hi > lo && hist[hi] == 0) --hi;
  if (lo == hi) return lo;
  std::uint64_t n = 0, total = 0;
  for (unsigned v = lo; v <= hi; ++v) {
    n += hist[v];
    total += hist[v] * v;
  }
  std::uint64_t w1 = 0, s1 = 0;
  double best = -1;
  unsigned t = lo;
  for (unsigned v = lo; v < hi; ++v) {
    w1 += hist[v];
    s1 += hist[v] * v;
    const std::uint64_t w2 = n - w1, s2 = total - s1;
    const double mean1 = static_cast<double>(s1) / static_cast<double>(w1);
    const double mean2 = static_cast<double>(s2) / static_cast<double>(w2);
    const double d = mean1 - mean2;
    const double score = toDouble(u128{w1} * w2) * (d * d);
    if (score > best) {
      best = score;
      t = v;
    }
  }
  return t;
}

struct fieldSink_t::impl_t {
  measureSet_t asked;
  std::uint32_t W = 0, H = 0;
  std::unique_ptr<decode::toBgr_t> toBgr;
  bool indexed = false;
  // Whole rows in colours and in grey, made at the first whole row; pieces go through
  // greyPiece a stretch at a time, so that a row of a claimed width is never made for them.
  std::vector<std::uint8_t> bgr, greyRow, greyPiece;

  // Counts of grey values below 127 and below 128 (the two inversion rules).
  std::uint64_t below127 = 0, below128 = 0;
  // dcm: sums of g, g c, g r.
  u128 sumG = 0, sumGC = 0, sumGR = 0;
  // axes: the halves and outer quarters by columns and by rows, the triangles either side of
  // each diagonal and beyond its inner band.
  part_t left, right, leftOuter, rightOuter;
  part_t top, bottom, topOuter, bottomOuter;
  part_t above, below, aboveOuter, belowOuter;                  // main diagonal
  part_t antiAbove, antiBelow, antiAboveOuter, antiBelowOuter;  // anti-diagonal
  std::int64_t b1 = 0, b2 = 0;
  // homogeneity: a histogram of grey values per cell.
  std::vector<std::array<std::uint64_t, 256>> cellHist;
  std::vector<std::uint32_t> cellEnd;  // the column after each cell column
  // The counts of the rows of one row of cells since they were added to cellHist: four
  // histograms of 32 bits a cell, added up before any count could pass 2^32.
  std::vector<std::uint32_t> band;
  unsigned bandRow = 0;
  std::uint64_t bandPixels = 0;
  static constexpr std::uint64_t bandLimit = std::uint64_t{1} << 31;
  void flushBand();
  // symmetry: the grey picture, in blocks of rows made as their rows come, so that a file
  // claiming a larger picture than it holds costs only what it holds. Held only where
  // symmetry is defined.
  bool holds = false;
  std::vector<std::unique_ptr<std::uint8_t[]>> greyBlocks;
  std::uint32_t blockRows = 1;
  std::uint8_t* greyAt(std::uint32_t y);
  std::vector<const std::uint8_t*> greyRows() const;  // empty unless every block came

  // The row being taken, whole or in pieces: its sums so far. The axes' parts are prefixes
  // and suffixes of a row cut at twelve columns: sums of g between the cuts in column order.
  struct rowSoFar_t {
    std::uint32_t y = 0;
    std::uint32_t at = 0;          // columns taken
    std::uint64_t s = 0;           // sum of g
    u128 sc = 0;                   // sum of g c
    std::uint8_t* held = nullptr;  // the row in the grey picture, where it is held
    std::array<std::uint64_t, 12> cuts{}, order{};
    std::array<std::uint64_t, 12> between{};  // g over [order[k - 1], order[k])
  } now;

  void startRow(std::uint32_t r);
  void addGrey(const std::uint8_t* g, std::uint32_t x, std::uint32_t n);
  void addRun(std::uint8_t v, std::uint32_t x, std::uint32_t n);
  void endRow();
  void histogram(std::uint64_t (&hist)[256]) const;
  std::optional<double> symmetry(const std::uint64_t (&hist)[256]) const;
  std::optional<double> homogeneity(const std::uint64_t (&hist)[256], bool inverted) const;
};

fieldSink_t::fieldSink_t(measureSet_t asked) : P(std::make_unique<impl_t>()) {
  P->asked = asked;
}

fieldSink_t::~fieldSink_t() = default;

std::uint64_t fieldSink_t::need(const decode::header_t& h, measureSet_t asked) {
  // A row in colours and in grey, or for pieces a stretch of grey; symmetry's grey picture.
  if (!asked.any() || h.height == 0) return 0;
  const std::uint64_t rows = h.pieceBytes ? sumBlock : std::uint64_t{4} * h.width;
  const bool held = asked.symmetry && h.width >= 4 && h.height >= 4;
  return rows + (held ? std::uint64_t{h.width} * h.height : 0);
}

bool fieldSink_t::begin(const decode::header_t& h) {
  impl_t& p = *P;
  p.W = h.width;
  p.H = h.height;
  p.indexed = h.format != decode::pixfmt_t::bgr24_e;
  if (p.indexed && p.H > 0) p.toBgr = std::make_unique<decode::toBgr_t>(h);
  const double root = 1.0 / std::sqrt(2.0);
  p.b1 = static_cast<std::int64_t>(p.H) - static_cast<std::int64_t>(p.H * root);
  p.b2 = static_cast<std::int64_t>(p.W) - static_cast<std::int64_t>(p.W * root);
  if (p.asked.homogeneity) {
    p.cellHist.assign(cells * cells, {});
    p.band.assign(std::size_t{cells} * 4 * 256, 0);
    const std::uint32_t inc = p.W / cells;
    p.cellEnd.resize(cells);
    for (unsigned i = 0; i < cells; ++i) p.cellEnd[i] = i + 1 == cells ? p.W : inc * (i + 1);
  }
  p.holds = p.asked.symmetry && p.W >= 4 && p.H >= 4;
  if (p.holds) {
    p.blockRows = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>((std::uint64_t{1} << 20) / p.W, 1, p.H));
    p.greyBlocks.resize(p.H / p.blockRows + 1);
  }
  return true;
}

bool fieldSink_t::row(std::uint32_t y, const std::uint8_t* pixels) {
  impl_t& p = *P;
  // No columns, no mass: every measure is undefined, however many rows a few bytes claim.
  if (p.W == 0) return true;
  // A picture of no rows, or one in pieces, needs no row, however wide it claims to be.
  if (p.greyRow.empty()) {
    if (p.indexed) p.bgr.resize(std::size_t{3} * p.W);
    p.greyRow.resize(p.W);
  }
  const std::uint8_t* bgr = pixels;
  if (p.indexed) {
    (*p.toBgr)(pixels, p.bgr.data(), p.W);
    bgr = p.bgr.data();
  }
  p.startRow(y);
  std::uint8_t* g = p.holds ? p.now.held : p.greyRow.data();
  toGrey(bgr, g, p.W);
  p.addGrey(g, 0, p.W);
  p.endRow();
  return true;
}

bool fieldSink_t::piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
                        bool repeated) {
  impl_t& p = *P;
  if (n == 0 || y >= p.H || x > p.W || n > p.W - x) return false;
  if (x == 0) {
    p.startRow(y);
  } else if (y != p.now.y || x != p.now.at) {
    return false;
  }
  if (repeated) {
    const std::uint8_t v = greyOf(bgr);
    if (p.now.held != nullptr) std::memset(p.now.held + x, v, n);
    p.addRun(v, x, n);
  } else if (p.now.held != nullptr) {
    toGrey(bgr, p.now.held + x, n);
    p.addGrey(p.now.held + x, x, n);
  } else {
    if (p.greyPiece.empty()) p.greyPiece.resize(sumBlock);
    for (std::uint32_t k = 0; k < n;) {
      const std::uint32_t m = std::min(sumBlock, n - k);
      toGrey(bgr + std::size_t{3} * k, p.greyPiece.data(), m);
      p.addGrey(p.greyPiece.data(), x + k, m);
      k += m;
    }
  }
  p.now.at = x + n;
  if (p.now.at == p.W) p.endRow();
  return true;
}

void fieldSink_t::impl_t::startRow(std::uint32_t r) {
  now.y = r;
  now.at = 0;
  now.s = 0;
  now.sc = 0;
  now.held = holds ? greyAt(r) : nullptr;
  if (asked.homogeneity) {
    // Cell rows of H / 10 rows, the last taking those below.
    const std::uint32_t inc = H / cells;
    const unsigned j = std::min<unsigned>(inc == 0 ? 0 : r / inc, cells - 1);
    if (j != bandRow || bandPixels + W > bandLimit) flushBand();
    bandRow = j;
    bandPixels += W;
  }
  if (asked.axes) {
    const std::int64_t w = W, ri = r;
    const auto at = [&](std::int64_t k) {
      return static_cast<std::uint64_t>(std::clamp<std::int64_t>(k, 0, w));
    };
    const std::int64_t half = w / 2, quarter = w / 4;
    now.cuts = {at(quarter), at(half),       at(w - half),    at(w - quarter),
                at(ri),      at(ri + 1),     at(ri - b1 + 1), at(ri + b2),
                at(w - ri),  at(w - 1 - ri), at(w - ri - b2), at(w - 1 - ri + b1)};
    now.order = now.cuts;
    std::sort(now.order.begin(), now.order.end());
    now.between.fill(0);
  }
}

// Columns [x, x + n) of the row being taken, in grey.
void fieldSink_t::impl_t::addGrey(const std::uint8_t* g, std::uint32_t x, std::uint32_t n) {
  for (std::uint32_t k = 0; k < n;) {
    const std::uint32_t m = std::min(sumBlock, n - k);
    std::uint32_t bs = 0, bsc = 0;
    blockSums(g + k, m, bs, bsc);
    now.s += bs;
    now.sc += u128{bsc} + u128{bs} * (x + k);
    k += m;
  }
  const std::uint32_t end = x + n;
  if (asked.homogeneity) {
    // Four histograms a cell, taken in turn, so that a run of one value does not wait on its
    // own count.
    std::uint32_t c = x;
    for (unsigned i = 0; i < cells && c < end; ++i) {
      const std::uint32_t stop = std::min(cellEnd[i], end);
      if (c >= stop) continue;
      std::uint32_t* hist = band.data() + std::size_t{i} * 4 * 256;
      const std::uint8_t* v = g - x;
      for (; c + 4 <= stop; c += 4) {
        ++hist[v[c]];
        ++hist[256 + v[c + 1]];
        ++hist[512 + v[c + 2]];
        ++hist[768 + v[c + 3]];
      }
      for (; c < stop; ++c) ++hist[v[c]];
    }
  } else {
    for (std::uint32_t k = 0; k < n;) {
      const std::uint32_t m = std::min(sumBlock, n - k);
      std::uint32_t n127 = 0, n128 = 0;
      blockDark(g + k, m, n127, n128);
      below127 += n127;
      below128 += n128;
      k += m;
    }
  }
  if (asked.axes) {
    std::uint64_t from = 0;
    for (std::size_t k = 0; k < now.order.size(); ++k) {
      const std::uint64_t lo = std::max<std::uint64_t>(from, x);
      const std::uint64_t hi = std::min<std::uint64_t>(now.order[k], end);
      if (lo < hi) now.between[k] += greySum(g - x, lo, hi);
      from = now.order[k];
    }
  }
}

// A run of n columns of grey v from column x of the row being taken.
void fieldSink_t::impl_t::addRun(std::uint8_t v, std::uint32_t x, std::uint32_t n) {
  const std::uint32_t end = x + n;
  now.s += std::uint64_t{v} * n;
  // v (x + ... + x + n - 1) = v n (2x + n - 1) / 2: one of n and 2x + n - 1 is even.
  now.sc += u128{v} * (u128{n} * (std::uint64_t{2} * x + n - 1) / 2);
  if (asked.homogeneity) {
    std::uint32_t c = x;
    for (unsigned i = 0; i < cells && c < end; ++i) {
      const std::uint32_t stop = std::min(cellEnd[i], end);
      if (c >= stop) continue;
      band[std::size_t{i} * 4 * 256 + v] += stop - c;
      c = stop;
    }
  } else {
    if (v < 127) below127 += n;
    if (v < 128) below128 += n;
  }
  if (asked.axes) {
    std::uint64_t from = 0;
    for (std::size_t k = 0; k < now.order.size(); ++k) {
      const std::uint64_t lo = std::max<std::uint64_t>(from, x);
      const std::uint64_t hi = std::min<std::uint64_t>(now.order[k], end);
      if (lo < hi) now.between[k] += std::uint64_t{v} * (hi - lo);
      from = now.order[k];
    }
  }
}

void fieldSink_t::impl_t::endRow() {
  const std::uint32_t r = now.y;
  const std::uint64_t rowSum = now.s;
  sumG += rowSum;
  sumGC += now.sc;
  sumGR += u128{rowSum} * r;
  if (!asked.axes) return;
  // The sum of g before each cut, from the cuts in column order.
  std::array<std::uint64_t, 12> before{};
  std::uint64_t run = 0;
  for (std::size_t k = 0; k < before.size(); ++k) before[k] = run += now.between[k];
  const auto& order = now.order;
  const auto& cuts = now.cuts;
  const auto prefix = [&](std::uint64_t k) {
    return before[static_cast<std::size_t>(std::lower_bound(order.begin(), order.end(), k) -
                                           order.begin())];
  };
  // Pixels c < k, and c >= k.
  const auto addBefore = [&](part_t& part, std::uint64_t k) { part.add(prefix(k), k); };
  const auto addFrom = [&](part_t& part, std::uint64_t k) { part.add(rowSum - prefix(k), W - k); };
  addBefore(left, cuts[1]);
  addFrom(right, cuts[2]);
  addBefore(leftOuter, cuts[0]);
  addFrom(rightOuter, cuts[3]);
  const std::uint32_t hh = H / 2, hq = H / 4;
  if (r < hh) top.add(rowSum, W);
  if (r >= H - hh) bottom.add(rowSum, W);
  if (r < hq) topOuter.add(rowSum, W);
  if (r >= H - hq) bottomOuter.add(rowSum, W);
  addFrom(above, cuts[5]);              // c - r >= 1
  addBefore(below, cuts[4]);            // c - r <= -1
  addBefore(belowOuter, cuts[6]);       // c - r <= -b1
  addFrom(aboveOuter, cuts[7]);         // c - r >= b2
  addFrom(antiAbove, cuts[8]);          // c >= W - r
  addBefore(antiBelow, cuts[9]);        // c <= W - 2 - r
  addBefore(antiBelowOuter, cuts[10]);  // c <= W - 1 - r - b2
  addFrom(antiAboveOuter, cuts[11]);    // c >= W - 1 - r + b1
}

std::uint8_t* fieldSink_t::impl_t::greyAt(std::uint32_t y) {
  std::unique_ptr<std::uint8_t[]>& block = greyBlocks[y / blockRows];
  const std::uint32_t first = y / blockRows * blockRows;
  if (!block) block.reset(new std::uint8_t[std::size_t{std::min(blockRows, H - first)} * W]);
  return block.get() + std::size_t{y - first} * W;
}

std::vector<const std::uint8_t*> fieldSink_t::impl_t::greyRows() const {
  if (!holds) return {};
  std::vector<const std::uint8_t*> rows(H);
  for (std::uint32_t y = 0; y < H; ++y) {
    const std::uint8_t* block = greyBlocks[y / blockRows].get();
    if (block == nullptr) return {};
    rows[y] = block + std::size_t{y % blockRows} * W;
  }
  return rows;
}

void fieldSink_t::impl_t::flushBand() {
  if (bandPixels == 0) return;
  for (unsigned i = 0; i < cells; ++i) {
    std::uint64_t* to = cellHist[bandRow * cells + i].data();
    std::uint32_t* from = band.data() + std::size_t{i} * 4 * 256;
    for (unsigned v = 0; v < 256; ++v) {
      to[v] += std::uint64_t{from[v]} + from[256 + v] + from[512 + v] + from[768 + v];
      from[v] = from[256 + v] = from[512 + v] = from[768 + v] = 0;
    }
  }
  bandPixels = 0;
}

void fieldSink_t::impl_t::histogram(std::uint64_t (&hist)[256]) const {
  std::fill(std::begin(hist), std::end(hist), 0);
  if (!cellHist.empty()) {
    for (const auto& cell : cellHist)
      for (unsigned v = 0; v < 256; ++v) hist[v] += cell[v];
    return;
  }
  for (const std::uint8_t* row : greyRows())
    for (std::uint32_t c = 0; c < W; ++c) ++hist[row[c]];
}

std::optional<double> fieldSink_t::impl_t::symmetry(const std::uint64_t (&hist)[256]) const {
  if (W < 4 || H < 4) return std::nullopt;
  const std::vector<const std::uint8_t*> g = greyRows();
  if (g.empty()) return std::nullopt;
  const auto t = static_cast<std::uint8_t>(otsuThreshold(hist));
  const auto set = [&](std::uint64_t r, std::uint64_t c) {
    return static_cast<unsigned>(g[r][c] <= t);
  };
  // Pairs mirrored about the middle row, weighted by how far from the border they lie, and
  // about the middle column, in one pass over the rows: each pair of rows is read once.
  const std::uint32_t h2 = H / 2, w2 = W / 2;
  double sumH = 0;
  std::vector<std::uint32_t> perColumn(w2);  // at most H
  for (std::uint32_t j = 0; j < h2; ++j) {
    const std::uint8_t* a = g[j];
    const std::uint8_t* b = g[H - 1 - j];
    sumH += static_cast<double>(bothSet(a, b, W, t)) * (1.0 + static_cast<double>(j) / (h2 - 1));
    mirroredSet(a, W, t, perColumn.data());
    mirroredSet(b, W, t, perColumn.data());
  }
  if (H % 2 != 0) mirroredSet(g[h2], W, t, perColumn.data());
  double sumV = 0;
  for (std::uint32_t j = 0; j < w2; ++j)
    sumV += static_cast<double>(perColumn[j]) * (1.0 + static_cast<double>(j) / (w2 - 1));
  double mean = 2.0 / (3.0 * W * h2) * sumH + 2.0 / (3.0 * H * w2) * sumV;
  unsigned parts = 2;
  if (W == H) {
    // Pairs mirrored about each diagonal, by tiles so that the transposed rows stay in cache;
    // per row i of the triangle the pairs set and the sum of their j + 1, exact.
    constexpr std::uint64_t tile = 64;
    const std::uint64_t n = W;
    std::vector<std::uint64_t> mainCount(n), mainJ(n), antiCount(n), antiJ(n);
    for (std::uint64_t i0 = 0; i0 < n; i0 += tile) {
      const std::uint64_t i1 = std::min(n, i0 + tile);
      for (std::uint64_t j0 = 0; j0 <= i0; j0 += tile) {
        for (std::uint64_t i = i0; i < i1; ++i) {
          std::uint64_t mc = 0, mj = 0, ac = 0, aj = 0;
          for (std::uint64_t j = j0, end = std::min(i, j0 + tile); j < end; ++j) {
            const unsigned m = set(i, j) & set(j, i);
            const unsigned a = set(j, n - 1 - i) & set(i, n - 1 - j);
            mc += m;
            mj += m * (j + 1);
            ac += a;
            aj += a * (j + 1);
          }
          mainCount[i] += mc;
          mainJ[i] += mj;
          antiCount[i] += ac;
          antiJ[i] += aj;
        }
      }
    }
    double sumMain = 0, sumAnti = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
      const double di = static_cast<double>(i);
      sumMain += static_cast<double>(mainCount[i]) + static_cast<double>(mainJ[i]) / di;
      sumAnti += static_cast<double>(antiCount[i]) + static_cast<double>(antiJ[i]) / di;
    }
    const double scale = 2.0 / (3.0 * H * (W - 1) / 2.0);
    mean += scale * sumMain + scale * sumAnti;
    parts = 4;
  }
  return 100.0 * mean / parts;
}

std::optional<double> fieldSink_t::impl_t::homogeneity(const std::uint64_t (&hist)[256],
                                                       bool inverted) const {
  if (W < cells || H < cells) return std::nullopt;
  // The threshold of the mass picture; a pixel is set where its mass lies above it.
  std::uint64_t massHist[256];
  for (unsigned v = 0; v < 256; ++v) massHist[inverted ? 255 - v : v] = hist[v];
  const unsigned t = otsuThreshold(massHist);
  std::array<std::uint64_t, cells> byColumn{}, byRow{};
  std::uint64_t total = 0;
  for (unsigned j = 0; j < cells; ++j) {
    for (unsigned i = 0; i < cells; ++i) {
      const auto& cell = cellHist[j * cells + i];
      std::uint64_t n = 0;
      for (unsigned v = 0; v < 256; ++v)
        if ((inverted ? 255 - v : v) > t) n += cell[v];
      byColumn[i] += n;
      byRow[j] += n;
      total += n;
    }
  }
  if (total == 0) return std::nullopt;
  return (entropyShare(byColumn, total) + entropyShare(byRow, total)) / 2;
}

fieldMeasures_t fieldSink_t::result() const {
  if (P->asked.homogeneity) P->flushBand();
  const impl_t& p = *P;
  fieldMeasures_t f;
  f.asked = p.asked;
  const std::uint64_t pixels = std::uint64_t{p.W} * p.H;
  std::uint64_t hist[256] = {};
  if (p.asked.homogeneity || p.asked.symmetry) p.histogram(hist);
  std::uint64_t below127 = p.below127, below128 = p.below128;
  if (p.asked.homogeneity) {
    below127 = below128 = 0;
    for (unsigned v = 0; v < 127; ++v) below127 += hist[v];
    below128 = below127 + hist[127];
  }
  // The mass is 255 - g unless dark pixels outnumber light ones.
  const bool inverted128 = below128 <= pixels - below128;
  // For axes and homogeneity a grey value of 127 counts as light as well as dark.
  const bool inv127 = below128 <= pixels - below127;
  const u128 clmSum = u128{p.H} * (std::uint64_t{p.W} * (p.W == 0 ? 0 : p.W - 1) / 2);
  const u128 rowSum = u128{p.W} * (std::uint64_t{p.H} * (p.H == 0 ? 0 : p.H - 1) / 2);

  if (p.asked.dcm) {
    const u128 n = inverted128 ? 255 * u128{pixels} - p.sumG : p.sumG;
    if (n != 0) {
      const u128 mc = inverted128 ? 255 * clmSum - p.sumGC : p.sumGC;
      const u128 mr = inverted128 ? 255 * rowSum - p.sumGR : p.sumGR;
      const double rh = std::nearbyint(toDouble(mc) / toDouble(n)) + 1;
      const double rv = std::nearbyint(toDouble(mr) / toDouble(n)) + 1;
      const double x = 0.5 - rh / p.W, y = 0.5 - rv / p.H;
      f.dcmX = x;
      f.dcmY = y;
      f.dcm = 200 * std::sqrt(x * x + y * y);
    }
  }
  if (p.asked.axes && p.W >= 4 && p.H >= 4) {
    const bool inv = inv127;
    const i128 n = static_cast<i128>(inv ? 255 * u128{pixels} - p.sumG : p.sumG);
    if (n != 0) {
      const auto m = [&](const part_t& part) { return part.mass(inv); };
      const i128 parts[8] = {
          absolute(m(p.left) - m(p.right)),
          absolute(n - 2 * (m(p.leftOuter) + m(p.rightOuter))),
          absolute(m(p.top) - m(p.bottom)),
          absolute(n - 2 * (m(p.topOuter) + m(p.bottomOuter))),
          absolute(m(p.above) - m(p.below)),
          absolute(n - 2 * (m(p.belowOuter) + m(p.aboveOuter))),
          absolute(m(p.antiAbove) - m(p.antiBelow)),
          absolute(n - 2 * (m(p.antiBelowOuter) + m(p.antiAboveOuter))),
      };
      i128 sum = 0;
      for (i128 v : parts) sum += v;
      f.axesBalance = 100.0 / static_cast<double>(n) * (static_cast<double>(sum) / 8);
    }
  }
  if (p.asked.symmetry) f.mirrorSymmetry = p.symmetry(hist);
  if (p.asked.homogeneity) f.homogeneity = p.homogeneity(hist, inv127);
  return f;
}
