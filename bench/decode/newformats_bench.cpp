// A 4000 x 3000 picture as JPEG XL (cjxl -d 1) and as HEIC (heif-enc -q 80), each measured
// through the decoding layer into a summing sink in a process of its own, against the format's
// own decoder writing a file (djxl to a PPM, heif-convert to a PNG); best of 5 each, and the
// ratio with its target:
//   build/default/bench/decode/newformats_bench
// The pictures go to the temporary folder (or VANTORIL_BENCH_DIR) and are removed after.
//   newformats_bench --decode FILE   decodes FILE once through the layer and prints the sum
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

constexpr std::uint32_t benchWidth = 4000;
constexpr std::uint32_t benchHeight = 3000;
constexpr double target = 1.1;

int decodeOnce(const std::string& path) {
  decode::problem_t why;
  auto dec = decode::open(path, why, decode::limits_t{});
  if (!dec) {
    std::fprintf(stderr, "newformats_bench: %s\n", why.text.c_str());
    return 1;
  }
  benchsupport::sumSink_t sink;
  if (!dec->rows(sink)) {
    std::fprintf(stderr, "newformats_bench: %s\n", dec->problem().text.c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(sink.Sum));
  return 0;
}

// Best of 5 runs of a shell command, in milliseconds; negative when it fails.
double bestOf5(const std::string& command) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
    best = std::min(best, ms.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) return decodeOnce(argv[2]);
  const char* d = std::getenv("VANTORIL_BENCH_DIR");
  const fs::path dir =
      (d && *d ? fs::path(d) : fs::temp_directory_path()) / "vantoril-formats-bench";
  fs::create_directories(dir);
  const std::string png = (dir / "p.png").string();
  std::uint32_t seed = 1;
  const bool written = benchsupport::writePng(
      png, benchWidth, benchHeight, [&](std::uint32_t y, std::vector<std::uint8_t>& row) {
        for (std::uint32_t x = 0; x < benchWidth; ++x) {
          seed = seed * 1103515245 + 12345;
          const unsigned noise = seed >> 29;
          row[3 * x] = static_cast<std::uint8_t>((x / 16 + noise) & 0xFF);
          row[3 * x + 1] = static_cast<std::uint8_t>((y / 12 + noise) & 0xFF);
          row[3 * x + 2] = static_cast<std::uint8_t>(((x + y) / 28) & 0xFF);
        }
      });
  const std::string self = fs::canonical("/proc/self/exe").string();
  struct format_t {
    const char* name;
    const char* file;
    std::string encode, theirs;
  };
  const std::string q = "'" + dir.string() + "/";
  const format_t formats[] = {
      {"JPEG XL", "p.jxl", "cjxl -d 1 " + q + "p.png' " + q + "p.jxl'",
       "djxl " + q + "p.jxl' " + q + "out.ppm'"},
      {"HEIC", "p.heic", "heif-enc -q 80 " + q + "p.png' -o " + q + "p.heic'",
       "heif-convert " + q + "p.heic' " + q + "out.png'"},
  };
  int status = written ? 0 : 1;
  for (const format_t& f : formats) {
    if (!written) break;
    if (std::system((f.encode + " >/dev/null 2>&1").c_str()) != 0) {
      std::printf("%s: cannot write the picture (%s)\n", f.name, f.encode.c_str());
      status = 1;
      continue;
    }
    const double theirs = bestOf5(f.theirs);
    const double ours = bestOf5("'" + self + "' --decode " + q + f.file + "'");
    std::printf("%s %u x %u (%ju bytes)\n", f.name, benchWidth, benchHeight,
                static_cast<std::uintmax_t>(fs::file_size(dir / f.file)));
    std::printf("  %-40s %8.1f ms\n", f.theirs.substr(0, f.theirs.find(' ')).c_str(), theirs);
    std::printf("  %-40s %8.1f ms\n", "decoding layer, summing sink", ours);
    std::printf("  ratio %.3f (target at most %.2f)\n", ours / theirs, target);
    if (theirs < 0 || ours < 0) status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
