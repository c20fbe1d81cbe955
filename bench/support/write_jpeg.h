// Writes a synthetic RGB picture as a baseline JPEG through the writing layer, for the
// benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "encode/encode.h"

namespace benchsupport {

// width x height pixels at `quality`, row y made by make(y, rgb) into 3 x width bytes;
// fullChroma: no chroma subsampling (4:4:4). False when the file cannot be made.
template <class Make>
bool writeJpeg(const std::string& path, std::uint32_t width, std::uint32_t height, int quality,
               bool fullChroma, Make&& make) {
  std::remove(path.c_str());  // a new file, not synced, as a picture just made is
  const auto w = encode::jpegWriter(encode::newFile(path), quality, !fullChroma);
  if (!w->begin(encode::picture(width, height, encode::pixfmt_t::rgb24_e),
                encode::order_t::topFirst_e))
    return false;
  std::vector<std::uint8_t> rgb(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    make(y, rgb);
    if (!w->row(y, rgb.data())) return false;
  }
  return w->commit();
}

}  // namespace benchsupport
