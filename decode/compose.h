// Putting decoders and sinks together: one tee that hands a picture's rows to two sinks, a
// decoder that taps a second sink off another's rows, and one that reads a rectangle of
// another's picture as a picture of its own. Every way rows come (rows, blocks, lanes, pieces,
// progress, missing rows, a stop) passes through them by the same rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "decode/decode.h"

namespace decode {

// Hands every row to two sinks; stops when either stops. What the decoder may do is what both
// take: blocks from as many lanes as the fewer of them, pieces only where both take pieces,
// the rows a file lacks only where both want them.
class teeSink_t final : public rowSink_t {
 public:
  teeSink_t(rowSink_t& a, rowSink_t& b) : A(a), B(b) {}
  bool begin(const header_t& h) override { return A.begin(h) && B.begin(h); }
  bool row(std::uint32_t y, const std::uint8_t* pixels) override {
    return A.row(y, pixels) && B.row(y, pixels);
  }
  bool block(std::uint32_t y0, std::uint32_t n, const std::uint8_t* data, std::size_t stride,
             bool upward) override {
    return A.block(y0, n, data, stride, upward) && B.block(y0, n, data, stride, upward);
  }
  unsigned lanes() const override { return std::min(A.lanes(), B.lanes()); }
  bool blockOn(unsigned lane, std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
               std::size_t stride, bool upward) override;
  bool takesPieces() const override { return A.takesPieces() && B.takesPieces(); }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override {
    return A.piece(y, x, n, bgr, repeated) && B.piece(y, x, n, bgr, repeated);
  }
  bool wantsMissingRows(std::uint32_t rowsInFile) override {
    return A.wantsMissingRows(rowsInFile) && B.wantsMissingRows(rowsInFile);
  }
  bool reading(std::uint64_t done, std::uint64_t total) override {
    return A.reading(done, total) && B.reading(done, total);
  }

 private:
  rowSink_t& A;
  rowSink_t& B;
};

// A decoder that hands its rows to a second sink as well: whoever reads the picture through
// it feeds that sink (a thumbnail) from the same rows, the file read once for both.
class tapDecoder_t final : public decoder_t {
 public:
  tapDecoder_t(decoder_t& inner, rowSink_t& also)
      : decoder_t(inner.limits()), Inner(inner), Also(also) {
    Header = inner.header();
  }

 private:
  bool readRows(rowSink_t& sink) override;

  decoder_t& Inner;
  rowSink_t& Also;
};

// A rectangle of a picture: columns x to x + w - 1 of rows y to y + h - 1.
struct cropRect_t {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// Reads the rectangle of the picture `inner` reads, as a picture of its own: only the
// rectangle's rows and columns are handed on, renumbered from its top left corner.
class cropDecoder_t final : public decoder_t {
 public:
  cropDecoder_t(std::unique_ptr<decoder_t> inner, const cropRect_t& rect);

 private:
  bool readRows(rowSink_t& sink) override;
  std::unique_ptr<decoder_t> Inner;
  cropRect_t Rect;
};

}  // namespace decode
