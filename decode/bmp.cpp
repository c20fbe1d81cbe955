// Windows and OS/2 bitmaps: every information header from 12 to 124 bytes, palettes of 1 to 8
// bits, 16/24/32 bits with or without bit fields, RLE8 and RLE4. Uncompressed rows are read in
// large blocks and handed as they lie in the file where they already are in the output format.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "decode/formats.h"
#include "decode/pixels.h"
#include "pool/pool.h"

namespace decode {

namespace {

// Bytes read at once from the pixel data; one block of this size is all the decoder holds.
// Small enough to stay in a core's cache between the read's copy and the sink's pass over it
// (larger blocks made a whole measurement about a fifth slower).
constexpr std::uint64_t blockBytes = std::uint64_t{1} << 20;
// RLE to a sink that takes pieces: literal pixels gathered up to this many before they go;
// runs at least longRun long go on their own.
constexpr std::uint32_t gatherPixels = 4096;
constexpr std::uint32_t longRun = 32;
// Rows longer than a block go to a sink that takes pieces this many pixels at a time (a whole
// number of bytes at every depth).
constexpr std::uint32_t widePixels = std::uint32_t{1} << 18;

std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// A block left unset when made: every byte handed on is read from the file or set first.
class buffer_t {
 public:
  explicit buffer_t(std::uint64_t n)
      : P(new std::uint8_t[static_cast<std::size_t>(n)]), N(static_cast<std::size_t>(n)) {}
  std::uint8_t* data() { return P.get(); }
  std::size_t size() const { return N; }

 private:
  std::unique_ptr<std::uint8_t[]> P;
  std::size_t N;
};

// Pixel data from this size on is read ahead on other threads, so that copying the file's
// pages overlaps with the sink's pass over the rows; below it starting threads costs more.
constexpr std::uint64_t aheadBytes = std::uint64_t{8} << 20;
// Most threads that read and hand blocks at once, for a sink that takes them in any order.
constexpr unsigned maxLanes = 8;

std::string n2s(std::uint64_t v) {
  return std::to_string(v);
}

// The information header's kind, named once from its size.
enum class dib_t : std::uint8_t {
  core_e,  // 12 bytes, OS/2 1.x: 16-bit sizes, 3-byte palette entries
  os2_e,   // 16 or 64 bytes, OS/2 2.x
  info_e,  // 40 bytes
  v2_e,    // 52 bytes: colour masks in the header
  v3_e,    // 56 bytes: and an alpha mask
  v4_e,    // 108 bytes
  v5_e,    // 124 bytes
};

enum class coding_t : std::uint8_t { plain_e, fields_e, rle8_e, rle4_e };

// One colour channel of a bit-field pixel: an n-bit value scaled to 8 bits by rounding.
struct channel_t {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;
  std::vector<std::uint8_t> lut;  // for up to 16 bits

  static std::uint8_t scale(std::uint64_t v, unsigned n) {
    return scaled(v, (std::uint64_t{1} << n) - 1);
  }
  void set(std::uint32_t m) {
    mask = m;
    if (m == 0) return;
    shift = static_cast<unsigned>(std::countr_zero(m));
    bits = static_cast<unsigned>(std::popcount(m));
    if (bits <= 16) {
      lut.resize(std::size_t{1} << bits);
      for (std::size_t v = 0; v < lut.size(); ++v) lut[v] = scale(v, bits);
    }
  }
  bool contiguous() const {
    const std::uint64_t v = std::uint64_t{mask} >> shift;
    return (v & (v + 1)) == 0;
  }
  std::uint8_t operator()(std::uint32_t px) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (px & mask) >> shift;
    return bits <= 16 ? lut[v] : scale(v, bits);
  }
};

const char* compressionName(std::uint32_t c) {
  static const char* const names[] = {
      "none", "RLE8", "RLE4", "bit fields", "JPEG", "PNG", "alpha bit fields"};
  return c < 7 ? names[c] : nullptr;
}

// What the header says, validated: everything after it trusts these sizes.
struct layout_t {
  std::uint32_t width = 0, height = 0;
  bool topDown = false;
  unsigned bits = 0;
  coding_t coding = coding_t::plain_e;
  std::uint64_t offset = 0;  // of the pixel data
  std::uint64_t rowLen = 0;  // stored row, padded to 4 bytes
  channel_t blu, grn, red, alpha;
  bool hasAlpha = false;
  std::vector<rgbq_t> palette;  // 1 << bits entries for palette depths
};

class bmpDecoder_t final : public fileDecoder_t {
 public:
  bmpDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits, layout_t l)
      : fileDecoder_t(std::move(src), limits), L(std::move(l)) {}
  // Reads the RLE stream once without painting: whether it sets every pixel (then the rows
  // can stay palette indexes). False on a failing read (Problem set).
  bool prescanRle(bool& complete);
  // The header, and the rows the file holds as far as its size tells before the rows are
  // read (the RLE prescan has set them already); rows() counts them again as it reads.
  void setHeader(header_t h) {
    Header = std::move(h);
    if (L.coding == coding_t::rle8_e || L.coding == coding_t::rle4_e) return;
    const std::uint64_t size = Src->size();
    const std::uint64_t avail = size > L.offset ? size - L.offset : 0;
    RowsInFile =
        L.rowLen == 0
            ? L.height
            : static_cast<std::uint32_t>(std::min<std::uint64_t>(L.height, avail / L.rowLen));
  }

 private:
  bool readRows(rowSink_t& sink) override;
  bool plainRows(rowSink_t& sink);
  bool laneRows(rowSink_t& sink, pool::share_t cores, bool& started);
  bool fieldRows(rowSink_t& sink);
  bool rleRows(rowSink_t& sink);
  bool rlePieces(rowSink_t& sink);
  bool widePieces(rowSink_t& sink);
  void fieldPixels(const std::uint8_t* p, std::uint8_t* q, std::uint32_t n, bool alpha,
                   bool plain32) const;
  // Whether any pixel's alpha is not 0 (reads the pixel data once). False on a failing read.
  bool scanAlpha(bool& any);
  template <class Put, class EndRow>
  int runRle(Put&& put, EndRow&& endRow);
  std::uint8_t blackByte() const;

  layout_t L;
  // Bit-field pixels with alpha, taken apart into blue, green, red and alpha bytes.
  converter_t OverWhite{sampleForm_t(channels_t::bgra_e), pixfmt_t::bgr24_e};
};

// Byte-wise reading of a compressed stream through one reused buffer.
class byteReader_t {
 public:
  explicit byteReader_t(source_t& s) : S(s), Buf(std::size_t{64} << 10) {}
  // -1 at the end of the data or on failure.
  int get() {
    if (Pos == Len) {
      if (Ended) return -1;
      Len = S.read(Buf.data(), Buf.size());
      Pos = 0;
      if (Len < Buf.size()) Ended = true;
      if (Len == 0) return -1;
    }
    return Buf[Pos++];
  }

 private:
  source_t& S;
  std::vector<std::uint8_t> Buf;
  std::size_t Pos = 0, Len = 0;
  bool Ended = false;
};

enum { rleEnd_e = 0, rleOut_e = 1, rleFull_e = 2, rleFailed_e = 3 };

// Walks the RLE stream from the pixel data's start: put(x, index) for each pixel within the
// row, endRow() when the stream leaves a row (rows in file order). Returns how it ended: at
// the end marker, by running out of data, by passing the last row, or on a failing read.
template <class Put, class EndRow>
int bmpDecoder_t::runRle(Put&& put, EndRow&& endRow) {
  Src->seek(L.offset);
  byteReader_t in(*Src);
  const bool four = L.coding == coding_t::rle4_e;
  const std::uint64_t w = L.width;
  std::uint64_t x = 0;
  std::uint32_t y = 0;
  const auto out = [&] { return Src->failed() ? rleFailed_e : rleOut_e; };
  while (y < L.height) {
    const int c = in.get();
    const int v = c < 0 ? -1 : in.get();
    if (v < 0) return out();
    if (c > 0) {
      for (int i = 0; i < c && x < w; ++i, ++x) put(x, four ? (i & 1 ? v & 15 : v >> 4) : v);
      if (x >= w) x += static_cast<unsigned>(c);  // past the row: dropped
      continue;
    }
    if (v == 0) {
      endRow();
      ++y;
      x = 0;
    } else if (v == 1) {
      return rleEnd_e;
    } else if (v == 2) {
      const int dx = in.get();
      const int dy = dx < 0 ? -1 : in.get();
      if (dy < 0) return out();
      for (int k = 0; k < dy && y < L.height; ++k) {
        endRow();
        ++y;
      }
      x += static_cast<unsigned>(dx);
    } else {
      const int bytes = four ? (v + 1) / 2 : v;
      int b = 0;
      for (int i = 0; i < v; ++i) {
        if (!four || (i & 1) == 0) {
          b = in.get();
          if (b < 0) return out();
        }
        if (x < w) put(x, four ? (i & 1 ? b & 15 : b >> 4) : b);
        ++x;
      }
      if (bytes & 1) in.get();  // runs are padded to 16 bits
    }
  }
  return rleFull_e;
}

bool bmpDecoder_t::prescanRle(bool& complete) {
  std::uint64_t filled = 0;
  std::uint32_t y = 0;
  bool gap = false;
  const int how = runRle(
      [&](std::uint64_t x, int) {
        if (x == filled)
          ++filled;
        else
          gap = true;
      },
      [&] {
        if (filled < L.width) gap = true;
        filled = 0;
        ++y;
      });
  if (how == rleFailed_e) return readFailed();
  // A stream that runs out leaves the rest unset; one that ends early leaves the rest of its
  // row and the rows after it.
  if (how == rleOut_e && L.width > 0) gap = true;
  if (how == rleEnd_e && y < L.height && (filled < L.width || y + 1 < L.height)) gap = true;
  complete = !gap;
  RowsInFile = how == rleOut_e ? y : L.height;
  return true;
}

std::uint8_t bmpDecoder_t::blackByte() const {
  // Rows the file lacks are black: the first black entry of the palette where there is one.
  unsigned idx = 0;
  for (std::size_t i = 0; i < L.palette.size(); ++i) {
    const rgbq_t& c = L.palette[i];
    if (c.blu == 0 && c.grn == 0 && c.red == 0) {
      idx = static_cast<unsigned>(i);
      break;
    }
  }
  unsigned byte = 0;
  for (unsigned s = 0; s < 8; s += L.bits) byte |= idx << s;
  return static_cast<std::uint8_t>(byte);
}

bool bmpDecoder_t::readRows(rowSink_t& sink) {
  try {
    if (!sink.begin(Header)) return false;
    if (L.width == 0 || L.height == 0) {
      // Nothing to read, and no row buffer of a claimed size.
      const std::uint8_t none[1] = {};
      for (std::uint32_t k = 0; k < L.height; ++k)
        if (!sink.row(L.topDown ? k : L.height - 1 - k, none)) return false;
      return true;
    }
    // Rows longer than a block, to a sink that takes pieces, are read a stretch at a time.
    const bool wide = sink.takesPieces() && L.rowLen > blockBytes;
    switch (L.coding) {
      case coding_t::plain_e:
        if (wide) return widePieces(sink);
        return L.bits <= 8 || L.bits == 24 ? plainRows(sink) : fieldRows(sink);
      case coding_t::fields_e:
        return wide ? widePieces(sink) : fieldRows(sink);
      case coding_t::rle8_e:
      case coding_t::rle4_e:
        return sink.takesPieces() ? rlePieces(sink) : rleRows(sink);
    }
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "out of memory for the picture's rows"));
  }
  return false;
}

// Rows stored as handed (1, 2, 4, 8 and 24 bits): straight from the block buffer. The buffer
// holds no more rows than the file has, so a small file claiming long rows allocates nothing
// for them unless the sink takes the rows it lacks.
bool bmpDecoder_t::plainRows(rowSink_t& sink) {
  const std::uint32_t h = L.height;
  const std::uint64_t len = L.rowLen;
  const std::uint32_t sized = RowsInFile;  // from the file's size
  if (sized == 0 && !lacks(0, len)) return true;
  if (len * sized >= aheadBytes) {
    pool::share_t cores = pool::claim(std::clamp(sink.lanes(), 1u, maxLanes) - 1);
    bool started = false;
    if (cores.count() > 0) {
      const bool ok = laneRows(sink, std::move(cores), started);
      if (started) return ok;
    }
  }
  const auto per = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(blockBytes / len, 1, std::uint64_t{sized > 0 ? sized : h}));
  readAhead_t ahead;
  if (len * sized >= aheadBytes) ahead.start(*Src, L.offset, len * h, len * per);
  std::optional<buffer_t> own;
  Src->seek(L.offset);
  bool atEnd = false, blank = false;
  std::uint32_t have = 0;
  const bool up = !L.topDown;
  for (std::uint32_t k = 0, b = 0; k < h; ++b) {
    std::uint32_t n = std::min(per, h - k);
    const std::uint64_t want = len * n;
    std::uint8_t* data = nullptr;
    if (!atEnd) {
      std::uint64_t got = 0;
      if (ahead.running()) {
        const readAhead_t::block_t r = ahead.take(b);
        if (r.problem) return fail(*r.problem);
        data = r.data;
        got = r.got;
      } else {
        if (!own) own.emplace(len * per);
        data = own->data();
        got = Src->read(data, static_cast<std::size_t>(want));
        if (Src->failed()) return readFailed();
      }
      have = k + static_cast<std::uint32_t>(got / len);
      if (got < want) {
        // What the file lacks is black, the rest of a cut row too, if the sink takes it.
        atEnd = true;
        if (!lacks(have, len)) n = have - k;
        std::memset(data + got, blackByte(), static_cast<std::size_t>(want - got));
      }
    } else {
      if (!own) own.emplace(len * per);
      data = own->data();
      if (!blank) std::memset(data, blackByte(), own->size());
      blank = true;
    }
    if (n > 0 && !sink.block(up ? h - 1 - k : k, n, data, static_cast<std::size_t>(len), up))
      return false;
    if (ahead.running()) {
      if (atEnd) {
        ahead.stop();
      } else {
        ahead.release(b);
      }
    }
    if (atEnd && k + n == have && have < h && !lacks(have, len)) break;
    k += n;
  }
  if (have < h) return ended(have);
  return true;
}

// Rows read and handed on several threads at once, for a sink that takes blocks in any order:
// each lane reads a block into a buffer of its own and hands it while it is in its cache.
// Where the data ends early, what was not handed is read again here, in order, and then the
// rows the file lacks are handed as plainRows() hands them. `started` is false when the lanes
// cannot be set up; nothing is read then.
bool bmpDecoder_t::laneRows(rowSink_t& sink, pool::share_t cores, bool& started) {
  started = false;
  const unsigned lanes = cores.count() + 1;
  const std::uint32_t h = L.height;
  const std::uint64_t len = L.rowLen;
  const auto per = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(blockBytes / len, 1, h));
  const std::uint32_t blocks = (h - 1) / per + 1;
  struct lane_t {
    std::unique_ptr<source_t> own;
    source_t* src;
    buffer_t buf;
  };
  std::vector<lane_t> lane;
  std::vector<std::uint8_t> handed;  // each block's entry is written by the lane that hands it
  try {
    handed.assign(blocks, 0);
    lane.reserve(lanes);
    for (unsigned t = 0; t < lanes; ++t) {
      std::unique_ptr<source_t> other = t == 0 ? nullptr : Src->another();
      if (t > 0 && !other) break;
      source_t* src = t == 0 ? Src.get() : other.get();
      lane.push_back({std::move(other), src, buffer_t(len * per)});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (lane.size() < 2) return false;
  started = true;

  const bool up = !L.topDown;
  const auto first = [&](std::uint32_t k) { return up ? h - 1 - k : k; };
  std::atomic<std::uint32_t> next{0}, handedRows{0};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::optional<problem_t> failure;
  bool cancel = false, noMemory = false;
  const auto work = [&](unsigned t) {
    lane_t& me = lane[t];
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::uint32_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) return;
        const std::uint32_t k = b * per, n = std::min(per, h - k);
        me.src->seek(L.offset + std::uint64_t{k} * len);
        const std::uint64_t got = me.src->read(me.buf.data(), static_cast<std::size_t>(len * n));
        if (me.src->failed()) {
          const std::lock_guard lock(m);
          if (!failure) failure = me.src->problem();
          stop = true;
          return;
        }
        if (got < len * n) {  // the data ends here: the rest is read again in order
          stop = true;
          return;
        }
        if (!sink.blockOn(t, first(k), n, me.buf.data(), static_cast<std::size_t>(len), up)) {
          const std::lock_guard lock(m);
          cancel = true;
          stop = true;
          return;
        }
        handed[b] = 1;
        handedRows.fetch_add(n, std::memory_order_relaxed);
      }
    } catch (...) {  // never out of a thread
      const std::lock_guard lock(m);
      noMemory = true;
      stop = true;
    }
  };
  // Fewer lanes than asked: the others take their blocks.
  cores.keep(static_cast<unsigned>(lane.size()) - 1);
  pool::crew_t threads;
  threads.on(std::move(cores), work);
  work(0);
  threads.join();
  if (failure) return fail(*failure);
  if (noMemory)
    return fail(makeProblem(fault_t::noMemory_e, "out of memory for the picture's rows"));
  if (cancel) return false;
  std::uint32_t have = handedRows.load();
  RowsInFile = have;
  if (have == h) return true;

  // The blocks not handed, in order, on this thread: whole rows as they come, then the rows
  // the file lacks (file rows [from, to)), a row cut part-way keeping the bytes it has.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lacking;
  std::uint32_t cutRow = UINT32_MAX;
  std::vector<std::uint8_t> cut;
  buffer_t& buf = lane[0].buf;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    if (handed[b]) continue;
    const std::uint32_t k = b * per, n = std::min(per, h - k);
    Src->seek(L.offset + std::uint64_t{k} * len);
    const std::uint64_t got = Src->read(buf.data(), static_cast<std::size_t>(len * n));
    if (Src->failed()) return readFailed();
    const auto whole = static_cast<std::uint32_t>(got / len);
    if (whole > 0 &&
        !sink.blockOn(0, first(k), whole, buf.data(), static_cast<std::size_t>(len), up))
      return false;
    have += whole;
    if (whole < n) {
      if (got % len != 0 && cut.empty()) {
        cutRow = k + whole;
        cut.assign(buf.data() + std::size_t{whole} * len, buf.data() + got);
      }
      lacking.emplace_back(k + whole, k + n);
    }
  }
  RowsInFile = have;
  if (lacking.empty()) return true;
  if (!lacks(have, len)) return true;
  std::vector<std::uint8_t> black(static_cast<std::size_t>(len), blackByte());
  for (const auto& [from, to] : lacking) {
    for (std::uint32_t k = from; k < to;) {
      if (k == cutRow) {
        std::vector<std::uint8_t> row = black;
        std::copy(cut.begin(), cut.end(), row.begin());
        if (!sink.blockOn(0, first(k), 1, row.data(), 0, up)) return false;
        ++k;
        continue;
      }
      const std::uint32_t end = cutRow > k && cutRow < to ? cutRow : to;
      if (!sink.blockOn(0, first(k), end - k, black.data(), 0, up)) return false;
      k = end;
    }
  }
  return ended(have);
}

bool bmpDecoder_t::scanAlpha(bool& any) {
  any = false;
  const std::uint64_t len = L.rowLen;
  // Only the rows the file holds (by its size) are scanned.
  if (len == 0 || RowsInFile == 0) return true;
  const auto per = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(blockBytes / len, 1, std::uint64_t{RowsInFile}));
  buffer_t block(len * per);
  Src->seek(L.offset);
  for (std::uint32_t k = 0; k < L.height && !any;) {
    const std::uint32_t n = std::min(per, L.height - k);
    const std::uint64_t got = Src->read(block.data(), static_cast<std::size_t>(len * n));
    if (Src->failed()) return readFailed();
    const std::uint64_t rows = got / len;
    for (std::uint64_t r = 0; r < rows && !any; ++r) {
      const std::uint8_t* p = block.data() + r * len;
      for (std::uint32_t j = 0; j < L.width; ++j) {
        const std::uint32_t px = L.bits == 16 ? u16(p + 2 * j) : u32(p + 4 * j);
        if (px & L.alpha.mask) {
          any = true;
          break;
        }
      }
    }
    if (got < len * n) break;
    k += n;
  }
  return true;
}

void bmpDecoder_t::fieldPixels(const std::uint8_t* p, std::uint8_t* q, std::uint32_t n, bool alpha,
                               bool plain32) const {
  if (plain32) {
    for (std::uint32_t j = 0; j < n; ++j, p += 4, q += 3) {
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
    return;
  }
  if (alpha) {
    constexpr std::uint32_t chunk = 1024;
    std::uint8_t bgra[4 * chunk];
    for (std::uint32_t j0 = 0; j0 < n; j0 += chunk) {
      const std::uint32_t m = std::min(chunk, n - j0);
      for (std::uint32_t j = 0; j < m; ++j) {
        const std::uint32_t px = L.bits == 16 ? u16(p + 2 * (j0 + j)) : u32(p + 4 * (j0 + j));
        bgra[4 * j] = L.blu(px);
        bgra[4 * j + 1] = L.grn(px);
        bgra[4 * j + 2] = L.red(px);
        bgra[4 * j + 3] = L.alpha(px);
      }
      OverWhite(bgra, q + std::size_t{3} * j0, m);
    }
    return;
  }
  for (std::uint32_t j = 0; j < n; ++j, q += 3) {
    const std::uint32_t px = L.bits == 16 ? u16(p + 2 * j) : u32(p + 4 * j);
    q[0] = L.blu(px);
    q[1] = L.grn(px);
    q[2] = L.red(px);
  }
}

// Rows longer than a block, to a sink that takes pieces: each row read a stretch of pixels at
// a time and handed as colours, so that no row of the picture's width is held. A file that
// ends within a row hands what it read of it; the rest is black where the sink takes it.
bool bmpDecoder_t::widePieces(rowSink_t& sink) {
  const std::uint32_t h = L.height, w = L.width;
  const bool fields = L.coding == coding_t::fields_e || L.bits == 16 || L.bits == 32;
  bool alpha = false;
  if (fields && L.hasAlpha && !scanAlpha(alpha)) return false;
  const bool plain32 = L.bits == 32 && L.blu.mask == 0xFF && L.grn.mask == 0xFF00 &&
                       L.red.mask == 0xFF0000 && !alpha;
  const std::uint64_t data = (std::uint64_t{w} * L.bits + 7) / 8;  // a row without padding
  const std::uint64_t pad = L.rowLen - data;
  buffer_t in(std::uint64_t{widePixels} * L.bits / 8 + 4);
  buffer_t out(std::uint64_t{widePixels} * 3);
  // The colour of a pixel the file lacks: black, through the palette at palette depths.
  std::array<std::uint8_t, 3> black{};
  if (!fields && L.bits <= 8) {
    const rgbq_t& c = L.palette[blackByte() & ((1u << L.bits) - 1)];
    black = {c.blu, c.grn, c.red};
  }
  const auto convert = [&](std::uint32_t n) {
    if (fields) {
      fieldPixels(in.data(), out.data(), n, alpha, plain32);
      return;
    }
    if (L.bits == 24) {
      std::memcpy(out.data(), in.data(), std::size_t{3} * n);
      return;
    }
    const unsigned perByte = 8 / L.bits, mask = (1u << L.bits) - 1;
    for (std::uint32_t j = 0; j < n; ++j) {
      const unsigned shift = 8 - L.bits - (j % perByte) * L.bits;
      const rgbq_t& c = L.palette[(unsigned{in.data()[j / perByte]} >> shift) & mask];
      std::uint8_t* q = out.data() + std::size_t{3} * j;
      q[0] = c.blu;
      q[1] = c.grn;
      q[2] = c.red;
    }
  };
  const bool up = !L.topDown;
  Src->seek(L.offset);
  for (std::uint32_t k = 0; k < h; ++k) {
    const std::uint32_t y = up ? h - 1 - k : k;
    for (std::uint32_t x = 0; x < w;) {
      const std::uint32_t n = std::min(widePixels, w - x);
      const std::uint64_t want = (std::uint64_t{n} * L.bits + 7) / 8;
      const std::uint64_t got = Src->read(in.data(), static_cast<std::size_t>(want));
      if (Src->failed()) return readFailed();
      if (got < want) {
        // The file ends within row k: where the rest is taken, the bytes it lacks are black,
        // as in a block of rows (at 16 and 32 bits the row is not converted there: black).
        if (!lacks(k, 0)) return true;
        std::memset(in.data() + got, blackByte(), static_cast<std::size_t>(want - got));
        convert(n);
        if (!sink.piece(y, x, n, out.data(), false)) return false;
        if (x + n < w && !sink.piece(y, x + n, w - x - n, black.data(), true)) return false;
        for (std::uint32_t r = k + 1; r < h; ++r)
          if (!sink.piece(up ? h - 1 - r : r, 0, w, black.data(), true)) return false;
        return ended(k);
      }
      convert(n);
      if (!sink.piece(y, x, n, out.data(), false)) return false;
      x += n;
    }
    // A row counts as in the file only with its padding, as a block of rows does.
    std::uint8_t skip[4];
    if (pad > 0 && Src->read(skip, static_cast<std::size_t>(pad)) < pad) {
      if (Src->failed()) return readFailed();
      if (!lacks(k, 0)) return true;
      for (std::uint32_t r = k + 1; r < h; ++r)
        if (!sink.piece(up ? h - 1 - r : r, 0, w, black.data(), true)) return false;
      return ended(k);
    }
  }
  return true;
}

// 16 and 32 bits: converted to blue, green, red block by block.
bool bmpDecoder_t::fieldRows(rowSink_t& sink) {
  const std::uint32_t h = L.height;
  const std::uint64_t len = L.rowLen;
  const std::uint64_t outLen = std::uint64_t{3} * L.width;
  bool alpha = false;
  if (L.hasAlpha && !scanAlpha(alpha)) return false;

  const std::uint32_t sized = RowsInFile;  // from the file's size
  if (sized == 0 && !lacks(0, len + outLen)) return true;
  const auto per = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(blockBytes / len, 1, std::uint64_t{sized > 0 ? sized : h}));
  buffer_t block(len * per);
  buffer_t out(outLen * per);
  const bool plain32 = L.bits == 32 && L.blu.mask == 0xFF && L.grn.mask == 0xFF00 &&
                       L.red.mask == 0xFF0000 && !alpha;
  Src->seek(L.offset);
  bool atEnd = false;
  std::uint32_t have = 0;
  for (std::uint32_t k = 0; k < h;) {
    std::uint32_t n = std::min(per, h - k);
    std::uint32_t rows = 0;
    if (!atEnd) {
      const std::uint64_t want = len * n;
      const std::uint64_t got = Src->read(block.data(), static_cast<std::size_t>(want));
      if (Src->failed()) return readFailed();
      rows = static_cast<std::uint32_t>(got / len);
      have = k + rows;
      atEnd = got < want;
    }
    if (atEnd && !lacks(have, len + outLen)) n = rows;
    for (std::uint32_t r = 0; r < rows; ++r)
      fieldPixels(block.data() + r * len, out.data() + r * outLen, L.width, alpha, plain32);
    if (rows < n)
      std::memset(out.data() + rows * outLen, 0, static_cast<std::size_t>((n - rows) * outLen));
    const bool up = !L.topDown;
    if (n > 0 &&
        !sink.block(up ? h - 1 - k : k, n, out.data(), static_cast<std::size_t>(outLen), up))
      return false;
    if (atEnd && n == rows) break;
    k += n;
  }
  if (have < h) return ended(have);
  return true;
}

// RLE8 and RLE4, one row at a time in file order: pixels the stream never sets are white
// (transparent), unless the prescan found that it sets them all and the rows stay indexes.
bool bmpDecoder_t::rleRows(rowSink_t& sink) {
  const bool indexed = Header.format != pixfmt_t::bgr24_e;
  const std::uint64_t w = L.width;
  const std::uint64_t outLen = packedRowBytes(w, Header.format);
  std::vector<std::uint8_t> line(static_cast<std::size_t>(std::max<std::uint64_t>(outLen, 1)));
  const auto clear = [&] { std::memset(line.data(), indexed ? 0 : 0xFF, line.size()); };
  clear();
  const bool four = L.coding == coding_t::rle4_e;
  std::uint32_t y = 0;
  bool stop = false;
  const auto emit = [&] {
    if (stop || y >= L.height) return;
    if (!sink.row(L.topDown ? y : L.height - 1 - y, line.data())) stop = true;
    ++y;
    clear();
  };
  const int how = runRle(
      [&](std::uint64_t x, int v) {
        if (indexed) {
          if (four)
            line[x / 2] = static_cast<std::uint8_t>(x & 1 ? (line[x / 2] & 0xF0) | v
                                                          : (line[x / 2] & 0x0F) | v << 4);
          else
            line[x] = static_cast<std::uint8_t>(v);
          return;
        }
        const rgbq_t& c = L.palette[static_cast<std::size_t>(v)];
        line[3 * x] = c.blu;
        line[3 * x + 1] = c.grn;
        line[3 * x + 2] = c.red;
      },
      emit);
  if (stop) return false;
  if (how == rleFailed_e) return readFailed();
  const std::uint32_t inFile = y;
  if (how == rleOut_e && !lacks(inFile, outLen)) return true;
  // The row the stream ended in, then rows it never reached: all the same blank row, handed
  // as one block (a tiny stream can end a picture of billions of pixels).
  if (y < L.height && !stop) emit();
  if (y < L.height && !stop) {
    const bool up = !L.topDown;
    if (!sink.block(up ? L.height - 1 - y : y, L.height - y, line.data(), 0, up)) stop = true;
    y = L.height;
  }
  if (stop) return false;
  if (how == rleOut_e) return ended(inFile);
  return true;
}

// RLE8 and RLE4 to a sink that takes pieces: each row as runs of one colour and short
// stretches of pixels, left to right, in file order; pixels the stream never sets are white.
// No row of the picture's width is made, so a row of 2^31 pixels costs what its file holds.
bool bmpDecoder_t::rlePieces(rowSink_t& sink) {
  const std::uint32_t w = L.width;
  const std::array<std::uint8_t, 3> white = {255, 255, 255};
  std::vector<std::uint8_t> gathered(std::size_t{3} * gatherPixels);
  std::uint32_t y = 0;     // rows ended, in file order
  std::uint32_t at = 0;    // columns of row y handed or pending
  std::uint32_t from = 0;  // column of the first gathered pixel
  std::uint32_t have = 0;  // pixels gathered
  std::array<std::uint8_t, 3> runColour{};
  std::uint32_t runX = 0, runN = 0;  // the run pending
  bool stop = false;
  const auto rowY = [&] { return L.topDown ? y : L.height - 1 - y; };
  const auto flushGathered = [&] {
    if (have > 0 && !stop) stop = !sink.piece(rowY(), from, have, gathered.data(), false);
    have = 0;
  };
  const auto flushRun = [&] {
    if (runN == 0) return;
    if (runN >= longRun) {
      flushGathered();
      if (!stop) stop = !sink.piece(rowY(), runX, runN, runColour.data(), true);
    } else {
      for (std::uint32_t k = 0; k < runN; ++k) {
        if (have == gatherPixels) flushGathered();
        if (have == 0) from = runX + k;
        std::memcpy(&gathered[std::size_t{3} * have++], runColour.data(), 3);
      }
    }
    runN = 0;
  };
  const auto add = [&](std::uint32_t x, std::uint32_t n, const std::array<std::uint8_t, 3>& c) {
    if (runN > 0 && c == runColour && runX + runN == x) {
      runN += n;
      return;
    }
    flushRun();
    runColour = c;
    runX = x;
    runN = n;
  };
  const auto endRow = [&] {
    if (stop || y >= L.height) return;
    if (at < w) add(at, w - at, white);
    flushRun();
    flushGathered();
    ++y;
    at = 0;
  };
  const int how = runRle(
      [&](std::uint64_t x64, int v) {
        const auto x = static_cast<std::uint32_t>(x64);
        if (stop) return;
        if (x > at) add(at, x - at, white);  // skipped by a delta
        const rgbq_t& c = L.palette[static_cast<std::size_t>(v)];
        add(x, 1, {c.blu, c.grn, c.red});
        at = x + 1;
      },
      endRow);
  if (stop) return false;
  if (how == rleFailed_e) return readFailed();
  const std::uint32_t inFile = y;
  if (how == rleOut_e && !lacks(inFile, 0)) return true;
  // The row the stream ended in, then the rows it never reached, each one white run.
  endRow();
  for (; y < L.height && !stop; ++y) stop = !sink.piece(rowY(), 0, w, white.data(), true);
  if (stop) return false;
  if (how == rleOut_e) return ended(inFile);
  return true;
}

problem_t unsupported(const std::string& what) {
  return makeProblem(fault_t::unsupported_e, "unsupported kind of bitmap: " + what);
}
problem_t tooShort(std::size_t got) {
  return makeProblem(fault_t::notPicture_e,
                     "the file is too short for a bitmap: " + n2s(got) + " bytes");
}

// The file and information headers as read, none of it trusted yet.
struct fields_t {
  // The file header (14), the largest information header (124) and bit fields after a 40-byte
  // one (16).
  std::uint8_t h[14 + 124 + 16] = {};
  std::size_t got = 0;  // of those bytes, in the file
  std::uint32_t infoSize = 0;
  dib_t kind = dib_t::info_e;
  std::int64_t width = 0, height = 0;
  unsigned planes = 0, bits = 0;
  std::uint32_t comp = 0, used = 0;
  bool hasUsed = false;  // the header has a colours-used field
};

// Reads the headers and their fields; false with why where they are not a bitmap's, or of an
// information header that is not read.
bool readHeader(source_t& src, fields_t& f, problem_t& why) {
  const std::uint8_t* h = f.h;
  src.seek(0);
  f.got = src.read(f.h, sizeof f.h);
  if (src.failed()) {
    why = src.problem();
    return false;
  }
  if (f.got < 18 || h[0] != 'B' || h[1] != 'M') {
    why = f.got < 18 ? tooShort(f.got)
                     : makeProblem(fault_t::notPicture_e, "the file is not a bitmap");
    return false;
  }
  f.infoSize = u32(h + 14);
  switch (f.infoSize) {
    case 12:
      f.kind = dib_t::core_e;
      break;
    case 16:
    case 64:
      f.kind = dib_t::os2_e;
      break;
    case 40:
      f.kind = dib_t::info_e;
      break;
    case 52:
      f.kind = dib_t::v2_e;
      break;
    case 56:
      f.kind = dib_t::v3_e;
      break;
    case 108:
      f.kind = dib_t::v4_e;
      break;
    case 124:
      f.kind = dib_t::v5_e;
      break;
    default:
      why = unsupported("information header of " + n2s(f.infoSize) +
                        " bytes (12, 16, 40, 52, 56, 64, 108 and 124 are read)");
      return false;
  }
  if (f.got < 14 + std::size_t{f.infoSize}) {
    why = tooShort(f.got);
    return false;
  }
  if (f.kind == dib_t::core_e) {
    f.width = u16(h + 18);
    f.height = u16(h + 20);
    f.planes = u16(h + 22);
    f.bits = u16(h + 24);
  } else {
    f.width = static_cast<std::int32_t>(u32(h + 18));
    f.height = static_cast<std::int32_t>(u32(h + 22));
    f.planes = u16(h + 26);
    f.bits = u16(h + 28);
    if (f.infoSize >= 20) f.comp = u32(h + 30);
    if (f.infoSize >= 36) {
      f.used = u32(h + 46);
      f.hasUsed = true;
    }
  }
  return true;
}

// Where the palette's entries lie in the file.
struct paletteSpot_t {
  std::uint64_t at = 0;
  std::uint64_t entries = 0;
  std::uint64_t entryBytes = 4;
};

// Checks what the fields say and lays the picture out: its size, depth, coding, colour masks,
// and where its palette and pixels lie. False with why where the fields contradict themselves
// or name a kind that is not read.
bool checkLayout(const fields_t& f, layout_t& L, paletteSpot_t& pal, problem_t& why) {
  const std::uint8_t* h = f.h;
  if (f.width < 0) {
    why = makeProblem(fault_t::badSize_e,
                      "the picture's width is negative: " + std::to_string(f.width) + " pixels");
    return false;
  }
  if (f.height == INT32_MIN) {
    why = makeProblem(fault_t::badSize_e, "the picture's height is beyond 2147483647 pixels");
    return false;
  }
  L.topDown = f.height < 0;
  L.width = static_cast<std::uint32_t>(f.width);
  L.height = static_cast<std::uint32_t>(f.height < 0 ? -f.height : f.height);
  if (f.planes != 1) {
    why = unsupported(n2s(f.planes) + " colour planes (only 1 is read)");
    return false;
  }

  const unsigned bits = f.bits;
  const std::uint32_t comp = f.comp;
  L.bits = bits;
  const std::string depth = n2s(bits) + " bits per pixel";
  const auto refuseCompression = [&](const std::string& what) {
    why = makeProblem(fault_t::compression_e, "unsupported kind of bitmap: " + what);
    return false;
  };
  if (f.kind == dib_t::os2_e && comp == 3)
    return refuseCompression("OS/2 Huffman 1D compression, which is not read");
  if (f.kind == dib_t::os2_e && comp == 4)
    return refuseCompression("OS/2 RLE24 compression, which is not read");
  if (comp == 4 || comp == 5) {
    why = makeProblem(fault_t::compression_e, std::string("the file is a bitmap holding a ") +
                                                  (comp == 4 ? "JPEG" : "PNG") +
                                                  " picture, which is not read");
    return false;
  }
  if (comp > 6) return refuseCompression("compression method " + n2s(comp));
  if (bits == 64) {
    why = unsupported("64 bits per pixel, which is not read");
    return false;
  }
  const bool palDepth = bits == 1 || bits == 2 || bits == 4 || bits == 8;
  if (!palDepth && bits != 16 && bits != 24 && bits != 32) {
    why = unsupported(depth + " (1, 2, 4, 8, 16, 24 and 32 are read)");
    return false;
  }
  const bool ok = comp == 0 || (comp == 1 && bits == 8) || (comp == 2 && bits == 4) ||
                  ((comp == 3 || comp == 6) && (bits == 16 || bits == 32));
  if (!ok) {
    why = unsupported(std::string(compressionName(comp)) + " compression at " + depth);
    return false;
  }
  L.coding = comp == 1   ? coding_t::rle8_e
             : comp == 2 ? coding_t::rle4_e
             : comp == 0 ? coding_t::plain_e
                         : coding_t::fields_e;
  if (L.coding == coding_t::rle8_e || L.coding == coding_t::rle4_e) {
    if (L.topDown) {
      why = makeProblem(fault_t::damaged_e,
                        "the file is damaged: compressed rows cannot be stored top row first");
      return false;
    }
  }

  // Colour masks: the default layouts, or bit fields after a 40-byte header or inside a
  // larger one.
  std::size_t palStart = 14 + std::size_t{f.infoSize};
  if (L.coding == coding_t::fields_e) {
    std::uint32_t alpha = 0;
    if (f.kind == dib_t::info_e) palStart += comp == 6 ? 16 : 12;
    if (f.got < palStart) {
      why = tooShort(f.got);
      return false;
    }
    if ((f.kind == dib_t::info_e && comp == 6) || f.infoSize >= 56) alpha = u32(h + 66);
    L.red.set(u32(h + 54));
    L.grn.set(u32(h + 58));
    L.blu.set(u32(h + 62));
    L.alpha.set(alpha);
    for (const channel_t* c : {&L.red, &L.grn, &L.blu, &L.alpha}) {
      if (!c->contiguous()) {
        why = makeProblem(fault_t::damaged_e,
                          "the file is damaged: a colour mask's bits are not contiguous");
        return false;
      }
      if (bits == 16 && c->mask > 0xFFFF) {
        why = makeProblem(fault_t::damaged_e,
                          "the file is damaged: a colour mask reaches beyond 16 bits per pixel");
        return false;
      }
    }
    L.hasAlpha = alpha != 0;
  } else if (bits == 16) {
    L.red.set(0x7C00);
    L.grn.set(0x03E0);
    L.blu.set(0x001F);
  } else if (bits == 32) {
    L.red.set(0xFF0000);
    L.grn.set(0xFF00);
    L.blu.set(0xFF);
  }

  // The palette: colours-used entries where the header says so (the rest black), otherwise
  // as many as fit before the pixel data.
  L.offset = u32(h + 10);
  pal.at = palStart;
  pal.entryBytes = f.kind == dib_t::core_e ? 3 : 4;
  if (palDepth) {
    const std::uint64_t full = std::uint64_t{1} << bits;
    if (f.hasUsed)
      pal.entries = (f.used == 0 || f.used > full) ? full : f.used;
    else if (L.offset >= palStart)
      pal.entries = std::min(full, (L.offset - palStart) / pal.entryBytes);
    L.palette.assign(static_cast<std::size_t>(full), rgbq_t{});
  }
  const std::uint64_t paletteEnd = palStart + pal.entryBytes * pal.entries;
  if (L.offset < paletteEnd) {
    why = makeProblem(fault_t::damaged_e,
                      "the file is damaged: its pixel data would start at offset " + n2s(L.offset) +
                          ", inside its header or palette");
    return false;
  }
  L.rowLen = (std::uint64_t{L.width} * bits + 31) / 32 * 4;
  return true;
}

// Reads the palette's entries into L.palette; false with why where the file ends within them.
bool readPalette(source_t& src, const paletteSpot_t& spot, layout_t& L, problem_t& why) {
  if (spot.entries == 0) return true;
  std::vector<std::uint8_t> pal(static_cast<std::size_t>(spot.entryBytes * spot.entries));
  src.seek(spot.at);
  // Read on after a short read; nothing more is the end of the file, which may have shrunk
  // since it was opened.
  std::size_t n = 0;
  for (std::size_t k = 1; n < pal.size() && k > 0; n += k)
    k = src.read(pal.data() + n, pal.size() - n);
  if (src.failed()) {
    why = src.problem();
    return false;
  }
  if (n < pal.size()) {
    why = makeProblem(fault_t::truncated_e, "the file is incomplete: it ends within its palette");
    return false;
  }
  for (std::size_t i = 0; i < spot.entries; ++i) {
    const std::uint8_t* p = &pal[i * spot.entryBytes];
    L.palette[i] = rgbq_t{p[0], p[1], p[2], 0};
  }
  return true;
}

// The header of a picture so laid out in a file of fileSize bytes: its rows' format and the
// memory its decoder holds. Run-length rows are bgr24_e here; the prescan may make them
// indexes.
header_t makeHeader(const layout_t& L, std::uint64_t fileSize) {
  const unsigned bits = L.bits;
  const bool palDepth = bits == 1 || bits == 2 || bits == 4 || bits == 8;
  header_t hd;
  hd.width = L.width;
  hd.height = L.height;
  hd.formatName = "BMP";
  hd.bottomUp = !L.topDown;
  const bool rle = L.coding == coding_t::rle8_e || L.coding == coding_t::rle4_e;
  // The block read (and, at 16 and 32 bits, the block converted), or the compressed stream's
  // buffer and a row. Blocks hold no more rows than the file has, and none where it has none
  // (the rows it lacks are made only for a sink that takes them, which the tool's do not).
  const std::uint64_t avail = fileSize > L.offset ? fileSize - L.offset : 0;
  const std::uint64_t sized = L.rowLen ? std::min<std::uint64_t>(L.height, avail / L.rowLen) : 0;
  const std::uint64_t per =
      L.rowLen && sized ? std::clamp<std::uint64_t>(blockBytes / L.rowLen, 1, sized) : 0;
  const bool converted = bits == 16 || bits == 32;
  hd.bandRows = rle ? 1 : 0;
  hd.workBytes = rle ? std::uint64_t{64} << 10
                     : per * (L.rowLen + (converted ? std::uint64_t{3} * L.width : 0));
  if (rle) hd.pieceBytes = hd.workBytes + std::uint64_t{3} * gatherPixels;
  if (!rle && L.rowLen > blockBytes)
    hd.pieceBytes = std::uint64_t{widePixels} * (std::uint64_t{bits} / 8 + 4) + (64 << 10);
  if (!rle && !converted && L.rowLen * sized >= aheadBytes)
    hd.workBytes *= std::max(aheadSlots, maxLanes);
  hd.format = pixfmt_t::bgr24_e;
  if (palDepth && !rle) {
    hd.format = bits == 1   ? pixfmt_t::index1_e
                : bits == 2 ? pixfmt_t::index2_e
                : bits == 4 ? pixfmt_t::index4_e
                            : pixfmt_t::index8_e;
  }
  if (palDepth) hd.palette = L.palette;
  return hd;
}

}  // namespace

std::unique_ptr<decoder_t> openBmp(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why) try {
  why = {};
  fields_t fields;
  if (!readHeader(*src, fields, why)) return nullptr;
  layout_t L;
  paletteSpot_t spot;
  if (!checkLayout(fields, L, spot, why) || !readPalette(*src, spot, L, why)) return nullptr;
  header_t hd = makeHeader(L, src->size());

  const bool rle = L.coding == coding_t::rle8_e || L.coding == coding_t::rle4_e;
  const unsigned bits = L.bits;
  auto dec = std::make_unique<bmpDecoder_t>(std::move(src), limits, std::move(L));
  if (rle) {
    bool complete = false;
    if (!dec->prescanRle(complete)) {
      why = dec->problem();
      return nullptr;
    }
    if (complete) hd.format = bits == 4 ? pixfmt_t::index4_e : pixfmt_t::index8_e;
  }
  if (hd.format == pixfmt_t::bgr24_e) hd.palette.clear();
  dec->setHeader(std::move(hd));
  return dec;
} catch (const std::bad_alloc&) {
  why = makeProblem(fault_t::noMemory_e, "out of memory");
  return nullptr;
}

}  // namespace decode
