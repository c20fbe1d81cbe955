// A repaint of the picture window costs what is visible, not the picture's size: at natural
// size, and in fit mode once the stretched image has been made. Offscreen; prints the ratios
// of the 20000 x 20000 picture's repaint to the 100 x 100 picture's.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "arprog/arprcls.h"
#include "encode/encode.h"
#include "platform/gui/qtwidgets.h"

namespace fs = std::filesystem;

namespace {

// An 8-bit grey bitmap file of side x side pixels, rows of a ramp.
void writeGrey(const fs::path& path, std::uint32_t side) {
  encode::layout_t layout = encode::picture(side, side, encode::pixfmt_t::index8_e);
  for (unsigned i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    layout.palette.push_back({v, v, v, 0});
  }
  std::error_code ec;
  fs::remove(path, ec);  // a new file, not synced, as a picture just made is
  const auto w = encode::bmpWriter(encode::newFile(path.string()));
  std::vector<std::uint8_t> line(side);
  for (std::uint32_t x = 0; x < side; ++x) line[x] = static_cast<std::uint8_t>(x * 7);
  bool ok = w->begin(layout, encode::order_t::bottomFirst_e);
  for (std::uint32_t y = side; ok && y-- > 0;) ok = w->row(y, line.data());
  if (ok) w->commit();
}

// A shown frame with the picture window, its client area 640 x 480, showing one picture.
struct scene_t {
  // side 0: no picture, only the class background is painted.
  explicit scene_t(std::uint32_t side) {
    App = std::make_unique<TArenaApp>("Vantoril");
    App->InitInstance();
    Win = dynamic_cast<TArenaWindow*>(App->MainWindow->GetClientWindow());
    if (side) {
      const fs::path path =
          fs::temp_directory_path() / ("vantoril-bench-" + std::to_string(side) + ".bmp");
      writeGrey(path, side);
      Win->LoadBitmapFile(path.c_str());
      while (Win->Loading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      fs::remove(path);
    }
    Area = platform::gui::clientAreaOf(*Win);
  }
  // Sizes the frame so that the client area is 640 x 480 whichever scroll bars show.
  void resizeClient() {
    QWidget* frame = platform::gui::widgetOf(*App->MainWindow);
    for (int i = 0; i < 6; ++i) {
      QCoreApplication::processEvents();
      const TRect r = Win->GetClientRect();
      const QSize d(640 - r.Width(), 480 - r.Height());
      if (d.isNull()) break;
      frame->resize(frame->size() + d);
    }
  }
  std::unique_ptr<TArenaApp> App;
  TArenaWindow* Win = nullptr;
  QWidget* Area = nullptr;
};

// Made on first use; dropped before the toolkit's application object goes.
std::map<std::uint32_t, std::unique_ptr<scene_t>> scenes;

scene_t& scene(std::uint32_t side) {
  auto& s = scenes[side];
  if (!s) s = std::make_unique<scene_t>(side);
  return *s;
}

void repaint(benchmark::State& state, bool fit) {
  scene_t& s = scene(static_cast<std::uint32_t>(state.range(0)));
  if (s.Win->Fit != (fit ? 1 : 0)) s.Win->CmFit();
  s.resizeClient();
  if (s.Win->GetClientRect() != TRect(0, 0, 640, 480)) state.SkipWithError("client not 640 x 480");
  s.Area->repaint();  // the first paint in fit mode makes the stretched image
  for (auto _ : state) s.Area->repaint();
  state.SetLabel(fit ? "fit" : "natural");
}

void BM_RepaintNatural(benchmark::State& state) {
  repaint(state, false);
}
void BM_RepaintFit(benchmark::State& state) {
  repaint(state, true);
}
// Arg 0, the background alone, is the floor any repaint of the whole client area pays; at
// natural size, 1000 x 1000 fills the client area as 20000 x 20000 does, scroll bars and all.
// The machine is shared: each case is timed in several short runs, interleaved with the other
// cases' runs, and the ratios use their medians.
constexpr int repetitions = 9;
constexpr double runSeconds = 0.2;
BENCHMARK(BM_RepaintNatural)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(runSeconds)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly();
BENCHMARK(BM_RepaintFit)
    ->Arg(100)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(runSeconds)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly();

// Prints each mode's ratio of the large picture's repaint to the small one's, and the large
// one's to the background alone and to a picture that fills the same area, from the median
// runs (or the single run when not repeated).
class ratioReporter_t : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration ? r.repetitions <= 1 : r.aggregate_name == "median")
        Times[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* mode : {"Natural", "Fit"}) {
      const std::string base = std::string("BM_Repaint") + mode;
      const auto small = Times.find(base + "/100"), large = Times.find(base + "/20000");
      if (small == Times.end() || large == Times.end()) continue;
      const double ratio = large->second / small->second;
      std::printf("ratio %-8s 20000x20000 / 100x100 = %.2f (at most 1.5: %s)\n", mode, ratio,
                  ratio <= 1.5 ? "yes" : "NO");
      if (const auto none = Times.find(base + "/0"); none != Times.end())
        std::printf("ratio %-8s 20000x20000 / no picture = %.2f\n", mode,
                    large->second / none->second);
      if (const auto same = Times.find(base + "/1000"); same != Times.end())
        std::printf("ratio %-8s 20000x20000 / 1000x1000 (the same area drawn) = %.2f\n", mode,
                    large->second / same->second);
    }
  }

 private:
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The cases' runs are interleaved, so that a change in the machine's load falls on all of
  // them alike; a later flag on the command line overrides this one.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args{argv[0], interleave};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  ratioReporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  scenes.clear();
  return 0;
}
