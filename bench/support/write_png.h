// Writes a synthetic RGB picture as an 8-bit PNG through the writing layer, for the benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "encode/encode.h"

namespace benchsupport {

// width x height pixels, row y made by make(y, rgb) into 3 x width bytes. False when the file
// cannot be made.
template <class Make>
bool writePng(const std::string& path, std::uint32_t width, std::uint32_t height, Make&& make) {
  std::remove(path.c_str());  // a new file, not synced, as a picture just made is
  const auto w = encode::pngWriter(encode::newFile(path));
  encode::layout_t layout;
  layout.width = width;
  layout.height = height;
  layout.format = encode::pixfmt_t::rgb24_e;
  if (!w->begin(layout, encode::order_t::topFirst_e)) return false;
  std::vector<std::uint8_t> rgb(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    make(y, rgb);
    if (!w->row(y, rgb.data())) return false;
  }
  return w->commit();
}

}  // namespace benchsupport
