// Writes pictures with photo-like content (smooth gradients, edges and noise), row by row, of
// any size: a 24-bit bitmap, a binary PPM on standard output (for cjpeg and pnmtopng), or many
// small bitmaps.
//   make_stream_pictures bmp WIDTH HEIGHT FILE
//   make_stream_pictures ppm WIDTH HEIGHT > FILE
//   make_stream_pictures many WIDTH HEIGHT N FOLDER
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encode/encode.h"

namespace {

// Row y of blue, green, red bytes.
void fillRow(std::vector<std::uint8_t>& row, std::uint32_t width, std::uint32_t y,
             std::uint32_t seed) {
  std::uint32_t noise = 2463534242u ^ (y * 2654435761u) ^ seed;
  for (std::uint32_t x = 0; x < width; ++x) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const std::uint32_t n = noise & 15;
    const std::uint32_t band = ((x / 97 + y / 61 + seed) & 1) * 60;
    row[3 * x] = static_cast<std::uint8_t>((x * 255 / (width ? width : 1) + n) & 0xFF);
    row[3 * x + 1] = static_cast<std::uint8_t>((y * 7 / 5 + band + n) & 0xFF);
    row[3 * x + 2] = static_cast<std::uint8_t>(((x + y) / 3 + 2 * n) & 0xFF);
  }
}

// A 24-bit bitmap through the bitmap writer, rows made bottom first as the file holds them;
// each a new file, not synced, as a picture just made is.
bool writeBmp(const std::string& path, std::uint32_t width, std::uint32_t height,
              std::uint32_t seed) {
  const auto w = encode::bmpWriter(encode::newFile(path));
  bool ok = w->begin(encode::picture(width, height, encode::pixfmt_t::bgr24_e),
                     encode::order_t::bottomFirst_e);
  std::vector<std::uint8_t> row(std::size_t{width} * 3, 0);
  for (std::uint32_t k = 0; ok && k < height; ++k) {
    fillRow(row, width, height - 1 - k, seed);
    ok = w->row(height - 1 - k, row.data());
  }
  return ok && w->commit();
}

bool writePpm(std::uint32_t width, std::uint32_t height) {
  std::printf("P6\n%u %u\n255\n", width, height);
  std::vector<std::uint8_t> row(std::size_t{width} * 3), rgb(row.size());
  for (std::uint32_t y = 0; y < height; ++y) {
    fillRow(row, width, y, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      rgb[3 * x] = row[3 * x + 2];
      rgb[3 * x + 1] = row[3 * x + 1];
      rgb[3 * x + 2] = row[3 * x];
    }
    if (std::fwrite(rgb.data(), 1, rgb.size(), stdout) != rgb.size()) return false;
  }
  return std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  const auto num = [&](int i) {
    return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10));
  };
  if (kind == "bmp" && argc == 5) return writeBmp(argv[4], num(2), num(3), 0) ? 0 : 1;
  if (kind == "ppm" && argc == 4) return writePpm(num(2), num(3)) ? 0 : 1;
  if (kind == "many" && argc == 6) {
    for (std::uint32_t k = 0; k < num(4); ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "/p%05u.bmp", k);
      if (!writeBmp(std::string(argv[5]) + name, num(2), num(3), k)) return 1;
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s bmp WIDTH HEIGHT FILE | ppm WIDTH HEIGHT | many WIDTH HEIGHT N FOLDER\n",
               argv[0]);
  return 2;
}
