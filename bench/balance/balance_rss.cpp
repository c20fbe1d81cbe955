// Peak resident memory of vantoril-balance measuring a 2730 x 8000 24-bit picture, against
// the picture's pixel bytes, as /usr/bin/time reports it (getrusage of each child):
//   build/nogui/bench/balance/balance_rss
// Exits 1 when a target is missed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bmpwin/bmpw.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t rssRows = 8000;
constexpr std::uint32_t rssClms = 2730;

// Runs the tool with `args`, its output thrown away; the child's peak RSS in bytes.
long peakRss(const std::vector<std::string>& args) {
  // execv takes mutable char pointers, so argv points into tool and copy. Both must outlive the
  // call, and copy must not grow once its pointers are taken.
  std::vector<char*> argv;
  std::string tool = VANTORIL_BALANCE_TOOL;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only stdout is discarded, so the tool's error messages still show. _exit leaves the stdio
    // buffers inherited from the parent unflushed, and its 127 reaches the parent as a failed run.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, so an earlier, larger run cannot raise a later
  // figure. Death by a signal or a nonzero exit gives -1.
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return ru.ru_maxrss * 1024L;  // kilobytes on Linux
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vantoril-rss-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string pic = (dir / "picture.bmp").string();
  const std::string out = (dir / "result.bmp").string();
  {
    // The block ends w's lifetime before any child opens the picture.
    bmp_t w(pic, bmp_t::out_e, 24);
    w.sizes(rssRows, rssClms);
    for (std::uint32_t i = 0; i < rssRows; ++i) {
      rowLock_t row(w, i);
      for (std::uint32_t b = 0; b < 3 * rssClms; ++b)
        row.data()[b] = static_cast<std::uint8_t>(i * 13 + b);
    }
  }
  // Row padding counts too: 2730 pixels take 8190 bytes, padded to 8192, so 8000 rows make
  // 65536000 bytes, or 62.5 MiB.
  const double pixelBytes = static_cast<double>(rssRows * rowLength(rssClms, 24));

  const long floor = peakRss({"--version"});
  const long alone = peakRss({pic});
  const long withOut = peakRss({"-o", out, pic});
  // Removal comes before the failure check so that both paths clean up, and the error code keeps a
  // failed removal from throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (floor < 0 || alone < 0 || withOut < 0) {
    std::fprintf(stderr, "balance_rss: running %s failed\n", VANTORIL_BALANCE_TOOL);
    return 2;
  }

  const auto mib = [](double b) { return b / (1024.0 * 1024.0); };
  std::printf("picture %u x %u at 24 bits: %.1f MiB of pixel bytes\n", rssClms, rssRows,
              mib(pixelBytes));
  std::printf("%-24s %8.1f MiB\n", "--version (the floor)", mib(static_cast<double>(floor)));
  bool ok = true;
  const auto line = [&](const char* what, long rss, double target) {
    const double ratio = static_cast<double>(rss) / pixelBytes;
    std::printf("%-24s %8.1f MiB  %.3f x pixel bytes (target under %.1f)%s\n", what,
                mib(static_cast<double>(rss)), ratio, target, ratio < target ? "" : "  MISSED");
    // A miss sticks, whatever later lines give. At 62.5 MiB of pixels, a target of 1.2 means
    // staying under 75 MiB, the tool's own floor included.
    ok = ok && ratio < target;
  };
  line("measure", alone, 1.2);
  line("measure -o", withOut, 2.2);
  return ok ? 0 : 1;
}
