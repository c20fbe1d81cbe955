// Writes N 24-bit pictures of 640 x 480 into a folder, each a different mix of a gradient,
// stripes and a dark disc: photo00000.bmp, photo00001.bmp, ...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bmpwin/bmpw.h"

// Position, radius, stripe width and brightness all follow from the picture's number by remainders
// with different periods, so neighbouring pictures differ in several ways at once. Each is filled
// row by row under a row lock and then closed, and a failed close ends the run with status 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER N\n", argv[0]);
    return 2;
  }
  const unsigned long n = std::strtoul(argv[2], nullptr, 10);
  constexpr std::uint32_t rows = 480, clms = 640;
  for (unsigned long k = 0; k < n; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/photo%05lu.bmp", k);
    bmp_t pict(std::string(argv[1]) + name, bmp_t::out_e, 24);
    if (!pict.sizes(rows, clms)) return 1;
    const auto ci = static_cast<std::int64_t>((k * 37) % rows);
    const auto cj = static_cast<std::int64_t>((k * 91) % clms);
    const auto radius = static_cast<std::int64_t>(20 + k % 90);
    const std::int64_t r2 = radius * radius;
    for (std::uint32_t i = 0; i < rows; ++i) {
      rowLock_t row(pict, i);
      std::uint8_t* p = row.data();
      for (std::uint32_t j = 0; j < clms; ++j) {
        // Signed, because pixels above or left of the centre give negative differences.
        const std::int64_t di = std::int64_t{i} - ci, dj = std::int64_t{j} - cj;
        // Squares avoid a root; with radius 20, an offset of (12, 16) gives exactly 400 and falls
        // outside.
        const bool disc = di * di + dj * dj < r2;
        const bool stripe = (j / (4 + k % 13)) % 5 == 0;
        const auto g = static_cast<std::uint8_t>((i * 255 / rows + k) & 0xFF);
        // The disc wins over the stripes, which change only this byte; the third still follows g.
        p[3 * j] = disc ? 20 : stripe ? 60 : g;
        p[3 * j + 1] = disc ? 24 : static_cast<std::uint8_t>((j * 255 / clms) & 0xFF);
        p[3 * j + 2] = disc ? 30 : static_cast<std::uint8_t>(255 - g);
      }
    }
    if (!pict.close()) {
      std::fprintf(stderr, "%s: %s\n", name + 1, pict.faultText().c_str());
      return 1;
    }
  }
  return 0;
}
