#include "engine/budget.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "decode/decode.h"
#include "platform/cpus.h"

namespace balancetool {

namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
// Address space a thread takes beyond its stack: its malloc arena may reserve this much.
constexpr std::uint64_t arenaBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t defaultStack = std::uint64_t{8} << 20;
// Address space under a limit for each worker beyond the first.
constexpr std::uint64_t addressPerWorker = std::uint64_t{64} << 20;
// Blocks from this size on get a mapping of their own.
constexpr int mapFrom = 1 << 20;

bool arenasBounded = false;

// A "Name:   123 kB" line of /proc/self/status, in bytes; 0 when absent.
std::uint64_t statusBytes(const char* name) {
  std::ifstream f("/proc/self/status");
  const std::string key = std::string(name) + ":";
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream in(line.substr(key.size()));
    std::uint64_t kb = 0;
    in >> kb;
    return kb * 1024;
  }
  return 0;
}

// The first number in a file ("max" and missing files are no limit).
std::uint64_t fileNumber(const std::string& path) {
  std::ifstream f(path);
  std::string word;
  if (!(f >> word) || word.empty() || !std::isdigit(static_cast<unsigned char>(word[0])))
    return unlimited;
  try {
    return std::stoull(word);
  } catch (...) {
    return unlimited;
  }
}

std::uint64_t less(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// The value of a "name 123" line of a memory.stat file; 0 when absent.
std::uint64_t statNumber(const std::string& path, const std::string& name) {
  std::ifstream f(path);
  for (std::string key; f >> key;) {
    std::uint64_t v = 0;
    if (!(f >> v)) return 0;
    if (key == name) return v;
  }
  return 0;
}

// Memory the cgroups this process is in leave it: the tightest limit less the group's use,
// over v2's memory.max and v1's memory.limit_in_bytes, up the tree. Pages cached from files
// count as free: they are given back as memory is needed.
std::uint64_t cgroupRoom() {
  std::ifstream f("/proc/self/cgroup");
  std::uint64_t room = unlimited;
  for (std::string line; std::getline(f, line);) {
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string group = line.substr(b + 1);
    std::string root, limitFile, usageFile, statPrefix;
    if (controllers.empty()) {
      root = "/sys/fs/cgroup";
      limitFile = "memory.max";
      usageFile = "memory.current";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      root = "/sys/fs/cgroup/memory";
      limitFile = "memory.limit_in_bytes";
      usageFile = "memory.usage_in_bytes";
      statPrefix = "total_";
    } else {
      continue;
    }
    for (;;) {
      const std::string dir = root + (group == "/" ? "" : group) + "/";
      const std::uint64_t limit = fileNumber(dir + limitFile);
      if (limit != unlimited) {
        const std::uint64_t used = fileNumber(dir + usageFile);
        const std::uint64_t cached = statNumber(dir + "memory.stat", statPrefix + "active_file") +
                                     statNumber(dir + "memory.stat", statPrefix + "inactive_file");
        room = std::min(room, less(limit, less(used == unlimited ? 0 : used, cached)));
      }
      if (group.empty() || group == "/") break;
      const std::size_t slash = group.find_last_of('/');
      group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
    }
  }
  return room;
}

// Address space that the limit leaves once `threads` more threads have started; unlimited
// without a limit.
std::uint64_t addressRoom(unsigned threads) {
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return unlimited;
  std::uint64_t stackBytes = platform::threadStack();
  rlimit stack{};
  if (stackBytes == 0)
    stackBytes = ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
                     ? stack.rlim_cur
                     : defaultStack;
  const std::uint64_t perThread = stackBytes + (arenasBounded ? 0 : arenaBytes);
  const std::uint64_t reserved = statusBytes("VmSize") + std::uint64_t{threads} * perThread;
  return less(as.rlim_cur, reserved);
}

std::uint64_t physicalBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : unlimited;
}

std::string megabytes(std::uint64_t bytes) {
  const std::uint64_t mib = std::uint64_t{1} << 20;
  return std::to_string(bytes / mib + (bytes % mib != 0)) + " MB";
}

}  // namespace

void boundThreadCosts() {
  platform::setThreadStack(workerStack);
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    arenasBounded = ::mallopt(M_ARENA_MAX, 1) == 1;
    ::mallopt(M_MMAP_THRESHOLD, mapFrom);
  }
}

std::optional<std::string> tunablesWithoutStackCache(const char* tunables) {
  constexpr const char* off = "glibc.pthread.stack_cache_size=0";
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::string now = tunables ? tunables : "";
  if (now.find("glibc.pthread.stack_cache_size") != std::string::npos) return std::nullopt;
  return now.empty() ? std::string(off) : now + ":" + off;
}

unsigned workersRoom() {
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(std::min<std::uint64_t>(1 + as.rlim_cur / addressPerWorker,
                                                       std::numeric_limits<unsigned>::max()));
}

std::uint64_t memoryRoom(unsigned threads) {
  const std::uint64_t room = less(physicalBytes(), statusBytes("VmRSS"));
  return std::min({room, cgroupRoom(), addressRoom(threads)});
}

std::uint64_t defaultMemoryBudget(unsigned threads) {
  const std::uint64_t budget = less(physicalBytes() / 2, statusBytes("VmRSS"));
  return std::min({budget, cgroupRoom(), addressRoom(threads)});
}

std::string tooLargeText(std::uint64_t need, std::uint64_t room) {
  return "the picture is too large for this machine's memory: measuring it needs " +
         megabytes(need) + ", and the process may use " + megabytes(room);
}

std::uint64_t streamingNeed(const decode::header_t& h, bool withResult, bool inPieces) {
  // Blocks of rows read or written at once (a few MiB each), and rows converted on the way;
  // a decoding library keeps a band of rows of its own (a JPEG's row of blocks, upsampled).
  constexpr std::uint64_t blocks = leastNeed;
  if (inPieces && !withResult && h.pieceBytes) return blocks + *h.pieceBytes;
  const std::uint64_t row = decode::widestRowBytes(h);
  return h.workBytes + blocks + h.bandRows * row + (withResult ? blocks + 2 * row : 0);
}

std::optional<std::uint64_t> parseSize(const std::string& text) {
  std::size_t k = 0;
  std::uint64_t v = 0;
  while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) {
    const auto d = static_cast<std::uint64_t>(text[k] - '0');
    if (v > (unlimited - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++k;
  }
  if (k == 0) return std::nullopt;
  std::string unit = text.substr(k);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::pair<const char*, unsigned> units[] = {{"", 0},     {"K", 10},   {"KIB", 10},
                                                           {"M", 20},   {"MIB", 20}, {"G", 30},
                                                           {"GIB", 30}, {"T", 40},   {"TIB", 40}};
  for (const auto& [name, shift] : units) {
    if (unit != name) continue;
    if (shift && v > (unlimited >> shift)) return std::nullopt;
    return v << shift;
  }
  return std::nullopt;
}

}  // namespace balancetool
