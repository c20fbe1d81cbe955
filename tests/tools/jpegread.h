// Reads a thumbnail back through libjpeg: its pixels as red, green, blue rows, and each
// component's sampling factors.
#pragma once

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct jpegRead_t {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::vector<std::pair<int, int>> sampling;  // h and v factor of each component
};

namespace jpegread {
struct error_t {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
[[noreturn]] inline void exitOn(j_common_ptr c) {
  std::longjmp(reinterpret_cast<error_t*>(c->err)->jump, 1);
}
// Plain data only in this frame: libjpeg's errors longjmp out of it.
inline bool decode(std::FILE* f, jpeg_decompress_struct& d, error_t& e, jpegRead_t& out) {
  d.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = exitOn;
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  for (int k = 0; k < d.num_components; ++k)
    out.sampling.emplace_back(d.comp_info[k].h_samp_factor, d.comp_info[k].v_samp_factor);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = d.output_width;
  out.height = d.output_height;
  out.rgb.resize(std::size_t{3} * out.width * out.height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.rgb.data() + std::size_t{3} * out.width * d.output_scanline;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}
}  // namespace jpegread

// False when the file is not a JPEG that reads whole.
inline bool readJpeg(const std::string& path, jpegRead_t& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct d{};
  jpegread::error_t e;
  const bool ok = jpegread::decode(f, d, e, out);
  std::fclose(f);
  return ok;
}
