// Writes a synthetic RGB picture as a JPEG through libjpeg, for the benchmarks.
#pragma once

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace benchsupport {

// width x height pixels at `quality`, row y made by make(y, rgb) into 3 x width bytes;
// fullChroma: no chroma subsampling (4:4:4). False when the file cannot be made.
template <class Make>
bool writeJpeg(const std::string& path, std::uint32_t width, std::uint32_t height, int quality,
               bool fullChroma, Make&& make) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct ci{};
  jpeg_error_mgr err{};
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  jpeg_stdio_dest(&ci, f);
  ci.image_width = width;
  ci.image_height = height;
  ci.input_components = 3;
  ci.in_color_space = JCS_RGB;
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, quality, TRUE);
  if (fullChroma)
    for (int c = 0; c < 3; ++c) ci.comp_info[c].h_samp_factor = ci.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&ci, TRUE);
  std::vector<std::uint8_t> rgb(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    make(y, rgb);
    JSAMPROW row = rgb.data();
    jpeg_write_scanlines(&ci, &row, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  return std::fclose(f) == 0;
}

}  // namespace benchsupport
