// Opening a huge picture in the window costs about one read of its file and one copy of its
// pixels: a 20000 x 20000 24-bit picture (side and file may be given) is opened offscreen in a
// fresh process each time, and timed against `cat FILE >/dev/null` in the same run. Prints the
// ratios: open time to the read's, and the process's peak resident size to the pixel bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "arprog/arprcls.h"
#include "encode/encode.h"
#include "platform/gui/qtwidgets.h"

namespace fs = std::filesystem;
using clock_t_ = std::chrono::steady_clock;

namespace {

std::uint64_t rowBytes(std::uint32_t side) {
  return (std::uint64_t{side} * 3 + 3) / 4 * 4;
}

// A 24-bit bitmap file of side x side pixels, its rows a pattern repeating every 64 rows.
bool writePicture(const fs::path& path, std::uint32_t side) {
  const std::uint64_t row = rowBytes(side), size = encode::bmpFileBytes(side, side, 24, 0);
  std::error_code ec;
  if (fs::file_size(path, ec) == size) return true;
  std::vector<std::uint8_t> rows(row * 64);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = static_cast<std::uint8_t>(i * 7 + i / row);
  fs::remove(path, ec);  // a new file, not synced, as a picture just made is
  const auto w = encode::bmpWriter(encode::newFile(path.string()));
  bool ok = w->begin(encode::picture(side, side, encode::pixfmt_t::bgr24_e, row),
                     encode::order_t::bottomFirst_e);
  for (std::uint32_t k = 0; ok && k < side; ++k) ok = w->row(side - 1 - k, &rows[row * (k % 64)]);
  return ok && w->commit();
}

long statusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

double seconds(clock_t_::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The child: opens the picture once and prints the open's seconds and the peak resident kB.
int openOnce(int argc, char** argv, const char* path) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  TArenaApp app("Vantoril");
  app.InitInstance();
  auto* win = dynamic_cast<TArenaWindow*>(app.MainWindow->GetClientWindow());
  if (!win) return 2;
  QCoreApplication::processEvents();
  const long before = statusKb("VmHWM:");
  const auto t0 = clock_t_::now();
  win->LoadBitmapFile(path);
  while (win->Loading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  platform::gui::clientAreaOf(*win)->repaint();
  const double took = seconds(clock_t_::now() - t0);
  if (!win->Dib) return 1;
  std::printf("%.6f %ld %ld\n", took, statusKb("VmHWM:"), before);
  return 0;
}

// In process, beside the floor: the file read once into fresh memory of its size, as any
// copy in memory must be (the pages are faulted in as the bytes arrive).
double readIntoNewMemory(const fs::path& path) {
  const std::uint64_t size = fs::file_size(path);
  const auto t0 = clock_t_::now();
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return 0;
  madvise(base, size, MADV_HUGEPAGE);
  const int fd = open(path.c_str(), O_RDONLY);
  auto* at = static_cast<char*>(base);
  for (std::uint64_t done = 0; fd >= 0 && done < size;) {
    const ssize_t n = read(fd, at + done, std::min<std::uint64_t>(size - done, 8u << 20));
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  if (fd >= 0) close(fd);
  const double took = seconds(clock_t_::now() - t0);
  munmap(base, size);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open-once") return openOnce(1, argv, argv[2]);
  const auto side = static_cast<std::uint32_t>(argc > 1 ? std::atol(argv[1]) : 20000);
  const fs::path path =
      argc > 2 ? fs::path(argv[2])
               : fs::temp_directory_path() / ("vantoril-open-" + std::to_string(side) + ".bmp");
  if (!writePicture(path, side)) {
    std::fprintf(stderr, "open_bench: cannot write %s\n", path.c_str());
    return 2;
  }
  const std::string cat = "cat '" + path.string() + "' >/dev/null";
  if (std::system(cat.c_str()) != 0) return 2;  // warm the cache

  std::vector<double> reads, opens, processes, copies;
  long peakKb = 0, baseKb = 0;
  for (int run = 0; run < 5; ++run) {
    auto t0 = clock_t_::now();
    if (std::system(cat.c_str()) != 0) return 2;
    reads.push_back(seconds(clock_t_::now() - t0));
    copies.push_back(readIntoNewMemory(path));

    const std::string child = "'" + std::string(argv[0]) + "' --open-once '" + path.string() + "'";
    t0 = clock_t_::now();
    FILE* out = popen(child.c_str(), "r");
    double took = 0;
    long hwm = 0, base = 0;
    const int got = out ? std::fscanf(out, "%lf %ld %ld", &took, &hwm, &base) : 0;
    const int status = out ? pclose(out) : -1;
    processes.push_back(seconds(clock_t_::now() - t0));
    if (got != 3 || status != 0) {
      std::fprintf(stderr, "open_bench: the window did not open %s\n", path.c_str());
      return 1;
    }
    opens.push_back(took);
    peakKb = std::max(peakKb, hwm);
    baseKb = std::max(baseKb, base);
  }
  const double pixelBytes = static_cast<double>(rowBytes(side) * side);
  const double read = median(reads), open = median(opens), process = median(processes);
  std::printf("%u x %u 24-bit picture, %.0f MB of pixels; medians of %zu runs\n", side, side,
              pixelBytes / 1e6, reads.size());
  std::printf("cat FILE >/dev/null            %8.3f s\n", read);
  std::printf("in process: read into new memory %7.3f s   ratio %.2f\n", median(copies),
              median(copies) / read);
  std::printf("window: open until painted     %8.3f s   ratio %.2f (at most 1.5: %s)\n", open,
              open / read, open / read <= 1.5 ? "yes" : "NO");
  std::printf("window: whole process          %8.3f s   ratio %.2f\n", process, process / read);
  std::printf(
      "window: peak resident %8.0f MB   ratio to pixel bytes %.2f (at most 1.3: %s);"
      " %.0f MB before the picture\n",
      static_cast<double>(peakKb) * 1024 / 1e6, static_cast<double>(peakKb) * 1024 / pixelBytes,
      static_cast<double>(peakKb) * 1024 / pixelBytes <= 1.3 ? "yes" : "NO",
      static_cast<double>(baseKb) * 1024 / 1e6);
  if (argc <= 2) fs::remove(path);
  return 0;
}
