// Runs the built vantoril-balance in a child process, optionally under another command
// (strace's fault injection), with its output in files.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

// The tool built with the address sanitizer: it needs more address space, and writes of
// its own that an injected write fault would hit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool underAsan = true;
#else
constexpr bool underAsan = false;
#endif
#else
constexpr bool underAsan = false;
#endif

struct run_t {
  int status;  // exit status, or 128 + signal
  std::string out, err;
  long peakKb;
};

// How the tool runs: limits of its own, another command it runs under, where stdout goes.
struct how_t {
  rlim_t fileLimit = 0;            // the largest file it may write (a full disk), 0 for none
  rlim_t addressLimit = 0;         // its address space in bytes, 0 for none
  std::vector<std::string> under;  // a command and its arguments; the tool's path follows
  std::string stdoutPath;          // empty: a file of dir, read back into run_t::out
  std::string cpus;                // CPU numbers for sched_setaffinity ("01"), empty for all
  uid_t user = 0;                  // root only: the user (and group) to run as, 0 to stay
  std::vector<std::pair<std::string, std::string>> env;  // set in the tool's environment
  std::string tool;       // the tool to run, if not the one built (a copy)
  unsigned seconds = 20;  // beyond this the run is taken for a hang (SIGALRM)

  how_t& files(rlim_t bytes) {
    fileLimit = bytes;
    return *this;
  }
  how_t& within(unsigned s) {
    seconds = s;
    return *this;
  }
  how_t& addressSpace(rlim_t bytes) {
    addressLimit = bytes;
    return *this;
  }
  how_t& runUnder(std::vector<std::string> command) {
    under = std::move(command);
    return *this;
  }
  how_t& stdoutTo(std::string path) {
    stdoutPath = std::move(path);
    return *this;
  }
  how_t& onCpus(std::string set) {
    cpus = std::move(set);
    return *this;
  }
  how_t& asUser(uid_t id) {
    user = id;
    return *this;
  }
  how_t& withEnv(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Runs the tool with stdout and stderr in files of dir; killed after 20 s.
inline run_t runTool(const scratch::dir_t& dir, const std::vector<std::string>& args,
                     const how_t& how = {}) {
  const std::string outPath = how.stdoutPath.empty() ? dir / ".stdout" : how.stdoutPath;
  const std::string errPath = dir / ".stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    const auto limit = [](int resource, rlim_t bytes) {
      rlimit r{};
      getrlimit(resource, &r);
      r.rlim_cur = bytes;
      setrlimit(resource, &r);
    };
    if (how.fileLimit) {
      std::signal(SIGXFSZ, SIG_IGN);
      limit(RLIMIT_FSIZE, how.fileLimit);
    }
    if (how.addressLimit) limit(RLIMIT_AS, how.addressLimit);
    if (!how.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (char c : how.cpus) CPU_SET(static_cast<unsigned>(c - '0'), &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(125);
    }
    if (how.user != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(how.user) != 0 || setuid(how.user) != 0))
      _exit(124);
    for (const auto& [name, value] : how.env) setenv(name.c_str(), value.c_str(), 1);
    if (!how.under.empty()) {
      // The leak checker cannot run under a tracer (and starts a thread of its own).
      const char* asan = getenv("ASAN_OPTIONS");
      const std::string options =
          std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    std::vector<char*> argv;
    for (const std::string& a : how.under) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(how.tool.empty() ? VANTORIL_BALANCE_TOOL : how.tool.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    alarm(how.seconds);  // kept across exec: a hang ends as SIGALRM
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return {-1, {}, {}, 0};
  const auto text = [](const std::string& p) {
    const fixtures::bytes_t b = scratch::read(p);
    return std::string(b.begin(), b.end());
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          how.stdoutPath.empty() ? text(outPath) : std::string(), text(errPath), ru.ru_maxrss};
}

// Whether user (and group) uid may run the program at path: a build folder in a home folder
// of mode 700 cannot be reached by anyone else.
inline bool userMayRun(uid_t uid, const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0)
    _exit(setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 &&
                  access(path.c_str(), X_OK) == 0
              ? 0
              : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Where a system program is, or empty (the tool runs under it by path, not through PATH).
inline std::string systemProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return {};
}

// A command that runs what follows it in a mount namespace of its own, where a tmpfs may be
// mounted: as root, or as a user in a user namespace of its own. Empty where neither works.
inline std::vector<std::string> mountNamespace() {
  const std::string unshare = systemProgram("unshare");
  if (unshare.empty()) return {};
  std::vector<std::string> v = {unshare, "-m"};
  if (geteuid() != 0) v.insert(v.begin() + 1, "-r");
  std::string probe;
  for (const std::string& a : v) probe += a + " ";
  if (std::system((probe + "true >/dev/null 2>&1").c_str()) != 0) return {};
  return v;
}

// Where strace is, or empty: the cases that inject faults with it skip without it.
inline std::string stracePath() {
  return systemProgram("strace");
}

#ifdef VANTORIL_FAULT_SHIM
// The tool with one kind of call failing (errno 0: killed) on paths holding `path`.
inline how_t injected(const char* call, const std::string& path, int err) {
  how_t how;
  const char* asan = std::getenv("ASAN_OPTIONS");
  how.withEnv("LD_PRELOAD", VANTORIL_FAULT_SHIM)
      .withEnv("VANTORIL_FAULT_CALL", call)
      .withEnv("VANTORIL_FAULT_PATH", path)
      .withEnv("VANTORIL_FAULT_ERRNO", std::to_string(err))
      // The sanitizer's runtime would come after the preloaded library.
      .withEnv("ASAN_OPTIONS",
               std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0");
  return how;
}
#endif
