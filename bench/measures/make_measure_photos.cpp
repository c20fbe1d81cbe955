// Writes N photograph-like JPEGs (quality 88, 4:2:0): a soft ground of waves, a dark blob
// placed differently in each, and grain. photo000.jpg, photo001.jpg, ...
//   make_measure_photos FOLDER N WIDTH HEIGHT
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/write_jpeg.h"

// Each pixel is computed in the callback given to writeJpeg from its position, the picture's
// number and a running grain seed, so no input picture is needed. Pictures are made one at a time,
// and the first that cannot be written ends the run with status 1, leaving the earlier files in
// place.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FOLDER N WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const unsigned long n = std::strtoul(argv[2], nullptr, 10);
  const auto w = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto h = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  for (unsigned long k = 0; k < n; ++k) {
    const double cx = static_cast<double>((k * 977) % w), cy = static_cast<double>((k * 613) % h);
    std::uint32_t seed = static_cast<std::uint32_t>(k) * 2654435761u + 1;
    char name[32];
    std::snprintf(name, sizeof name, "/photo%03lu.jpg", k);
    const bool ok = benchsupport::writeJpeg(
        std::string(argv[1]) + name, w, h, 88, false,
        [&](std::uint32_t y, std::vector<std::uint8_t>& rgb) {
          for (std::uint32_t x = 0; x < w; ++x) {
            // The seed is captured by reference and carries on from row to row, so the grain
            // depends on the order in which rows are requested.
            seed = seed * 1664525u + 1013904223u;
            const double dx = (x - cx) / 400.0, dy = (y - cy) / 300.0;
            // For k = 0 at pixel (0, 0), the blob's centre, this is 60 + 128 - 120 = 68, plus
            // grain from -16 to 15.
            const double g = (std::sin(y / 37.0) + std::cos(x / 53.0)) * 60 + 128 -
                             120 * std::exp(-(dx * dx + dy * dy)) +
                             static_cast<double>(seed >> 27) - 16 + static_cast<double>(k % 30);
            // Converting a double outside the byte's range is undefined, so it is clamped first.
            const auto clip = [](double v) {
              return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            };
            rgb[3 * x] = clip(g);
            rgb[3 * x + 1] = clip(g * 0.8 + 30);
            rgb[3 * x + 2] = clip(255 - g * 0.6);
          }
        });
    if (!ok) {
      std::fprintf(stderr, "%s: cannot write it\n", name + 1);
      return 1;
    }
  }
  return 0;
}
