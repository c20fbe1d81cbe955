#include "report/thumbnail.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "encode/encode.h"

// The loops that make a thumbnail, compiled for AVX2 as well, which runs where the processor
// has it (a band's sums down, across and divided take one instruction for eight or four
// values there).
#if defined(__x86_64__) && defined(__GNUC__)
#define VANTORIL_CLONED __attribute__((target_clones("avx2", "default")))
#else
#define VANTORIL_CLONED
#endif

namespace balancetool {

namespace {

// A thumbnail side for a picture side: the longest becomes thumbSide, none below 1.
std::uint32_t scaledSide(std::uint32_t side, std::uint32_t longest) {
  const std::uint64_t s = (std::uint64_t{side} * thumbSide + longest / 2) / longest;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(s, 1, thumbSide));
}

// Overlap of [a0, a1) and [b0, b1).
std::uint64_t overlap(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) {
  const std::uint64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
  return hi > lo ? hi - lo : 0;
}

// Half a bar of the cross, half its thickness; half the side of the middle's square.
constexpr std::int64_t crossReach = 7;
constexpr std::int64_t crossHalfWidth = 1;
constexpr std::int64_t middleReach = 3;

// Whether a picture of w x h is summed down in bands for a thumbnail th high: a band's sums
// reach 255 h, and very wide pictures go without bands.
bool summedInBands(std::uint64_t w, std::uint64_t h, std::uint64_t th) {
  return th < h && h <= (std::numeric_limits<std::uint32_t>::max)() / 255 && w <= bandMaxWidth;
}

// Whether a picture of this area summed in bands has them finished in 32 bits: a thumbnail
// pixel's sums reach 255 w h, below 2^32 (and above 2^16 pixels, so that the reciprocal times
// a sum stays within 64 bits).
bool finishedIn32(std::uint64_t area) {
  return area * 255 < (std::uint64_t{1} << 32) && area >= (1u << 16);
}

std::uint32_t reciprocalOf(std::uint64_t area) {
  return static_cast<std::uint32_t>(((std::uint64_t{1} << 40) + area / 2) / area);
}

// Pixels of a row of indexes converted at a time where rows are summed as they come: a
// multiple of 8, so that each stretch begins at a byte.
constexpr std::uint32_t pieceChunk = 4096;

}  // namespace

bool thumbSink_t::begin(const decode::header_t& h) {
  W = h.width;
  H = h.height;
  if (W == 0 || H == 0) {
    Problem = "the picture has no pixels";
    return true;
  }
  // Each thumbnail pixel's sum reaches 255 W H.
  if (std::uint64_t{W} * H > std::uint64_t{(std::numeric_limits<std::int64_t>::max)()} / 255) {
    Problem = "the picture is too large for a thumbnail";
    return true;
  }
  const std::uint32_t longest = std::max(W, H);
  Tw = scaledSide(W, longest);
  Th = scaledSide(H, longest);
  try {
    ToBgr = std::make_unique<decode::toBgr_t>(h);
    Indexed = h.format != decode::pixfmt_t::bgr24_e;
    Bits = decode::bitsPerPixel(h.format);
    RowSum.resize(std::size_t{3} * Tw);
    Rgb.assign(std::size_t{3} * Tw * Th, 0);
    InSum.assign(Th, false);
    Pieces = h.pieceBytes.has_value();
    if (Pieces) {
      Sum.assign(std::size_t{3} * Tw * Th, 0);
      Way.assign(Th, 0);
      if (Indexed) Chunk.resize(std::size_t{3} * pieceChunk);
      const std::uint64_t area = std::uint64_t{W} * H;
      Sums32 = summedInBands(W, H, Th) && finishedIn32(area);
      if (Sums32) Reciprocal = reciprocalOf(area);
      Prepared = true;
    }
  } catch (const std::bad_alloc&) {
    drop("out of memory");
    return true;
  }
  Live = true;
  return true;
}

namespace {

// No chroma subsampling: the thin red cross keeps its edges.
constexpr bool thumbSubsampled = false;

}  // namespace

std::uint64_t thumbSink_t::need(const decode::header_t& h) {
  if (h.width == 0 || h.height == 0) return 0;
  const std::uint64_t w = h.width;
  const std::uint32_t longest = std::max(h.width, h.height);
  const std::uint64_t tw = scaledSide(h.width, longest), th = scaledSide(h.height, longest);
  const std::uint64_t writing =
      encode::jpegWriterBytes(static_cast<std::uint32_t>(tw), false, thumbSubsampled) +
      2 * (3 * tw * th + 4096);
  if (h.pieceBytes) {
    // The thumbnail, the sums of its pixels and of one row (64 bits), how each of its rows is
    // divided, a stretch of a row of indexes as colours.
    const std::uint64_t pixels = tw * th;
    return 3 * pixels + 3 * 8 * pixels + 3 * 8 * tw + th + 3 * std::uint64_t{pieceChunk} + writing;
  }
  const bool bands = summedInBands(w, h.height, th);
  const std::uint64_t perColumn =
      (bands ? 2 * 3 * sizeof(std::uint32_t) + sizeof(std::uint16_t) : 0) + 3 + sizeof(span_t) +
      sizeof(span_t) * tw / w;
  const std::uint64_t pixels = tw * th;
  const std::uint64_t sums = bands ? 0 : 3 * sizeof(std::uint64_t) * pixels;
  // The thumbnail, a row's sums across (64 and 32 bits), the taps of each thumbnail column (a
  // weight a picture column, where they begin and end and two more weights a thumbnail
  // column), and the JPEG writer with the JPEG it makes (at most the pixels' bytes, in a
  // vector that may hold twice what it has).
  return w * perColumn + 3 * pixels + sums + tw * (3 * 8 + 3 * 4 + 3 * 4) + writing;
}

void thumbSink_t::drop(const char* why) {
  Live = false;
  Spans = {};
  Bgr = {};
  RowSum = {};
  Sums32 = false;
  RowSum32 = {};
  TapFirst = {};
  TapWeight = {};
  Rgb = {};
  Sum = {};
  InSum = {};
  Way = {};
  Chunk = {};
  for (band_t& b : Bands) b = {};
  Problem = why;
}

// What grows with the picture's width is made at its first row, once the decoder has rows to
// give: a small file that claims a huge width costs nothing here before that.
bool thumbSink_t::prepare() {
  try {
    if (Indexed) Bgr.resize(std::size_t{3} * W);
    if (summedInBands(W, H, Th))
      for (band_t& b : Bands) b.sums.assign(std::size_t{3} * W + 1, 0);  // one more: across32
    const std::uint64_t area = std::uint64_t{W} * H;
    const bool fast = !Bands[0].sums.empty() && finishedIn32(area);
    Spans.reserve(std::size_t{W} + Tw);
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint64_t x0 = std::uint64_t{x} * Tw, x1 = x0 + Tw;
      for (std::uint64_t d = x0 / W; d * W < x1 && d < Tw; ++d) {
        const std::uint64_t o = overlap(x0, x1, d * W, (d + 1) * W);
        if (o == 0) continue;
        const auto w = static_cast<std::uint16_t>(o);
        Spans.push_back({x, static_cast<std::uint16_t>(d), w});
      }
    }
    if (fast) {
      Sums32 = true;
      RowSum32.assign(std::size_t{3} * Tw + 1, 0);  // one more: across32
      Reciprocal = reciprocalOf(area);
      // Each thumbnail column covers consecutive picture columns: the same number for every
      // one (Taps), the weights of those it does not cover 0, so that no loop's length changes
      // from column to column and no sum waits for the one before it.
      TapFirst.assign(Tw, W);
      std::vector<std::uint32_t> last(Tw, 0);
      for (const span_t& s : Spans) {
        TapFirst[s.dst] = std::min(TapFirst[s.dst], s.src);
        last[s.dst] = std::max(last[s.dst], s.src);
      }
      Taps = 1;
      for (std::uint32_t d = 0; d < Tw; ++d) Taps = std::max(Taps, last[d] - TapFirst[d] + 1);
      for (std::uint32_t& f : TapFirst) f = std::min(f, W - Taps);  // the last ones end at W
      TapWeight.assign(std::size_t{Taps} * Tw, 0);
      for (const span_t& s : Spans)
        TapWeight[std::size_t{Taps} * s.dst + (s.src - TapFirst[s.dst])] = s.weight;
    }
  } catch (const std::bad_alloc&) {
    drop("out of memory");
    return false;
  }
  Prepared = true;
  return true;
}

namespace {

// Separate arrays, so that the compiler need not fear they overlap and can vectorise. A
// byte times a weight (at most thumbSide) fits 16 bits: the products are 16-bit multiplies.
VANTORIL_CLONED void addDown(std::uint32_t* __restrict sums, const std::uint8_t* __restrict px,
                             std::size_t n, std::uint16_t weight) {
  for (std::size_t k = 0; k < n; ++k) sums[k] += static_cast<std::uint16_t>(px[k] * weight);
}

// The same for a band's first row, which needs no cleared sums.
VANTORIL_CLONED void setDown(std::uint32_t* __restrict sums, const std::uint8_t* __restrict px,
                             std::size_t n, std::uint16_t weight) {
  for (std::size_t k = 0; k < n; ++k) sums[k] = static_cast<std::uint16_t>(px[k] * weight);
}

}  // namespace

// Sums one picture row (or a band of rows summed with their weights) across into RowSum.
template <class Value>
void thumbSink_t::sumAcross(const Value* px) {
  std::fill(RowSum.begin(), RowSum.end(), 0);
  for (const span_t& s : Spans) {
    const Value* p = px + std::size_t{3} * s.src;
    std::uint64_t* q = &RowSum[std::size_t{3} * s.dst];
    q[0] += std::uint64_t{p[0]} * s.weight;
    q[1] += std::uint64_t{p[1]} * s.weight;
    q[2] += std::uint64_t{p[2]} * s.weight;
  }
}

// Adds RowSum times `weight` to thumbnail row r's sums, made when first needed.
void thumbSink_t::addToSum(std::uint64_t weight, std::uint64_t r) {
  if (Sum.empty()) Sum.assign(std::size_t{3} * Tw * Th, 0);
  InSum[r] = true;
  std::uint64_t* line = &Sum[std::size_t{3} * Tw * r];
  for (std::size_t k = 0; k < RowSum.size(); ++k) line[k] += RowSum[k] * weight;
}

// Thumbnail colours from sums whose weights add up to W x H, blue, green, red to red, green,
// blue.
void thumbSink_t::toRgb(const std::uint64_t* sums, std::uint64_t r) {
  const double perArea = 1 / (static_cast<double>(W) * static_cast<double>(H));
  std::uint8_t* out = &Rgb[std::size_t{3} * Tw * r];
  for (std::size_t k = 0; k < std::size_t{3} * Tw; k += 3) {
    for (std::size_t c = 0; c < 3; ++c) {
      const auto sum = static_cast<std::int64_t>(sums[k + c]);  // converts faster than unsigned
      out[k + 2 - c] =
          static_cast<std::uint8_t>(std::min(static_cast<double>(sum) * perArea + 0.5, 255.0));
    }
  }
}

namespace {

// Four sums at once: a picture column's blue, green and red and one more, which is not used.
typedef std::uint32_t sums4_t __attribute__((vector_size(16)));

// What a complete band of sums below 2^32 becomes a thumbnail row by: each thumbnail column
// sums `taps` picture columns from first[d] with their weights, then is divided by a 40-bit
// fixed-point reciprocal (below 2^24: one 32-bit multiply each).
struct bandRow_t {
  const std::uint32_t* px;  // the band's sums, room for one more past their end
  const std::uint32_t* first;
  const std::uint16_t* weight;
  std::uint32_t tw, taps, reciprocal;
  std::uint32_t* sums;  // 3 tw and one more
  std::uint8_t* out;    // red, green, blue
};

// Summed across, blue, green, red to red, green, blue. Taps known when compiled unroll the
// inner loop.
template <std::uint32_t Known>
inline void across32(const bandRow_t& a) {
  const std::uint32_t n = Known != 0 ? Known : a.taps;
  const std::uint32_t* __restrict px = a.px;
  const std::uint16_t* __restrict weight = a.weight;
  std::uint32_t* __restrict sums = a.sums;
  for (std::uint32_t d = 0; d < a.tw; ++d, weight += n) {
    const std::uint32_t* p = px + std::size_t{3} * a.first[d];
    sums4_t s = {0, 0, 0, 0};
#pragma GCC unroll 4
    for (std::uint32_t k = 0; k < n; ++k, p += 3) {
      sums4_t v;
      std::memcpy(&v, p, sizeof v);
      s += v * static_cast<std::uint32_t>(weight[k]);
    }
    // In order, each over the one more of the column before.
    const sums4_t rgb = {s[2], s[1], s[0], 0};
    std::memcpy(sums + std::size_t{3} * d, &rgb, sizeof rgb);
  }
}

VANTORIL_CLONED void bandRow32(const bandRow_t& a) {
  switch (a.taps) {
    case 2:
      across32<2>(a);
      break;
    case 3:
      across32<3>(a);
      break;
    case 4:
      across32<4>(a);
      break;
    default:
      across32<0>(a);
  }
  // Apart, so that the divisions are vectorised.
  const std::uint32_t* __restrict sums = a.sums;
  std::uint8_t* __restrict out = a.out;
  const std::uint32_t r = a.reciprocal;
  const std::size_t n = std::size_t{3} * a.tw;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t v = (std::uint64_t{sums[k]} * r + (std::uint64_t{1} << 39)) >> 40;
    out[k] = static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255));
  }
}

}  // namespace

// A complete band of a picture whose sums stay below 2^32, summed across in 32 bits.
void thumbSink_t::finalBand32(const band_t& b) {
  bandRow32({b.sums.data(), TapFirst.data(), TapWeight.data(), Tw, Taps, Reciprocal,
             RowSum32.data(), &Rgb[std::size_t{3} * Tw * b.row]});
}

void thumbSink_t::flush(band_t& b) {
  // A band that took all its rows holds the row's whole sums; its colours are final.
  if (b.filled == H && !InSum[b.row] && Sums32) {
    finalBand32(b);
    b.open = false;
    return;
  }
  sumAcross(b.sums.data());
  if (b.filled == H && !InSum[b.row]) {
    toRgb(RowSum.data(), b.row);
  } else {
    addToSum(1, b.row);
  }
  b.open = false;
}

bool thumbSink_t::row(std::uint32_t y, const std::uint8_t* pixels) {
  if (!Live || y >= H || (!Prepared && !prepare())) return true;
  if (Pieces) {
    std::fill(RowSum.begin(), RowSum.end(), 0);
    if (!Indexed) {
      sumPiece(0, W, pixels, false);
    } else {
      for (std::uint32_t x = 0; x < W; x += pieceChunk) {
        const std::uint32_t n = std::min(pieceChunk, W - x);
        (*ToBgr)(pixels + std::size_t{x} / 8 * Bits, Chunk.data(), n);
        sumPiece(x, n, Chunk.data(), false);
      }
    }
    addAcross(y);
    return true;
  }
  const std::uint8_t* px = pixels;
  if (Indexed) {
    (*ToBgr)(pixels, Bgr.data(), W);
    px = Bgr.data();
  }
  addRow(y, px);
  return true;
}

bool thumbSink_t::piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
                        bool repeated) {
  if (!Live || y >= H || x > W || n > W - x || (!Prepared && !prepare())) return true;
  if (Pieces) {
    if (x == 0) std::fill(RowSum.begin(), RowSum.end(), 0);
    sumPiece(x, n, bgr, repeated);
    if (x + n == W) addAcross(y);
    return true;
  }
  // Pieces of a header that offers none: gathered into a row of colours (a row of indexes
  // never comes in pieces).
  try {
    Bgr.resize(std::size_t{3} * W);
  } catch (const std::bad_alloc&) {
    drop("out of memory");
    return true;
  }
  std::uint8_t* out = &Bgr[std::size_t{3} * x];
  if (!repeated) {
    std::memcpy(out, bgr, std::size_t{3} * n);
  } else {
    for (std::uint32_t k = 0; k < n; ++k) std::memcpy(out + std::size_t{3} * k, bgr, 3);
  }
  if (x + n == W) addRow(y, Bgr.data());
  return true;
}

// Adds columns [x, x + n) of a row to RowSum, each thumbnail column d the weights of the
// columns it covers times their colours: for a run of one colour the overlap of [x tw,
// (x + n) tw) and [d w, (d + 1) w) times it, the same sum as column by column.
void thumbSink_t::sumPiece(std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
                           bool repeated) {
  if (repeated) {
    const std::uint64_t x0 = std::uint64_t{x} * Tw, x1 = (std::uint64_t{x} + n) * Tw;
    for (std::uint64_t d = x0 / W; d < Tw && d * W < x1; ++d) {
      const std::uint64_t o = overlap(x0, x1, d * W, (d + 1) * W);
      std::uint64_t* q = &RowSum[std::size_t{3} * d];
      q[0] += std::uint64_t{bgr[0]} * o;
      q[1] += std::uint64_t{bgr[1]} * o;
      q[2] += std::uint64_t{bgr[2]} * o;
    }
    return;
  }
  // Each pixel from the thumbnail column its left edge falls in, found by stepping on.
  std::uint64_t d = std::uint64_t{x} * Tw / W;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint64_t x0 = (std::uint64_t{x} + k) * Tw, x1 = x0 + Tw;
    while ((d + 1) * W <= x0) ++d;
    const std::uint8_t* p = bgr + std::size_t{3} * k;
    for (std::uint64_t e = d; e < Tw && e * W < x1; ++e) {
      const std::uint64_t o = overlap(x0, x1, e * W, (e + 1) * W);
      std::uint64_t* q = &RowSum[std::size_t{3} * e];
      q[0] += std::uint64_t{p[0]} * o;
      q[1] += std::uint64_t{p[1]} * o;
      q[2] += std::uint64_t{p[2]} * o;
    }
  }
}

// Adds row y, summed across in RowSum, to the sums of the thumbnail rows it covers, and
// counts what the rows' bands would have taken: a band open for each thumbnail row, while
// one is free, that is divided in 32 bits if it takes all of the row.
void thumbSink_t::addAcross(std::uint32_t y) {
  const std::uint64_t y0 = std::uint64_t{y} * Th, y1 = y0 + Th;
  for (std::uint64_t r = y0 / H; r * H < y1 && r < Th; ++r) {
    const std::uint64_t o = overlap(y0, y1, r * H, (r + 1) * H);
    std::uint64_t* line = &Sum[std::size_t{3} * Tw * r];
    for (std::size_t k = 0; k < RowSum.size(); ++k) line[k] += RowSum[k] * o;
    if (!Sums32) continue;
    band_t* b = nullptr;
    for (band_t& c : Bands)
      if (c.open && c.row == r) b = &c;
    if (b == nullptr) {
      for (band_t& c : Bands) {
        if (!c.open) {
          b = &c;
          b->open = true;
          b->row = r;
          b->filled = 0;
          break;
        }
      }
    }
    if (b == nullptr) continue;  // the rows' path adds it on its own
    b->filled += o;
    if (b->filled == H) {
      b->open = false;
      Way[r] = 1;
    }
  }
}

// Thumbnail row r's colours from its sums, divided as a band of sums below 2^32 is.
void thumbSink_t::toRgb32(const std::uint64_t* sums, std::uint64_t r) {
  std::uint8_t* out = &Rgb[std::size_t{3} * Tw * r];
  for (std::size_t k = 0; k < std::size_t{3} * Tw; k += 3) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint64_t v = (sums[k + c] * Reciprocal + (std::uint64_t{1} << 39)) >> 40;
      out[k + 2 - c] = static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255));
    }
  }
}

void thumbSink_t::addRow(std::uint32_t y, const std::uint8_t* px) {
  const std::uint64_t y0 = std::uint64_t{y} * Th, y1 = y0 + Th;
  for (std::uint64_t r = y0 / H; r * H < y1 && r < Th; ++r) {
    const std::uint64_t o = overlap(y0, y1, r * H, (r + 1) * H);
    // Rows summed down a band first, across once per band: rows come in order, so a
    // thumbnail row's band fills up at once. A row no band can take is added on its own.
    band_t* b = nullptr;
    for (band_t& c : Bands)
      if (c.open && c.row == r) b = &c;
    if (b == nullptr) {
      for (band_t& c : Bands) {
        if (!c.open && !c.sums.empty()) {
          b = &c;
          b->open = true;
          b->row = r;
          b->filled = 0;
          break;
        }
      }
    }
    if (b == nullptr) {
      sumAcross(px);
      try {
        addToSum(o, r);
      } catch (const std::bad_alloc&) {  // never into the decoder
        drop("out of memory");
        return;
      }
      continue;
    }
    const auto w = static_cast<std::uint16_t>(o);
    if (b->filled == 0) {
      setDown(b->sums.data(), px, std::size_t{3} * W, w);
    } else {
      addDown(b->sums.data(), px, std::size_t{3} * W, w);
    }
    b->filled += o;
    if (b->filled == H) flush(*b);
  }
}

void thumbSink_t::paint(std::int64_t i, std::int64_t j, std::uint8_t r, std::uint8_t g,
                        std::uint8_t b) {
  if (i < 0 || j < 0 || i >= std::int64_t{Th} || j >= std::int64_t{Tw}) return;
  std::uint8_t* p = &Rgb[3 * (static_cast<std::size_t>(i) * Tw + static_cast<std::size_t>(j))];
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

void thumbSink_t::finish(bool cross, std::int64_t Ic, std::int64_t Jc) {
  if (!Live) return;
  Live = false;
  if (Pieces) {
    for (std::uint64_t r = 0; r < Th; ++r) {
      const std::uint64_t* sums = &Sum[std::size_t{3} * Tw * r];
      if (Way[r] != 0) {
        toRgb32(sums, r);
      } else {
        toRgb(sums, r);
      }
    }
  } else {
    try {
      for (band_t& b : Bands)  // rows of a picture whose file ended early
        if (b.open) flush(b);
    } catch (const std::bad_alloc&) {
      drop("out of memory");
      return;
    }
    for (std::uint64_t r = 0; r < Th; ++r)
      if (InSum[r]) toRgb(&Sum[std::size_t{3} * Tw * r], r);
  }
  Bands = {};
  Sum = {};
  InSum = {};
  RowSum = {};
  Sums32 = false;
  RowSum32 = {};
  TapFirst = {};
  TapWeight = {};
  Spans = {};
  Bgr = {};
  Way = {};
  Chunk = {};

  // Both marks have a white rim so that they show on dark, red and blue pictures alike.
  const std::int64_t mi = Th / 2, mj = Tw / 2;
  for (std::int64_t d = -(middleReach + 1); d <= middleReach + 1; ++d) {
    for (std::int64_t e = -(middleReach + 1); e <= middleReach + 1; ++e) {
      const std::int64_t ring = std::max(d < 0 ? -d : d, e < 0 ? -e : e);
      if (ring == middleReach) {
        paint(mi + d, mj + e, 0, 64, 255);
      } else if (ring == middleReach + 1 || ring == middleReach - 1) {
        paint(mi + d, mj + e, 255, 255, 255);
      }
    }
  }
  if (!cross) return;
  const auto ci = static_cast<std::int64_t>((static_cast<double>(Ic) + 0.5) * Th / H);
  const auto cj = static_cast<std::int64_t>((static_cast<double>(Jc) + 0.5) * Tw / W);
  for (const std::int64_t rim : {std::int64_t{1}, std::int64_t{0}}) {
    const std::int64_t reach = crossReach + rim, half = crossHalfWidth + rim;
    for (std::int64_t d = -reach; d <= reach; ++d) {
      for (std::int64_t e = -half; e <= half; ++e) {
        const std::uint8_t c = rim ? 255 : 0;
        paint(ci + d, cj + e, 255, c, c);
        paint(ci + e, cj + d, 255, c, c);
      }
    }
  }
}

namespace {

// Red, green, blue rows through w to a file that must be new: empty when written whole,
// otherwise why not (a file not written whole is removed).
std::string writeRgb(encode::writer_t& w, const std::uint8_t* rgb, std::uint32_t width,
                     std::uint32_t height, const char* unmade) {
  encode::layout_t layout;
  layout.width = width;
  layout.height = height;
  layout.format = encode::pixfmt_t::rgb24_e;
  bool written = w.begin(layout, encode::order_t::topFirst_e);
  for (std::uint32_t i = 0; written && i < height; ++i)
    written = w.row(i, rgb + std::size_t{3} * width * i);
  if (written && w.commit()) return {};
  // A file that failed says only errno's words: the page names the thumbnail.
  const problem_t& why = w.problem();
  if (why.err != 0) return std::strerror(why.err);
  return why.text.empty() ? unmade : why.text;
}

}  // namespace

std::string writePng(const std::string& path, const std::uint8_t* rgb, std::uint32_t width,
                     std::uint32_t height) {
  // Thumbnails are many and small: the fastest level with the left-neighbour filter keeps
  // them under a tenth of their pixels' bytes.
  encode::pngOptions_t options;
  options.level = 1;
  options.subFilter = true;
  const auto w = encode::pngWriter(encode::newFile(path), options);
  return writeRgb(*w, rgb, width, height, "the PNG could not be made");
}

std::string encodeJpeg(std::vector<std::uint8_t>& out, const std::uint8_t* rgb, std::uint32_t width,
                       std::uint32_t height) {
  const auto w = encode::jpegWriter(encode::memory(out), thumbJpegQuality, thumbSubsampled);
  return writeRgb(*w, rgb, width, height, "the JPEG could not be made");
}

}  // namespace balancetool
