// Reading and writing a large 24-bit picture against moving the same bytes in one go.
// Targets: open at most 1.5 x reading the file's bytes, write at most 1.5 x writing them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bmpwin/bmpw.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 2730;  // the widest 24-bit row of the old 16-bit limit
constexpr std::uint32_t kHeight = 8000;

// A temp folder holding the picture, made once and removed at exit.
struct corpus_t {
  fs::path dir;
  fs::path picture;  // read by the open benchmarks
  fs::path target;   // rewritten by the write benchmarks
  std::vector<char> bytes;

  corpus_t() {
    dir = fs::temp_directory_path() / ("vantoril-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    picture = dir / "big.bmp";
    target = dir / "out.bmp";
    bmpHdr_t hdr(24);
    hdr.rows = kHeight;
    hdr.clms = kWidth;
    const auto head = headerBytes(hdr);
    const std::size_t len = rowLength(kWidth, 24);
    bytes.assign(head.begin(), head.end());
    bytes.resize(head.size() + len * kHeight + 2);
    for (std::size_t i = head.size(); i < bytes.size() - 2; ++i)
      bytes[i] = static_cast<char>(i * 131 >> 3);
    std::ofstream(picture, std::ios::binary).write(bytes.data(), std::ssize(bytes));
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

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          std::ssize(corpus().bytes));
}

// Argument 1: each write goes to an empty file, as a picture created with out_e is written;
// argument 0: it rewrites the file's existing bytes in place. Emptying is not timed.
void emptyTarget(benchmark::State& state) {
  if (state.range(0) == 0) return;
  state.PauseTiming();
  fs::resize_file(corpus().target, 0);
  state.ResumeTiming();
}

// The floor for open: the file's bytes read in one go into memory obtained for them, as open
// obtains its rows.
void BM_ReadBytes(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    std::ifstream f(c.picture, std::ios::binary);
    std::unique_ptr<char[]> buf(new char[c.bytes.size()]);
    f.read(buf.get(), std::ssize(c.bytes));
    if (!f) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.get());
  }
  setBytes(state);
}

void BM_Open(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    bmp_t in(c.picture.c_str(), bmp_t::in_e, 8);
    if (!in || in.incomplete()) state.SkipWithError(in.faultText().c_str());
    benchmark::DoNotOptimize(in.Rows());
  }
  setBytes(state);
}

void BM_WriteBytes(benchmark::State& state) {
  const auto& c = corpus();
  std::fstream f(c.target, std::ios::out | std::ios::trunc | std::ios::binary);
  for (auto _ : state) {
    emptyTarget(state);
    f.seekp(0);
    f.write(c.bytes.data(), std::ssize(c.bytes));
    f.flush();
    if (!f) state.SkipWithError("write failed");
  }
  setBytes(state);
}

// Rewrites the whole file from its start, as the plain write does.
void BM_Write(benchmark::State& state) {
  const auto& c = corpus();
  bmp_t in(c.picture.c_str(), bmp_t::in_e, 8);
  bmp_t out(c.target.c_str(), bmp_t::out_e, 24);
  if (!in || !out.sizes(kHeight, kWidth)) {
    state.SkipWithError("cannot set up the picture");
    return;
  }
  for (std::uint32_t i = 0; i < kHeight; ++i) {
    rowLock_t from(in, i);
    rowLock_t to(out, i);
    std::memcpy(to.data(), from.data(), out.rowBytes());
  }
  for (auto _ : state) {
    emptyTarget(state);
    if (!out.flush()) state.SkipWithError(out.faultText().c_str());
  }
  setBytes(state);
}

// Each measured five times; the ratios below take the medians.
#define VANTORIL_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
VANTORIL_BENCH(BM_ReadBytes);
VANTORIL_BENCH(BM_Open);
VANTORIL_BENCH(BM_WriteBytes)->Arg(1)->Arg(0);
VANTORIL_BENCH(BM_Write)->Arg(1)->Arg(0);

// The console report, then each of our operations against its floor in the same run.
class ratioReporter_t : public benchmark::ConsoleReporter {
 public:
  ratioReporter_t() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times_[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    report("open", "BM_Open/", "BM_ReadBytes/");
    report("write a new file", "BM_Write/1", "BM_WriteBytes/1");
    report("rewrite a file in place", "BM_Write/0", "BM_WriteBytes/0");
  }

 private:
  void report(const char* what, const std::string& ours, const std::string& floor) {
    if (!times_.count(ours) || !times_.count(floor) || times_[floor] <= 0) return;
    const double ratio = times_[ours] / times_[floor];
    std::printf("%-24s %.2f x the same bytes in one go (target at most 1.50): %s\n", what, ratio,
                ratio <= 1.5 ? "ok" : "over");
  }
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
