// Measuring an 8000 x 6000 JPEG and PNG (read into the analysis copy, then measured) against
// decoding the same file with the same library alone, row by row, summing its bytes: the
// measurement should cost at most 1.15 x the decoding.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "balance/balance.h"
#include "bench/support/sum_sink.h"
#include "bench/support/write_jpeg.h"
#include "bench/support/write_png.h"
#include "bmpwin/bmpw.h"

// clang-format off
#include <jpeglib.h>
#include <png.h>
// clang-format on

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 8000;
constexpr std::uint32_t kHeight = 6000;

// A photograph-like row: smooth shading with some grain, so that neither format has it easy.
void makeRow(std::uint32_t y, std::vector<std::uint8_t>& rgb) {
  std::uint32_t seed = y * 2654435761u;
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    seed = seed * 1664525u + 1013904223u;
    const std::uint32_t grain = seed >> 28;
    rgb[3 * x] = static_cast<std::uint8_t>((x / 32 + grain) & 255);
    rgb[3 * x + 1] = static_cast<std::uint8_t>((y / 24 + grain) & 255);
    rgb[3 * x + 2] = static_cast<std::uint8_t>(((x + y) / 56 + grain) & 255);
  }
}

struct corpus_t {
  fs::path dir, jpeg, png;

  corpus_t() {
    dir = fs::temp_directory_path() / ("vantoril-formats-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    jpeg = dir / "big.jpg";
    png = dir / "big.png";
    benchsupport::writeJpeg(jpeg, kWidth, kHeight, 90, false, makeRow);
    benchsupport::writePng(png, kWidth, kHeight, makeRow);
  }
  corpus_t(const corpus_t&) = delete;
  corpus_t& operator=(const corpus_t&) = delete;
  ~corpus_t() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const corpus_t& corpus() {
  static const corpus_t c;
  return c;
}

// libjpeg alone, with the settings the decoder uses: blue, green, red rows, one at a time.
void BM_LibjpegAlone(benchmark::State& state) {
  std::vector<std::uint8_t> row(std::size_t{3} * kWidth);
  for (auto _ : state) {
    std::FILE* f = std::fopen(corpus().jpeg.c_str(), "rb");
    jpeg_decompress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_decompress(&ci);
    jpeg_stdio_src(&ci, f);
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&ci);
    std::uint64_t s = 0;
    while (ci.output_scanline < ci.output_height) {
      JSAMPROW r = row.data();
      jpeg_read_scanlines(&ci, &r, 1);
      s += benchsupport::byteSum(row.data(), row.size());
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    std::fclose(f);
    benchmark::DoNotOptimize(s);
  }
}

// libpng alone: blue, green, red rows, one at a time.
void BM_LibpngAlone(benchmark::State& state) {
  std::vector<std::uint8_t> row(std::size_t{3} * kWidth);
  for (auto _ : state) {
    std::FILE* f = std::fopen(corpus().png.c_str(), "rb");
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    png_init_io(p, f);
    png_read_info(p, info);
    png_set_bgr(p);
    png_read_update_info(p, info);
    std::uint64_t s = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      png_read_row(p, row.data(), nullptr);
      s += benchsupport::byteSum(row.data(), row.size());
    }
    png_read_end(p, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    std::fclose(f);
    benchmark::DoNotOptimize(s);
  }
}

// What the tool does with one picture: the analysis copy read through the decoding layer,
// then measured.
void BM_Measure(benchmark::State& state, const fs::path& (*file)()) {
  for (auto _ : state) {
    const bmp_t pict(file().string(), bmp_t::in_e, 8);
    const balance_t m = measure(pict);
    if (m.status != balanceStatus_t::measured_e) {
      state.SkipWithError(m.problem.c_str());
      return;
    }
    benchmark::DoNotOptimize(m.xBalance);
  }
}
const fs::path& jpegFile() {
  return corpus().jpeg;
}
const fs::path& pngFile() {
  return corpus().png;
}

BENCHMARK(BM_LibjpegAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK_CAPTURE(BM_Measure, jpeg, jpegFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_LibpngAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK_CAPTURE(BM_Measure, png, pngFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

// Prints the ratios of the medians after the usual table.
class ratioReporter_t : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.aggregate_name == "median") medians_[r.run_name.str()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    report("JPEG", "BM_Measure/jpeg", "BM_LibjpegAlone");
    report("PNG", "BM_Measure/png", "BM_LibpngAlone");
  }

 private:
  // The median of the benchmark named so ("BM_Measure/png/repeats:5/real_time"...); 0 if none.
  double median(const std::string& name) const {
    for (const auto& [key, value] : medians_)
      if (key == name || key.rfind(name + "/", 0) == 0) return value;
    return 0;
  }
  void report(const char* what, const std::string& ours, const std::string& floor) {
    const double a = median(ours), b = median(floor);
    if (a <= 0 || b <= 0) return;
    const double ratio = a / b;
    std::printf(
        "measuring a %s  %.2f x decoding it with its library alone (target at most 1.15): %s\n",
        what, ratio, ratio <= 1.15 ? "ok" : "over");
  }
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corpus();  // made before any timing
  ratioReporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
