// Rows in memory (a numpy array of another program, red, green, blue rows of a caller): 8- or
// 16-bit samples, 1 (grey), 3 (red, green, blue) or 4 (with alpha) to a pixel, at any strides.
// They are read through a decoder as a file is, so the same measurement and the same result
// picture come of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/decode.h"
#include "decode/pixels.h"

namespace decode {

struct arrayLayout_t {
  const std::uint8_t* data = nullptr;  // the first sample of row 0, column 0
  std::uint32_t rows = 0, clms = 0;
  unsigned channels = 3;     // 1, 3 or 4
  unsigned sampleBytes = 1;  // 1 or 2
  bool swapped = false;      // 16-bit samples in the other byte order than the machine's
  // In bytes, of either sign.
  std::ptrdiff_t rowStride = 0, pixelStride = 0, sampleStride = 0;
};

// The rows are handed top first as the decoding layer's do: 16-bit samples scaled to 8 bits
// by rounding (v x 255 / 65535), alpha composited over white, grey as palette indexes into
// a grey palette. Rows that can be used where they lie are handed without a copy: grey
// bytes side by side, and, when `sumsOnly` (the consumer only adds a pixel's three values,
// as the measurement does), three colour bytes side by side in either order. Blocks go to
// up to sink.lanes() threads at once.
std::unique_ptr<decoder_t> arrayDecoder(const arrayLayout_t& a, bool sumsOnly);

// Round(v x 255 / 65535), the decoders' rule for 16-bit samples.
inline std::uint8_t scale16(std::uint32_t v) {
  return decode::scaled(v, 65535);
}
// A colour value with alpha a shown on white paper, the decoders' rule.
using decode::overWhite;

}  // namespace decode
