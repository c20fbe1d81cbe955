// What every decoder's fuzz target checks, over bytes opened with decode::openMemory: a header
// that agrees with itself, every row handed once and read to its stated length and no further,
// and words with every failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"

namespace fuzz {

[[noreturn]] inline void decodeFail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A row's pieces: in order, left to right, covering it once, each readable for what it
// states (3 bytes a pixel, or 3 for a repeated one).
class pieceCheck_t {
 public:
  // True when the row is complete.
  bool take(std::uint32_t y, std::uint32_t x, std::uint32_t n, std::uint32_t width,
            const std::uint8_t* bgr, bool repeated, std::uint64_t& sum) {
    if (n == 0 || x > width || n > width - x) decodeFail("a piece beyond its row");
    if (x != (y == Y ? At : 0)) decodeFail("a piece out of its place");
    const std::size_t bytes = repeated ? 3 : std::size_t{3} * n;
    Copy.resize(bytes);
    std::memcpy(Copy.data(), bgr, bytes);
    for (std::uint8_t b : Copy) sum += b;
    Y = y;
    At = x + n;
    if (At < width) return false;
    Y = ~0u;
    return true;
  }
  bool open() const { return Y != ~0u; }

 private:
  std::uint32_t Y = ~0u, At = 0;
  std::vector<std::uint8_t> Copy;
};

class checkSink_t final : public decode::rowSink_t {
 public:
  // The rows a cut-off file lacks are taken while they are at most missingBytes as whole rows,
  // in pieces too, so that both ways stop at the same place.
  explicit checkSink_t(bool loose = false, std::uint64_t missingBytes = ~std::uint64_t{0})
      : Loose(loose), MissingBytes(missingBytes) {}
  bool takesPieces() const override { return Loose; }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override {
    if (!Loose) decodeFail("pieces to a sink that does not take them");
    if (!Begun) decodeFail("a piece before begin");
    if (y >= Seen.size()) decodeFail("a piece beyond the height");
    if (Seen[y]) decodeFail("a piece of a row handed already");
    if (Pieces.take(y, x, n, Width, bgr, repeated, Sum)) Seen[y] = true;
    return true;
  }
  bool begin(const decode::header_t& h) override {
    if (Begun) decodeFail("begin called twice");
    Begun = true;
    Width = h.width;
    RowBytes = static_cast<std::size_t>(decode::packedRowBytes(h.width, h.format));
    Seen.assign(h.height, false);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    if (!Begun) decodeFail("a row before begin");
    if (y >= Seen.size()) decodeFail("a row beyond the height");
    if (Seen[y]) decodeFail("a row handed twice");
    if (Pieces.open()) decodeFail("a row amid another row's pieces");
    Seen[y] = true;
    // Copy the row so that the sanitizers see every byte it claims, and only those.
    Copy.resize(RowBytes);
    if (RowBytes) std::memcpy(Copy.data(), p, RowBytes);
    for (std::uint8_t b : Copy) Sum += b;
    return true;
  }
  bool wantsMissingRows(std::uint32_t rowsInFile) override {
    Declined = rowsInFile < Seen.size() &&
               (Seen.size() - rowsInFile) * std::uint64_t{RowBytes} > MissingBytes;
    return !Declined;
  }
  bool declined() const { return Declined; }
  bool allSeen() const {
    for (bool s : Seen)
      if (!s) return false;
    return true;
  }
  std::uint64_t Sum = 0;

 private:
  bool Loose;
  std::uint64_t MissingBytes;
  bool Declined = false;
  pieceCheck_t Pieces;
  bool Begun = false;
  std::uint32_t Width = 0;
  std::size_t RowBytes = 0;
  std::vector<bool> Seen;
  std::vector<std::uint8_t> Copy;
};

// Opens and decodes the bytes, checking all the above. Pictures whose rows or buffers would
// take more than maxBytes are opened but not decoded, so that a short input claiming a huge
// picture does not spend the run on black rows; for the same reason, the rows that a cut-off
// input lacks are declined where they are more than 1 MiB beyond 16 times its size, as the
// tool declines them all.
inline void checkDecode(const std::uint8_t* data, std::size_t size, const char* formatName,
                        std::uint64_t maxBytes = std::uint64_t{16} << 20) {
  const decode::limits_t limits;
  decode::problem_t why;
  std::unique_ptr<decode::decoder_t> dec = decode::openMemory(data, size, why, limits);
  if (!dec) {
    if (!why || why.text.empty()) decodeFail("refused without a reason in words");
    return;
  }
  if (why) decodeFail("opened with a problem");
  const decode::header_t h = dec->header();
  if (h.formatName != formatName) return;  // another format's bytes: its own target checks it
  if (h.width == 0 || h.height == 0) decodeFail("opened a picture of no pixels");
  if (h.format != decode::pixfmt_t::bgr24_e &&
      h.palette.size() != (std::size_t{1} << decode::bitsPerPixel(h.format)))
    decodeFail("a palette not of 1 << bits entries");
  if (h.workBytes > limits.decoderWorkBytes) decodeFail("work memory beyond the limit");
  const std::uint64_t rows = decode::packedRowBytes(h.width, h.format) * h.height;
  if (rows > maxBytes || h.workBytes > maxBytes) return;

  // Rows whole and in order, then again to a sink that takes them in pieces and in any order:
  // the same answer, the same rows.
  std::string answer;
  std::uint32_t inFile = 0;
  for (bool loose : {false, true}) {
    if (loose) {
      dec = decode::openMemory(data, size, why, limits);
      if (!dec) decodeFail("a second opening failed");
    }
    checkSink_t sink(loose, (std::uint64_t{1} << 20) + std::uint64_t{16} * size);
    const bool ok = dec->rows(sink);
    const decode::problem_t& p = dec->problem();
    if (ok && p) decodeFail("success with a problem");
    if (!ok && (!p || p.text.empty())) decodeFail("a failure without a reason in words");
    if (ok || p.fault == decode::fault_t::truncated_e) {
      if (!sink.declined() && !sink.allSeen()) decodeFail("a row never handed");
      if (dec->rowsInFile() > h.height) decodeFail("more rows in the file than the picture has");
    }
    if (ok && dec->rowsInFile() != h.height) decodeFail("complete, yet rows missing from the file");
    if (loose && (p.text != answer || dec->rowsInFile() != inFile))
      decodeFail("rows in pieces give another answer");
    answer = p.text;
    inFile = dec->rowsInFile();
  }
}

}  // namespace fuzz
