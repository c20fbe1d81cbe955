/*
 * Wraps decoders and sinks in others, so that one pass over a picture can feed two sinks or yield
 * a rectangle. Each readRows() here puts a sink of its own before the caller's, runs the inner
 * decoder's rows() into it, then copies the inner problem and row count, which the base rows()
 * relies on once readRows() returns.
 */
#include "decode/compose.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace decode {

bool teeSink_t::blockOn(unsigned lane, std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
                        std::size_t stride, bool upward) {
  // From one thread the blocks go on as blocks, which a sink may still spread over threads.
  if (lanes() <= 1) return block(y0, n, data, stride, upward);
  return A.blockOn(lane, y0, n, data, stride, upward) &&
         B.blockOn(lane, y0, n, data, stride, upward);
}

bool tapDecoder_t::readRows(rowSink_t& sink) {
  teeSink_t tee(sink, Also);
  // With Problem copied below, decoder_t::rows() keeps the inner reason, such as truncated_e; left
  // empty, it would become a plain stop.
  const bool whole = Inner.rows(tee);
  Problem = Inner.problem();
  RowsInFile = Inner.rowsInFile();
  return whole;
}

namespace {

// Hands on the rectangle of each row within it, renumbered from its top.
class cropSink_t final : public rowSink_t {
 public:
  cropSink_t(rowSink_t& inner, const cropRect_t& rect) : Inner(inner), Rect(rect) {}

  bool begin(const header_t& h) override {
    header_t cut = h;
    cut.width = Rect.w;
    cut.height = Rect.h;
    Bits = bitsPerPixel(h.format);
    // Packed stays empty when the rectangle starts on a byte; row() then passes a pointer into the
    // decoder's own row.
    if ((std::uint64_t{Rect.x} * Bits) % 8 != 0)
      Packed.assign(static_cast<std::size_t>(packedRowBytes(Rect.w, h.format)), 0);
    return Inner.begin(cut);
  }
  bool row(std::uint32_t y, const std::uint8_t* pixels) override {
    if (y < Rect.y || y - Rect.y >= Rect.h) return true;
    const std::uint64_t bit = std::uint64_t{Rect.x} * Bits;
    if (Packed.empty()) return Inner.row(y - Rect.y, pixels + bit / 8);
    // Indexes of fewer than 8 bits that do not start on a byte: shifted into place.
    std::memset(Packed.data(), 0, Packed.size());
    const unsigned mask = (1u << Bits) - 1;
    for (std::uint64_t j = 0; j < Rect.w; ++j) {
      // With 4 bits and x = 3, bit is 12: index 0 is read from the low half of pixels[1] (shift 0)
      // and put in the high half of Packed[0] (shift 4).
      const std::uint64_t from = bit + j * Bits, to = j * Bits;
      const unsigned v = (pixels[from / 8] >> (8 - Bits - from % 8)) & mask;
      Packed[to / 8] = static_cast<std::uint8_t>(Packed[to / 8] | (v << (8 - Bits - to % 8)));
    }
    return Inner.row(y - Rect.y, Packed.data());
  }
  // Pieces where the sink takes them, cut to the rectangle's columns.
  bool takesPieces() const override { return Inner.takesPieces(); }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override {
    if (y < Rect.y || y - Rect.y >= Rect.h) return true;
    // A piece of x = 10, n = 20 against a rectangle of x = 15, w = 10 gives from 15 and to 25: ten
    // pixels go on at column 0, read 15 bytes further in.
    const std::uint64_t from = std::max<std::uint64_t>(x, Rect.x);
    const std::uint64_t to =
        std::min<std::uint64_t>(std::uint64_t{x} + n, std::uint64_t{Rect.x} + Rect.w);
    if (from >= to) return true;
    return Inner.piece(y - Rect.y, static_cast<std::uint32_t>(from - Rect.x),
                       static_cast<std::uint32_t>(to - from),
                       repeated ? bgr : bgr + std::size_t{3} * (from - x), repeated);
  }
  bool wantsMissingRows(std::uint32_t rowsInFile) override {
    return Inner.wantsMissingRows(rowsInFile);
  }
  bool reading(std::uint64_t done, std::uint64_t total) override {
    return Inner.reading(done, total);
  }

 private:
  rowSink_t& Inner;
  cropRect_t Rect;
  unsigned Bits = 24;
  std::vector<std::uint8_t> Packed;
};

}  // namespace

cropDecoder_t::cropDecoder_t(std::unique_ptr<decoder_t> inner, const cropRect_t& rect)
    : decoder_t(inner->limits()), Inner(std::move(inner)), Rect(rect) {
  Header = Inner->header();
  Header.width = rect.w;
  Header.height = rect.h;
}

bool cropDecoder_t::readRows(rowSink_t& sink) {
  cropSink_t cut(sink, Rect);
  const bool whole = Inner->rows(cut);
  Problem = Inner->problem();
  const std::uint32_t inFile = Inner->rowsInFile();
  // With y = 100 and h = 50, an inner count of 90 gives 0, 120 gives 20 and 300 gives 50.
  RowsInFile = inFile <= Rect.y ? 0 : std::min(inFile - Rect.y, Rect.h);
  return whole;
}

}  // namespace decode
