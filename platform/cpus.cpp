/*
 * Works out a thread count from the affinity mask and the cgroup quotas, and reads or sets the
 * default stack of new threads. quotaCpus walks from each listed group up to its root, asking
 * quotaPair at every level, and availableCpus takes the smaller of that and availableMask. A quota
 * that cannot be read counts as none. The stack default belongs to the whole process, so it must
 * be set before the threads it is meant for start.
 */
#include "cpus.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {

namespace {

// The two numbers a quota file starts with ("max" or -1 for the first: none).
bool quotaPair(const std::string& quotaFile, const std::string& periodFile, std::uint64_t& quota,
               std::uint64_t& period) {
  std::ifstream q(quotaFile);
  std::string a, b;
  if (!(q >> a)) return false;
  // An empty periodFile means that both numbers stand in quotaFile.
  if (periodFile.empty()) {
    if (!(q >> b)) return false;
  } else {
    std::ifstream p(periodFile);
    if (!(p >> b)) return false;
  }
  const auto number = [](const std::string& w, std::uint64_t& v) {
    // Digits alone pass, which turns away "max" and "-1". At most 18 of them keeps stoull in range
    // and the rounding sum in quotaCpus from wrapping.
    if (w.empty() || w.size() > 18 || w.find_first_not_of("0123456789") != std::string::npos)
      return false;
    v = std::stoull(w);
    return true;
  };
  // A zero period must not pass: quotaCpus divides by it.
  return number(a, quota) && number(b, period) && quota > 0 && period > 0;
}

unsigned availableMask() noexcept {
  // The mask grows with the machine: try larger sets until the kernel's fits.
  for (int n = 1024; n <= 1 << 20; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(n));
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(n));
    CPU_ZERO_S(bytes, set);
    // The kernel refuses a set smaller than its own mask, and the next turn doubles it.
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
    CPU_FREE(set);
  }
  // Reached when no set was accepted or memory ran out: the CPUs online, whatever the mask says.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace

unsigned quotaCpus(const std::string& selfCgroup, const std::string& root) {
  std::ifstream f(selfCgroup);
  std::uint64_t least = 0;
  for (std::string line; std::getline(f, line);) {
    // A line reads id:controllers:path. Without a first colon a + 1 wraps to 0, which is harmless
    // as the next test skips the line.
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const bool v2 = controllers.empty();
    // The added commas match whole names: "cpu,cpuacct" passes, "cpuset" does not.
    if (!v2 && ("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
    // v1 mounts the controller under its list of names, often linked as cpu too.
    std::string base = root;
    if (!v2) {
      base = root + "/" + controllers;
      std::error_code ec;
      if (!std::filesystem::is_directory(base, ec)) base = root + "/cpu";
    }
    std::string group = line.substr(b + 1);
    // A parent's quota binds its children too: "/a/b" is tried, then "/a", then "/".
    for (;;) {
      const std::string dir = base + (group == "/" ? "" : group) + "/";
      std::uint64_t quota = 0, period = 0;
      const bool set =
          v2 ? quotaPair(dir + "cpu.max", "", quota, period)
             : quotaPair(dir + "cpu.cfs_quota_us", dir + "cpu.cfs_period_us", quota, period);
      if (set) {
        // Rounded up: 150000 over 100000 gives 2, and 10000 over 100000 gives 1.
        const std::uint64_t n = std::max<std::uint64_t>(1, (quota + period - 1) / period);
        if (least == 0 || n < least) least = n;
      }
      if (group.empty() || group == "/") break;
      const std::size_t slash = group.find_last_of('/');
      group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
    }
  }
  // Still 0 when no quota was found; the cap keeps the narrowing exact.
  return static_cast<unsigned>(std::min<std::uint64_t>(least, 1u << 20));
}

unsigned availableCpus() noexcept {
  const unsigned mask = availableMask();
  unsigned quota = 0;
  try {
    // Strings and paths here can throw, which would end the process in a noexcept function; quota
    // then stays 0.
    quota = quotaCpus("/proc/self/cgroup", "/sys/fs/cgroup");
  } catch (...) {
  }
  return quota > 0 && quota < mask ? quota : mask;
}

bool setThreadStack(std::size_t bytes) noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return false;
  // Starting from the current defaults keeps the other attributes as they were. A size the library
  // refuses leaves the default unchanged.
  const bool set =
      pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

std::size_t threadStack() noexcept {
  pthread_attr_t attr;
  std::size_t bytes = 0;
  if (pthread_getattr_default_np(&attr) != 0) return 0;
  if (pthread_attr_getstacksize(&attr, &bytes) != 0) bytes = 0;
  pthread_attr_destroy(&attr);
  return bytes;
}

}  // namespace platform
