// The measurement against a plain read of the same bytes, and measurement with the result
// picture against copying the picture's file, in the same run. The ratios and their targets
// are printed at the end:
//   build/nogui/bench/balance/balance_bench
// The files go to the temporary folder, or to VANTORIL_BENCH_DIR when it is set (a memory
// file system such as /dev/shm takes the disk's write-back out of the figures).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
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

using clock_t_ = std::chrono::steady_clock;

double seconds(clock_t_::time_point a, clock_t_::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Each iteration times the floor and the measured work back to back, so that both meet the
// same machine: a shared machine's load and the disk's write-back change from second to
// second.
template <class Floor, class Work, class Between>
void against(benchmark::State& state, Floor&& floorWork, Work&& work, Between&& between) {
  double floorTime = 0, workTime = 0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    const auto t0 = clock_t_::now();
    floorWork();
    const auto t1 = clock_t_::now();
    work();
    const auto t2 = clock_t_::now();
    between();
    floorTime += seconds(t0, t1);
    workTime += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t2));
  }
  const auto n = static_cast<double>(state.iterations());
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Pages the process touched for the first time, per iteration.
  state.counters["faults"] = static_cast<double>(after.ru_minflt - before.ru_minflt) / n;
  state.counters["floor_ms"] = 1e3 * floorTime / n;
  state.counters["work_ms"] = 1e3 * workTime / n;
  state.counters["ratio"] = workTime / floorTime;
}

// The measurement against one plain read of the same rows.
void MeasureVsMemcpy(benchmark::State& state) {
  const bmp_t& pict = *picture().pict;
  const std::size_t len = pict.rowBytes();
  std::vector<std::uint8_t> dst(len * pict.ySize(), 1);
  against(
      state,
      [&] {
        for (std::uint32_t i = 0; i < pict.ySize(); ++i) {
          const rowLock_t row(pict, i);
          std::memcpy(dst.data() + i * len, row.data(), len);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
      },
      [&] {
        balance_t m = measure(pict);
        benchmark::DoNotOptimize(m);
      },
      [] {});
}

// The whole Execute command but its boxes (create, size, measure, fill, write "out.bmp")
// against copying the picture's file with the standard library and syncing the copy: the
// result picture is synced before it replaces "out.bmp", so the floor does that too. Cold: the
// result picture's rows are memory the process never touched, as at a program's first Execute (the
// allocator hands back what it freed). Warm: they reuse the memory of the last run.
void executeVsCopyFile(benchmark::State& state, bool cold) {
  picture_t& p = picture();
  silentUi_t ui;
#ifdef __GLIBC__
  mallopt(M_TRIM_THRESHOLD, cold ? 0 : 1 << 30);
#endif
  against(
      state,
      [&] {
        fs::copy_file(p.in, p.copy, fs::copy_options::overwrite_existing);
        const int fd = ::open(p.copy.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::fsync(fd);
          ::close(fd);
        }
      },
      [&] { execute(p.pict.get(), ui, p.out.c_str()); },
      [&] {
#ifdef __GLIBC__
        if (cold) malloc_trim(0);
#endif
      });
#ifdef __GLIBC__
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}
void ExecuteVsCopyFileCold(benchmark::State& state) {
  executeVsCopyFile(state, true);
}
void ExecuteVsCopyFileWarm(benchmark::State& state) {
  executeVsCopyFile(state, false);
}

constexpr int repetitions = 9;
BENCHMARK(MeasureVsMemcpy)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(ExecuteVsCopyFileCold)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(ExecuteVsCopyFileWarm)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

// Keeps the median of each pair's ratio over the repetitions for the summary.
class ratioReporter_t : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      const auto it = r.counters.find("ratio");
      if (it != r.counters.end()) ratios_[r.run_name.function_name] = it->second.value;
    }
  }
  bool ratio(const char* name, double target) {
    if (!ratios_.count(name)) return true;
    const double q = ratios_[name];
    std::printf("%-22s median ratio %.2f, target at most %.1f%s\n", name, q, target,
                q <= target ? "" : "  MISSED");
    return q <= target;
  }

 private:
  std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratioReporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%u x %u pixels at 24 bits, files in %s:\n", benchClms, benchRows,
              picture().dir.c_str());
  bool ok = reporter.ratio("MeasureVsMemcpy", 2.0);
  ok = reporter.ratio("ExecuteVsCopyFileCold", 1.5) && ok;
  ok = reporter.ratio("ExecuteVsCopyFileWarm", 1.5) && ok;
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
