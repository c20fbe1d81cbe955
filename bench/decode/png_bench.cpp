// An 8000 x 6000 PNG decoded through the decoding layer into a summing sink, against libpng
// reading the same file row by row on its own, in the same run; best of 5 each, and the ratio
// with its target:
//   build/default/bench/decode/png_bench [FILE]
// Without FILE the picture is written to the temporary folder (or VANTORIL_BENCH_DIR) first.
//   png_bench --write FILE    writes the picture and stops
//   png_bench --decode FILE   decodes FILE once through the layer and prints the sum: the whole
//                             process, to time beside `pngtopnm FILE >/dev/null`
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/sum_sink.h"
#include "bench/support/write_png.h"
#include "decode/decode.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t benchWidth = 8000;
constexpr std::uint32_t benchHeight = 6000;
constexpr double target = 1.15;

// Smooth colours with a little noise: compresses about as well as a photograph.
bool writePicture(const std::string& path) {
  std::uint32_t seed = 1;
  return benchsupport::writePng(
      path, benchWidth, benchHeight, [&](std::uint32_t y, std::vector<std::uint8_t>& row) {
        for (std::uint32_t x = 0; x < benchWidth; ++x) {
          seed = seed * 1103515245 + 12345;
          const unsigned noise = seed >> 29;
          row[3 * x] = static_cast<std::uint8_t>((x / 32 + noise) & 0xFF);
          row[3 * x + 1] = static_cast<std::uint8_t>((y / 24 + noise) & 0xFF);
          row[3 * x + 2] = static_cast<std::uint8_t>(((x + y) / 56) & 0xFF);
        }
      });
}

std::uint64_t throughLayer(const std::string& path) {
  decode::problem_t why;
  auto dec = decode::open(path, why, decode::limits_t{});
  if (!dec) {
    std::fprintf(stderr, "png_bench: %s\n", why.text.c_str());
    std::exit(1);
  }
  benchsupport::sumSink_t sink;
  if (!dec->rows(sink)) {
    std::fprintf(stderr, "png_bench: %s\n", dec->problem().text.c_str());
    std::exit(1);
  }
  return sink.Sum;
}

// libpng alone, the way its manual reads a file: row by row into one buffer, summed alike.
std::uint64_t libpngAlone(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::exit(1);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row;
  std::uint64_t sum = 0;
  if (setjmp(png_jmpbuf(png))) std::exit(1);
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_bgr(png);
  png_read_update_info(png, info);
  row.resize(png_get_rowbytes(png, info));
  const png_uint_32 h = png_get_image_height(png, info);
  for (png_uint_32 y = 0; y < h; ++y) {
    png_read_row(png, row.data(), nullptr);
    std::uint64_t s = 0;
    for (png_byte b : row) s += b;
    sum += s;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return sum;
}

template <typename F>
double bestOf5(F f, std::uint64_t& sum) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    sum = f();
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
    best = std::min(best, ms.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return writePicture(argv[2]) ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) {
    std::printf("%llu\n", static_cast<unsigned long long>(throughLayer(argv[2])));
    return 0;
  }
  std::string path;
  fs::path dir;
  if (argc == 2) {
    path = argv[1];
  } else {
    const char* d = std::getenv("VANTORIL_BENCH_DIR");
    dir = (d && *d ? fs::path(d) : fs::temp_directory_path()) / "vantoril-png-bench";
    fs::create_directories(dir);
    path = (dir / "big.png").string();
    if (!writePicture(path)) {
      std::fprintf(stderr, "png_bench: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::uint64_t a = 0, b = 0;
  const double alone = bestOf5([&] { return libpngAlone(path); }, b);
  const double layer = bestOf5([&] { return throughLayer(path); }, a);
  std::printf("PNG %s (%ju bytes)\n", path.c_str(),
              static_cast<std::uintmax_t>(fs::file_size(path)));
  std::printf("  libpng alone, row by row     %8.1f ms\n", alone);
  std::printf("  decoding layer, summing sink %8.1f ms\n", layer);
  std::printf("  ratio %.3f (target at most %.2f)%s\n", layer / alone, target,
              a == b ? "" : "  SUMS DIFFER");
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return a == b ? 0 : 1;
}
