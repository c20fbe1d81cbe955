// Decoding JPEGs (quality 90, 4:4:4) through the layer into a sink that sums its bytes, against
// libjpeg alone decoding the same file row by row with the same settings and summing: the
// layer on one thread should cost nothing beyond the library. These files have no restart
// markers, so they are decoded on one thread whatever the third argument says; bands, which
// need them, are measured by jpeg_bands.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/sum_sink.h"
#include "bench/support/write_jpeg.h"
#include "decode/decode.h"
#include "decode/formats.h"

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace {

namespace fs = std::filesystem;

struct corpus_t {
  fs::path dir, picture;
  std::uint64_t size = 0;
  std::uint32_t width, height;

  corpus_t(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
    dir = fs::temp_directory_path() /
          ("vantoril-jpeg-bench-" + std::to_string(::getpid()) + "-" + std::to_string(w));
    fs::create_directories(dir);
    picture = dir / "big.jpg";
    benchsupport::writeJpeg(
        picture, width, height, 90, true, [&](std::uint32_t y, std::vector<std::uint8_t>& row) {
          for (std::uint32_t x = 0; x < width; ++x) {
            // Smooth shapes with some texture, like a photograph more
            // than noise.
            row[3 * x] = static_cast<std::uint8_t>((x / 7 + y / 5) ^ (x * y >> 12));
            row[3 * x + 1] = static_cast<std::uint8_t>(x / 31 + y / 23);
            row[3 * x + 2] = static_cast<std::uint8_t>((x + 2 * y) >> 5 ^ (x & 3));
          }
        });
    size = fs::file_size(picture);
  }
  ~corpus_t() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

corpus_t& corpus(const benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<corpus_t>> all;
  auto& c = all[state.range(0)];
  if (!c)
    c = std::make_unique<corpus_t>(static_cast<std::uint32_t>(state.range(0)),
                                   static_cast<std::uint32_t>(state.range(1)));
  return *c;
}

// The floor: libjpeg with djpeg's defaults, one row at a time, into bitmap-order rows.
void BM_LibjpegAlone(benchmark::State& state) {
  const auto& c = corpus(state);
  std::vector<std::uint8_t> row(std::size_t{c.width} * 3);
  for (auto _ : state) {
    std::FILE* f = std::fopen(c.picture.c_str(), "rb");
    jpeg_decompress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_decompress(&ci);
    jpeg_stdio_src(&ci, f);
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_EXT_BGR;
    ci.dct_method = JDCT_ISLOW;
    ci.do_fancy_upsampling = TRUE;
    jpeg_start_decompress(&ci);
    std::uint64_t s = 0;
    while (ci.output_scanline < ci.output_height) {
      JSAMPROW p = row.data();
      jpeg_read_scanlines(&ci, &p, 1);
      s += benchsupport::byteSum(row.data(), row.size());
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    std::fclose(f);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.size));
}

// Through the layer; the third argument says whether several threads decode it.
void BM_Decode(benchmark::State& state) {
  const auto& c = corpus(state);
  decode::jpegBandsFrom(state.range(2) ? 0 : UINT64_MAX);
  for (auto _ : state) {
    decode::problem_t why;
    auto dec = decode::open(c.picture.string(), why, decode::limits_t{});
    benchsupport::sumSink_t sink;
    if (!dec || !dec->rows(sink))
      state.SkipWithError(dec ? dec->problem().text.c_str() : why.text.c_str());
    benchmark::DoNotOptimize(sink.Sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.size));
}

}  // namespace

void sizes(benchmark::internal::Benchmark* b, bool bands) {
  for (auto [w, h] : {std::pair{1024, 768}, {2048, 1536}, {3000, 2000}, {4000, 3000}, {8000, 6000}})
    if (bands)
      for (int on : {0, 1}) b->Args({w, h, on});
    else
      b->Args({w, h});
}

BENCHMARK(BM_LibjpegAlone)
    ->Apply([](benchmark::internal::Benchmark* b) { sizes(b, false); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_Decode)
    ->Apply([](benchmark::internal::Benchmark* b) { sizes(b, true); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

BENCHMARK_MAIN();
