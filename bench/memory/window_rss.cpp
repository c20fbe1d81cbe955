// Opening pictures one after another in the window keeps its resident memory flat: each new
// picture releases the old display and analysis copies. Offscreen: opens and measures N
// different pictures (default 200) through the window's own commands, prints the resident
// memory after the first tenth and after all, and fails when it grew by more than 8 MB
// (a copy kept per picture would be tens of megabytes).
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "arprog/arprcls.h"
#include "bmpwin/bmpw.h"
#include "platform/gui/modal.h"
#include "platform/gui/qtwidgets.h"

namespace fs = std::filesystem;

namespace {

// Answers the file dialog from a queue; every box is closed at once.
class answeringSeam_t final : public platform::gui::modalSeam_t {
 public:
  int messageBox(TWindow*, const std::string&, const std::string&, unsigned) override {
    ++boxes;
    return IDOK;
  }
  std::optional<std::string> fileName(TWindow*, platform::gui::fileRequest_t&) override {
    if (answers.empty()) return std::nullopt;
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<std::string> answers;
  int boxes = 0;
};

long residentKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A 24-bit picture of 400 x 300 pixels (360 kB), different for each k.
void writePicture(const std::string& path, unsigned k) {
  bmp_t pict(path, bmp_t::out_e, 24);
  pict.sizes(300, 400);
  for (std::uint32_t r = 0; r < pict.rows; ++r) {
    rowLock_t row(pict, r);
    for (std::uint32_t c = 0; c < pict.clms; ++c)
      row.data()[c] = static_cast<std::uint8_t>(r * 3 + c * 5 + k * 11);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 200;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);

  std::string tmpl = (fs::temp_directory_path() / "vantoril-window-rss-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  const fs::path dir = tmpl;
  for (unsigned k = 0; k < n; ++k)
    writePicture((dir / ("p" + std::to_string(k) + ".bmp")).string(), k);

  answeringSeam_t seam;
  platform::gui::setModal(&seam);
  long afterTenth = 0, peak = 0;
  {
    TArenaApp app("Vantoril");
    app.InitInstance();
    auto* win = dynamic_cast<TArenaWindow*>(app.MainWindow->GetClientWindow());
    if (win == nullptr) return 2;
    for (unsigned k = 0; k < n; ++k) {
      seam.answers.push_back((dir / ("p" + std::to_string(k) + ".bmp")).string());
      win->CmPictOpen();
      while (win->Loading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      win->CmExecute();
      platform::gui::clientAreaOf(*win)->repaint();
      QCoreApplication::processEvents();
      const long now = residentKb();
      if (k + 1 == std::max(1u, n / 10)) afterTenth = now;
      if (k + 1 >= n / 10) peak = std::max(peak, now);
    }
  }
  platform::gui::setModal(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);

  const long grown = peak - afterTenth;
  std::printf(
      "window resident memory: after %u pictures %ld kB, at most %ld kB up to %u (+%ld kB)\n",
      std::max(1u, n / 10), afterTenth, peak, n, grown);
  if (seam.boxes != static_cast<int>(n)) {
    std::printf("window_rss: %d report boxes for %u pictures\n", seam.boxes, n);
    return 1;
  }
  if (grown > 8 * 1024) {
    std::printf("window_rss: resident memory grows with the pictures opened\n");
    return 1;
  }
  return 0;
}
