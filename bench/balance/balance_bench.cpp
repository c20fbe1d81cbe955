// The measurement against a plain read of the same bytes, and measurement with the result
// picture against copying the picture's file, in the same run. The ratios and their targets
// are printed at the end:
//   build/nogui/bench/balance/balance_bench
// The files go to the temporary folder, or to VANTORIL_BENCH_DIR when it is set (a memory
// file system such as /dev/shm takes the disk's write-back out of the figures).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "balance/balance.h"
#include "balance/execute.h"
#include "bmpwin/bmpw.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t benchRows = 8000;
constexpr std::uint32_t benchClms = 2730;  // the widest 24-bit picture

struct silentUi_t : executeUi_t {
  void messageBox(const std::string&, const std::string&) override {}
  void beginWait() override {}
  void endWait() override {}
};

fs::path benchDir() {
  const char* dir = std::getenv("VANTORIL_BENCH_DIR");
  return (dir && *dir ? fs::path(dir) : fs::temp_directory_path()) / "vantoril-balance-bench";
}

// The picture as a window holds it: written to a file, then opened for reading.
struct picture_t {
  fs::path dir = benchDir();
  std::string in = (dir / "in.bmp").string();
  std::string out = (dir / "out.bmp").string();
  std::string copy = (dir / "copy.bmp").string();
  std::unique_ptr<bmp_t> pict;

  picture_t() {
    fs::create_directories(dir);
    {
      bmp_t w(in, bmp_t::out_e, 24);
      w.sizes(benchRows, benchClms);
      for (std::uint32_t i = 0; i < benchRows; ++i) {
        rowLock_t row(w, i);
        for (std::uint32_t b = 0; b < 3 * benchClms; ++b)
          row.data()[b] = static_cast<std::uint8_t>((i * 31 + b * 7) ^ (b >> 5));
      }
    }
    pict = std::make_unique<bmp_t>(in, bmp_t::in_e, 8);
  }
  ~picture_t() {
    pict.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

picture_t& picture() {
  static picture_t p;
  return p;
}

void Memcpy(benchmark::State& state) {
  const bmp_t& pict = *picture().pict;
  const std::size_t len = pict.rowBytes();
  std::vector<std::uint8_t> dst(len * pict.ySize(), 1);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < pict.ySize(); ++i) {
      const rowLock_t row(pict, i);
      std::memcpy(dst.data() + i * len, row.data(), len);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(dst.size()));
}

void Measure(benchmark::State& state) {
  const bmp_t& pict = *picture().pict;
  for (auto _ : state) {
    balance_t m = measure(pict);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::uint64_t{pict.ySize()} * pict.rowBytes()));
}

void CopyFile(benchmark::State& state) {
  picture_t& p = picture();
  for (auto _ : state) {
    fs::copy_file(p.in, p.copy, fs::copy_options::overwrite_existing);
  }
}

// The whole Execute command but its boxes: create, size, measure, fill, write.
void MeasureAndWrite(benchmark::State& state) {
  picture_t& p = picture();
  silentUi_t ui;
  for (auto _ : state) execute(p.pict.get(), ui, p.out.c_str());
}

constexpr int repetitions = 7;
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
BENCHMARK(Measure)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
BENCHMARK(CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
BENCHMARK(MeasureAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);

// Keeps the best (least disturbed) time of each benchmark for the ratios.
class ratioReporter_t : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      const double t = r.GetAdjustedRealTime();
      best_[name] = best_.count(name) ? std::min(best_[name], t) : t;
    }
  }
  bool ratio(const char* what, const char* over, double target) {
    if (!best_.count(what) || !best_.count(over)) return true;
    const double q = best_[what] / best_[over];
    std::printf("%-16s / %-8s = %.2f  (target at most %.1f)%s\n", what, over, q, target,
                q <= target ? "" : "  MISSED");
    return q <= target;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratioReporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nBest of %d runs each, %u x %u pixels at 24 bits, files in %s:\n", repetitions,
              benchClms, benchRows, picture().dir.c_str());
  bool ok = reporter.ratio("Measure", "Memcpy", 2.0);
  ok = reporter.ratio("MeasureAndWrite", "CopyFile", 1.5) && ok;
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
