// Decoding a large 24-bit bitmap into a sink that sums its bytes, against reading and summing
// the same file's bytes in blocks of the same size. Target: at most 1.15 x the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/sum_sink.h"
#include "decode/decode.h"
#include "encode/encode.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 2730;
constexpr std::uint32_t kHeight = 8000;

// A temp folder holding the picture, made once and removed at exit.
struct corpus_t {
  fs::path dir;
  fs::path picture;
  std::uint64_t size = 0;

  corpus_t() {
    dir = fs::temp_directory_path() / ("vantoril-decode-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    picture = dir / "big.bmp";
    // Rows of bytes that follow their place in the file.
    const std::size_t len = (std::size_t{kWidth} * 3 + 3) / 4 * 4;
    const auto w = encode::bmpWriter(encode::newFile(picture.string()));
    bool ok = w->begin(encode::picture(kWidth, kHeight, encode::pixfmt_t::bgr24_e, len),
                       encode::order_t::bottomFirst_e);
    std::vector<std::uint8_t> row(len);
    for (std::uint32_t k = 0; ok && k < kHeight; ++k) {
      for (std::size_t x = 0; x < len; ++x)
        row[x] = static_cast<std::uint8_t>((54 + k * len + x) * 131 >> 3);
      ok = w->row(kHeight - 1 - k, row.data());
    }
    if (ok) w->commit();
    size = fs::file_size(picture);
  }
  ~corpus_t() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

corpus_t& corpus() {
  static corpus_t c;
  return c;
}

// The floor: the file's bytes read in 4 MiB blocks into one buffer and summed.
void BM_ReadBytes(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<std::uint8_t> buf(std::size_t{4} << 20);
  for (auto _ : state) {
    const int fd = ::open(c.picture.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t s = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      s += benchsupport::byteSum(buf.data(), static_cast<std::size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.size));
}

void BM_Decode(benchmark::State& state) {
  const auto& c = corpus();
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

#define VANTORIL_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
VANTORIL_BENCH(BM_ReadBytes);
VANTORIL_BENCH(BM_Decode);

// The console report, then decoding against its floor in the same run (medians).
class ratioReporter_t : public benchmark::ConsoleReporter {
 public:
  ratioReporter_t() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!times_.count("BM_Decode") || !times_.count("BM_ReadBytes") || times_["BM_ReadBytes"] <= 0)
      return;
    const double ratio = times_["BM_Decode"] / times_["BM_ReadBytes"];
    std::printf("decode a 24-bit bitmap   %.2f x reading its bytes (target at most 1.15): %s\n",
                ratio, ratio <= 1.15 ? "ok" : "over");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratioReporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
