// A sink for the decoder fuzz targets: every row once, inside the picture, each byte of it read
// (so the sanitizers see a row shorter than stated), and a reason for every failure.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/decode.h"
#include "fuzz_file.h"

namespace fuzz {

class checkedSink_t final : public decode::rowSink_t {
 public:
  bool begin(const decode::header_t& h) override {
    if (Began) fail("begin called twice");
    Began = true;
    H = h;
    RowBytes = decode::packedRowBytes(h.width, h.format);
    if (h.width == 0 || h.height == 0) fail("a picture of no size was opened");
    if ((h.format != decode::pixfmt_t::bgr24_e) &&
        h.palette.size() != (std::size_t{1} << decode::bitsPerPixel(h.format)))
      fail("the palette does not have 1 << bits entries");
    // Past this the inputs only cost time: stop them as a sink may.
    // (the caller's memory budget refuses a large whole-picture buffer the same way).
    if (h.height > (1u << 20) || RowBytes > (std::uint64_t{1} << 26) ||
        h.workBytes > (std::uint64_t{1} << 28))
      return false;
    Handed.assign(h.height, false);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    if (!Began) fail("a row before begin");
    if (y >= H.height) fail("a row beyond the picture");
    if (Handed[y]) fail("a row handed twice");
    Handed[y] = true;
    ++Rows;
    std::uint8_t fold = 0;
    for (std::uint64_t i = 0; i < RowBytes; ++i) fold = static_cast<std::uint8_t>(fold ^ p[i]);
    Fold ^= fold;
    Bytes += RowBytes;
    return Bytes < (std::uint64_t{1} << 26);
  }
  // After rows(): what its result and problem must agree with.
  void check(bool whole, const decode::problem_t& why) const {
    if (whole && (why || Rows != H.height)) fail("a success without every row");
    if (!whole && !why) fail("a failure without a problem");
    if (!whole && why.text.empty()) fail("a problem without words");
    if (why.fault == decode::fault_t::truncated_e && Rows != H.height)
      fail("an incomplete picture without every row");
  }

 private:
  bool Began = false;
  decode::header_t H;
  std::uint64_t RowBytes = 0, Bytes = 0;
  std::uint32_t Rows = 0;
  std::vector<bool> Handed;
  std::uint8_t Fold = 0;
};

// Opens the bytes through the layer and decodes them into a checked sink.
inline void decodeChecked(const std::uint8_t* data, std::size_t size) {
  decode::problem_t why;
  auto dec = decode::openMemory(data, size, why);
  if (!dec) {
    if (!why || why.text.empty()) fail("a refusal without a reason");
    return;
  }
  checkedSink_t sink;
  const bool whole = dec->rows(sink);
  sink.check(whole, dec->problem());
}

}  // namespace fuzz
