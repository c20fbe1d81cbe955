// Arbitrary bytes decoded as a bitmap: every row handed once, each readable for as many bytes
// as the format states, a reason for every failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode_check.h"

namespace {

// The limits the tool reads pictures with.
const decode::limits_t limits;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decode_bmp: %s\n", what);
  std::abort();
}

class checkSink_t final : public decode::rowSink_t {
 public:
  explicit checkSink_t(bool loose) : Loose(loose) {}
  // Loose: rows in pieces and in any order, as the measurement takes them.
  bool takesPieces() const override { return Loose; }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override {
    if (!Loose) fail("pieces to a sink that does not take them");
    if (!Begun) fail("a piece before begin()");
    if (y >= H.height) fail("a piece beyond the height");
    if (Seen[y]) fail("a piece of a row handed already");
    if (Pieces.take(y, x, n, H.width, bgr, repeated, Sum)) Seen[y] = true;
    return true;
  }
  bool begin(const decode::header_t& h) override {
    if (Begun) fail("begin() called twice");
    Begun = true;
    H = h;
    Len = decode::packedRowBytes(h.width, h.format);
    if (h.format != decode::pixfmt_t::bgr24_e &&
        h.palette.size() != std::size_t{1} << decode::bitsPerPixel(h.format))
      fail("a palette of the wrong length");
    // A caller would refuse large claims from its memory budget; so does this one. Rows in
    // pieces cost what the file holds, whatever their width.
    const std::uint64_t held = Loose && h.pieceBytes ? *h.pieceBytes : Len * h.height;
    if (held > (std::uint64_t{8} << 20) || h.height > (1u << 16)) return false;
    Seen.assign(h.height, false);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    if (!Begun) fail("a row before begin()");
    if (y >= H.height) fail("a row beyond the height");
    if (Seen[y]) fail("a row handed twice");
    if (Pieces.open()) fail("a row amid another row's pieces");
    Seen[y] = true;
    // Every byte the row claims is read, so that the sanitizers see a row that is too short.
    for (std::uint64_t i = 0; i < Len; ++i) Sum += p[i];
    return true;
  }
  bool Loose;
  fuzz::pieceCheck_t Pieces;
  bool Begun = false;
  decode::header_t H;
  std::uint64_t Len = 0;
  std::vector<bool> Seen;
  std::uint64_t Sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || data[0] != 'B' || data[1] != 'M') return 0;
  decode::problem_t why;
  auto dec = decode::openMemory(data, size, why, limits);
  if (!dec) {
    if (!why || why.text.empty()) fail("refused without a reason");
    return 0;
  }
  // Whole rows in order, then rows in pieces: the same answer.
  std::string answer;
  for (bool loose : {false, true}) {
    if (loose) {
      dec = decode::openMemory(data, size, why, limits);
      if (!dec) fail("a second opening failed");
    }
    checkSink_t sink(loose);
    const bool ok = dec->rows(sink);
    const decode::problem_t& p = dec->problem();
    if (ok == static_cast<bool>(p)) fail("the result and the problem disagree");
    if (!ok && p.text.empty()) fail("a failure without words");
    if (ok || p.fault == decode::fault_t::truncated_e) {
      for (bool seen : sink.Seen)
        if (!seen) fail("a row was never handed");
      if (dec->rowsInFile() > dec->header().height) fail("more rows in the file than the height");
    }
    // A sink that stops at once (a claim too large for it) may stop either reading.
    if (loose && p.fault != decode::fault_t::cancelled_e && answer != "stopped" && p.text != answer)
      fail("rows in pieces give another answer");
    answer = p.fault == decode::fault_t::cancelled_e ? "stopped" : p.text;
  }
  return 0;
}
