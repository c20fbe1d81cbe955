// A 40000 x 40000 RGB JPEG 2000 in tiles of 1024 x 1024, written tile by tile with libopenjp2
// (opj_write_tile: a whole-picture encoder would hold some 19 GB), then measured through the
// decoding layer into a summing sink in a process of its own, whose peak resident memory is
// checked against its target:
//   build/default/bench/decode/jp2_bench [SIDE]
// The picture is written to the temporary folder (or VANTORIL_BENCH_DIR) and removed after.
//   jp2_bench --write FILE [SIDE]   writes the picture and stops
//   jp2_bench --decode FILE         decodes FILE once through the layer, prints the sum, the
//                                   time and the peak resident memory
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/support/sum_sink.h"
#include "bench/support/write_jp2.h"
#include "decode/decode.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t defaultSide = 40000;
constexpr std::uint32_t tileSide = 1024;
constexpr double targetMb = 300;

// Smooth colours with a little noise, coded lossily at 1:40.
bool writePicture(const std::string& path, std::uint32_t side) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jp2write::sink_t sink;
  sink.file = f;
  jp2write::layout_t l;
  l.w = l.h = side;
  l.comps = 3;
  l.jp2 = true;
  l.tileW = l.tileH = tileSide;
  l.rate = 40;
  l.resolutions = 5;
  const bool ok = jp2write::write(
      l,
      [](unsigned c, std::uint32_t x, std::uint32_t y) {
        const std::uint32_t noise = ((x * 7919u) ^ (y * 104729u)) >> 5 & 7;
        return static_cast<int>((c == 0   ? x / 160
                                 : c == 1 ? y / 160
                                          : (x + y) / 320) +
                                noise) &
               0xFF;
      },
      sink);
  return std::fclose(f) == 0 && ok;
}

int decodeOnce(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  decode::problem_t why;
  auto dec = decode::open(path, why, decode::limits_t{});
  if (!dec) {
    std::fprintf(stderr, "jp2_bench: %s\n", why.text.c_str());
    return 1;
  }
  benchsupport::sumSink_t sink;
  if (!dec->rows(sink)) {
    std::fprintf(stderr, "jp2_bench: %s\n", dec->problem().text.c_str());
    return 1;
  }
  const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("  %u x %u, sum %llu, work memory declared %.1f MB\n", dec->header().width,
              dec->header().height, static_cast<unsigned long long>(sink.Sum),
              static_cast<double>(dec->header().workBytes) / 1e6);
  std::printf("  decoded in %.1f s, peak resident %.1f MB (target at most %.0f MB)\n", s.count(),
              static_cast<double>(ru.ru_maxrss) / 1024.0, targetMb);
  return static_cast<double>(ru.ru_maxrss) / 1024.0 <= targetMb ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0)
    return writePicture(argv[2],
                        argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : defaultSide)
               ? 0
               : 1;
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) return decodeOnce(argv[2]);
  const std::uint32_t side =
      argc == 2 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : defaultSide;
  const char* d = std::getenv("VANTORIL_BENCH_DIR");
  const fs::path dir = (d && *d ? fs::path(d) : fs::temp_directory_path()) / "vantoril-jp2-bench";
  fs::create_directories(dir);
  const std::string path = (dir / "master.jp2").string();
  const auto t0 = std::chrono::steady_clock::now();
  if (!writePicture(path, side)) {
    std::fprintf(stderr, "jp2_bench: cannot write %s\n", path.c_str());
    return 1;
  }
  const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
  std::printf("JPEG 2000 %s (%ju bytes, written in %.1f s)\n", path.c_str(),
              static_cast<std::uintmax_t>(fs::file_size(path)), s.count());
  std::fflush(stdout);
  // The decoding in a fresh process, so that its peak is its own.
  int status = 1;
  const pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", argv[0], "--decode", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
    status = WEXITSTATUS(status);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
