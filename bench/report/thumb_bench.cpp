// A report's thumbnail of a 640 x 480 photo made from its rows as they go by (the sink alone,
// no decoding or file): what the report adds to each picture's measurement.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "report/thumbnail.h"

namespace {

void BM_Thumbnail640x480(benchmark::State& state) {
  constexpr std::uint32_t w = 640, h = 480;
  std::vector<std::uint8_t> rows(std::size_t{3} * w * h);
  for (std::uint32_t i = 0; i < h; ++i)
    for (std::uint32_t j = 0; j < 3 * w; ++j)
      rows[std::size_t{3} * w * i + j] = static_cast<std::uint8_t>((i * 7 + j * 13) ^ (j >> 3));
  decode::header_t head;
  head.width = w;
  head.height = h;
  head.format = decode::pixfmt_t::bgr24_e;
  for (auto _ : state) {
    balancetool::thumbSink_t thumb;
    thumb.begin(head);
    for (std::uint32_t i = 0; i < h; ++i) thumb.row(i, rows.data() + std::size_t{3} * w * i);
    thumb.finish(true, 240, 320);
    benchmark::DoNotOptimize(thumb.rgb().data());
  }
}
BENCHMARK(BM_Thumbnail640x480)->Unit(benchmark::kMicrosecond);

// The thumbnail of such a photo (256 x 192) as the JPEG the report keeps.
void BM_ThumbnailJpeg(benchmark::State& state) {
  constexpr std::uint32_t w = 256, h = 192;
  std::vector<std::uint8_t> rgb(std::size_t{3} * w * h);
  for (std::uint32_t i = 0; i < h; ++i)
    for (std::uint32_t j = 0; j < 3 * w; ++j)
      rgb[std::size_t{3} * w * i + j] =
          static_cast<std::uint8_t>(128 + 100 * std::sin(i * 0.05 + j * 0.02));
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) {
    jpeg.clear();
    if (!balancetool::encodeJpeg(jpeg, rgb.data(), w, h).empty()) state.SkipWithError("not made");
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_ThumbnailJpeg)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
