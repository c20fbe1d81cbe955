// Decodes a picture into R,G,B bytes, top row first, checking that every row is handed once.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/formats.h"
#include "decode/pixels.h"
#include "decode/source.h"
#include "tests/decode/collect_sink.h"

namespace decodetest {

// Runs a decoder over bytes, a file or a failing source and gathers the outcome for tests to
// compare. Each helper that returns a picture ends in decodeWith, which copies the header, hands
// the decoder a sink that writes into the same picture, then records the problem and the row
// count. The sink takes whole rows through a converter or, when loose, pieces already in B,G,R,
// and both paths store R,G,B. The other decodeBytes skips that conversion and keeps the rows in
// the decoder's own form.
struct picture_t {
  decode::header_t header;
  std::vector<std::uint8_t> rgb;  // width x height x 3, top row first
  bool complete = false;          // rows() returned true
  decode::problem_t problem;      // from open, or from rows()
  std::uint32_t rowsInFile = 0;
  bool opened = false;

  // R,G,B of pixel (x, y).
  std::vector<int> at(std::uint32_t x, std::uint32_t y) const {
    // Widening y first keeps the product out of 32-bit arithmetic. With width 4, pixel (2, 1)
    // starts at (1 * 4 + 2) * 3 = 18. Nothing checks the range, so the picture must have been
    // opened and x and y must lie inside it.
    const std::size_t i = (std::size_t{y} * header.width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Keeps every row; `loose`, it takes rows in any order and in pieces too, as the measurement
// does.
class collectSink_t final : public decode::rowSink_t {
 public:
  explicit collectSink_t(picture_t& pict, bool loose = false) : Pict(pict), Loose(loose) {}
  bool takesPieces() const override { return Loose; }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override {
    const decode::header_t& h = Pict.header;
    EXPECT_TRUE(Loose);
    EXPECT_LT(y, h.height);
    // Pieces of one row must follow each other without gaps, and a new row must start at 0: after
    // x = 0, n = 4 in row 7, the next piece of row 7 has to start at x = 4.
    EXPECT_EQ(x, y == PieceY ? PieceAt : 0u) << "row " << y << " in pieces out of place";
    if (!Loose || y >= h.height || n > h.width - x) return false;
    EXPECT_FALSE(Seen[y]) << "row " << y << " handed twice";
    std::uint8_t* out = &Pict.rgb[(std::size_t{y} * h.width + x) * 3];
    for (std::uint32_t k = 0; k < n; ++k) {
      // A repeated piece carries a single B,G,R triple that fills all n pixels, so the source
      // pointer must not advance.
      const std::uint8_t* c = repeated ? bgr : bgr + std::size_t{3} * k;
      out[3 * k] = c[2];
      out[3 * k + 1] = c[1];
      out[3 * k + 2] = c[0];
    }
    PieceY = y;
    PieceAt = x + n;
    // A row counts as seen only when its pieces reach the full width; a row left short stays
    // unseen and makes allSeen() false.
    if (PieceAt == h.width) {
      Seen[y] = true;
      PieceY = ~0u;
    }
    return true;
  }
  bool begin(const decode::header_t& h) override {
    // The converter depends on the header, and row() uses it and both buffers, so begin() has to
    // come first. Rows never handed stay zero.
    Convert = std::make_unique<decode::toBgr_t>(h);
    Seen.assign(h.height, false);
    Pict.rgb.assign(std::size_t{h.width} * h.height * 3, 0);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    const decode::header_t& h = Pict.header;
    EXPECT_LT(y, h.height);
    if (y >= h.height) return false;
    EXPECT_FALSE(Seen[y]) << "row " << y << " handed twice";
    Seen[y] = true;
    std::vector<std::uint8_t> bgr(std::size_t{h.width} * 3);
    (*Convert)(p, bgr.data(), h.width);
    std::uint8_t* out = &Pict.rgb[std::size_t{y} * h.width * 3];
    for (std::uint32_t x = 0; x < h.width; ++x) {
      out[3 * x] = bgr[3 * x + 2];
      out[3 * x + 1] = bgr[3 * x + 1];
      out[3 * x + 2] = bgr[3 * x];
    }
    return true;
  }
  bool allSeen() const {
    for (bool s : Seen)
      if (!s) return false;
    return true;
  }

 private:
  picture_t& Pict;
  bool Loose;
  std::unique_ptr<decode::toBgr_t> Convert;
  std::vector<bool> Seen;
  std::uint32_t PieceY = ~0u, PieceAt = 0;
};

// Without a decoder the result carries only the opening problem, and opened stays false. The
// header is set before rows() because the sink reads its dimensions from the picture.
inline picture_t decodeWith(std::unique_ptr<decode::decoder_t> dec, decode::problem_t why,
                            bool loose = false) {
  picture_t pict;
  pict.problem = why;
  if (!dec) return pict;
  pict.opened = true;
  pict.header = dec->header();
  collectSink_t sink(pict, loose);
  pict.complete = dec->rows(sink);
  pict.problem = dec->problem();
  pict.rowsInFile = dec->rowsInFile();
  // A truncated file must still have every row handed, just like a complete one; after other
  // faults, gaps are accepted.
  if (pict.complete || pict.problem.fault == decode::fault_t::truncated_e) {
    EXPECT_TRUE(sink.allSeen()) << "a row was never handed";
  }
  EXPECT_EQ(pict.complete, !pict.problem) << pict.problem.text;
  return pict;
}

inline picture_t decodeBytes(const std::vector<std::uint8_t>& bytes, bool loose = false) {
  decode::problem_t why;
  auto dec = decode::openMemory(bytes.data(), bytes.size(), why, decode::limits_t{});
  return decodeWith(std::move(dec), why, loose);
}

// The rows as the decoder hands them, in their own form (collect_sink.h), and what the open and
// the reading said.
struct decoded_t {
  bool opened = false, whole = false;
  decode::problem_t openWhy, why;
  std::uint32_t rowsInFile = 0;
  ::collectSink_t sink;
};

// Pass a fresh decoded_t each time, since its sink expects begin() only once. When opening fails,
// only opened and openWhy are written.
inline void decodeBytes(const std::vector<std::uint8_t>& file, decoded_t& d) {
  auto dec = decode::openMemory(file.data(), file.size(), d.openWhy, decode::limits_t{});
  d.opened = dec != nullptr;
  if (!dec) return;
  d.whole = dec->rows(d.sink);
  d.why = dec->problem();
  d.rowsInFile = dec->rowsInFile();
}

inline picture_t decodeFile(const std::string& path) {
  decode::problem_t why;
  auto dec = decode::open(path, why, decode::limits_t{});
  return decodeWith(std::move(dec), why);
}

// Bytes whose reading fails with EIO once it reaches failAt.
class failingSource_t final : public decode::source_t {
 public:
  failingSource_t(const std::vector<std::uint8_t>& bytes, std::size_t failAt)
      : Bytes(bytes), FailAt(failAt) {
    Size = bytes.size();
  }
  std::size_t read(void* buf, std::size_t n) override {
    if (failed()) return 0;
    std::size_t k = Pos < Bytes.size() ? std::min(n, Bytes.size() - Pos) : 0;
    // A read may end exactly at FailAt; only one that would go past it fails, after giving the
    // bytes before it. With FailAt 20, Pos 16 and n 8, it returns 4 bytes and sets EIO.
    if (Pos + k > FailAt) {
      k = FailAt > Pos ? FailAt - Pos : 0;
      Problem = decode::systemProblem(decode::fault_t::readFailed_e, EIO);
    }
    if (k) std::memcpy(buf, Bytes.data() + Pos, k);
    Pos += k;
    return k;
  }
  void seek(std::uint64_t pos) override { Pos = static_cast<std::size_t>(pos); }
  std::uint64_t tell() const override { return Pos; }

 private:
  // Held by reference, so the vector must outlive the source.
  const std::vector<std::uint8_t>& Bytes;
  std::size_t FailAt;
  std::size_t Pos = 0;
};

using entry_t = std::unique_ptr<decode::decoder_t> (*)(std::unique_ptr<decode::source_t>,
                                                       const decode::limits_t&, decode::problem_t&);

// A read failing in the header, in the pixels and at the end of the pixel data: the source's own
// problem, never a success and never an incomplete file.
inline void expectReadFailures(entry_t open, const std::vector<std::uint8_t>& file) {
  // The file must be longer than 20 bytes for the first offset to fall inside it. A 100-byte file
  // fails at 20, 50 and 98.
  for (const std::size_t at : {std::size_t{20}, file.size() / 2, file.size() - 2}) {
    SCOPED_TRACE("read fails at byte " + std::to_string(at));
    decode::problem_t why;
    auto dec = open(std::make_unique<failingSource_t>(file, at), decode::limits_t{}, why);
    picture_t p = decodeWith(std::move(dec), why);
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.problem.fault, decode::fault_t::readFailed_e) << p.problem.text;
    EXPECT_EQ(p.problem.err, EIO);
    EXPECT_EQ(p.problem.text, "reading the file failed: " + std::string(std::strerror(EIO)));
  }
}

}  // namespace decodetest
