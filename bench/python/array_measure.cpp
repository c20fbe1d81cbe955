// The in-process C++ time of measuring an H x W x 3 picture held in memory: through the array
// decoder the Python module uses, and straight into the accumulator as one block. Prints the
// median of each in milliseconds, for python_bench.py to set beside vantoril.measure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "balance/accumulate.h"
#include "decode/array.h"
#include "platform/cpus.h"

namespace {

template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int k = 0; k < runs; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROWS COLUMNS RUNS\n", argv[0]);
    return 2;
  }
  const auto rows = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto clms = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int runs = std::max(1, std::atoi(argv[3]));
  // The same pixels as python_bench.py makes: (7 i + 3 j + 11 c) mod 256.
  std::vector<std::uint8_t> pixels(std::size_t{rows} * clms * 3);
  for (std::uint32_t i = 0; i < rows; ++i)
    for (std::uint32_t j = 0; j < clms; ++j)
      for (unsigned c = 0; c < 3; ++c)
        pixels[(std::size_t{i} * clms + j) * 3 + c] =
            static_cast<std::uint8_t>(7 * i + 3 * j + 11 * c);

  decode::arrayLayout_t a;
  a.data = pixels.data();
  a.rows = rows;
  a.clms = clms;
  a.rowStride = static_cast<std::ptrdiff_t>(std::size_t{clms} * 3);
  a.pixelStride = 3;
  a.sampleStride = 1;
  const unsigned cpus = platform::availableCpus();
  balance_t viaDecoder, asBlock;
  const double decoderMs = medianMs(runs, [&] {
    const auto decoder = decode::arrayDecoder(a, true);
    viaDecoder = measure(*decoder, cpus);
  });
  const double blockMs = medianMs(runs, [&] {
    balanceSink_t sink(cpus);
    decode::header_t h;
    h.width = clms;
    h.height = rows;
    sink.begin(h);
    sink.block(0, rows, pixels.data(), std::size_t{clms} * 3, false);
    asBlock = sink.result();
  });
  if (viaDecoder.xBalance != asBlock.xBalance || viaDecoder.rectBalance != asBlock.rectBalance) {
    std::fprintf(stderr, "the two ways disagree\n");
    return 1;
  }
  std::printf("array decoder %.3f ms\none block %.3f ms\nx_balance %.17g\n", decoderMs, blockMs,
              viaDecoder.xBalance);
  return 0;
}
