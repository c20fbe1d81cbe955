// The decoding helper as shipped, plus what a library may do to a process on a file: built for
// the tests only, never installed. A file holding "VANTORIL-TEST-<what>-<when>" (when: OPEN
// before its header is read, ROWS before its rows) makes it
//   ABORT  end by SIGABRT, as a failed assertion does;
//   ILL    end by SIGILL, as a failed check does;
//   HOG    take memory until it is refused, then end by SIGILL (a check on the allocation);
//   HANG   write its process id to "<file>.pid" and wait for ever.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/helper/serve.h"

namespace {

void marked(decode::source_t& file, bool rows) {
  std::vector<char> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 1 << 20)));
  file.seek(0);
  bytes.resize(file.read(bytes.data(), bytes.size()));
  file.seek(0);
  const std::string text(bytes.begin(), bytes.end());
  const std::string when = rows ? "-ROWS" : "-OPEN";
  const auto has = [&](const char* what) {
    return text.find(std::string("VANTORIL-TEST-") + what + when) != std::string::npos;
  };
  if (has("ABORT")) std::abort();
  if (has("ILL")) std::raise(SIGILL);
  if (has("HOG")) {
    std::vector<void*> taken;
    for (;;) {
      void* p = std::malloc(std::size_t{16} << 20);
      if (!p) std::raise(SIGILL);
      std::memset(p, 1, 4096);
      taken.push_back(p);
    }
  }
  if (has("HANG")) {
    char path[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(file.descriptor());
    if (readlink(link.c_str(), path, sizeof path - 1) > 0) {
      const std::string pid = std::to_string(getpid());
      const int fd = open((std::string(path) + ".pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0 && write(fd, pid.data(), pid.size()) > 0) close(fd);
    }
    for (;;) pause();
  }
}

}  // namespace

int main() {
  return decode::helper::serve(marked);
}
