// Runs the built vantoril-balance in a child process, optionally under another command
// (strace's fault injection), with its output in files.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

struct run_t {
  int status;  // exit status, or 128 + signal
  std::string out, err;
  long peakKb;
};

// Runs the tool with stdout and stderr in files of dir; killed after 20 s. fileLimit: the
// largest file it may write (a full disk, kept above what it prints), 0 for none. under: a
// command and its arguments to run the tool under (the tool's path follows them).
inline run_t runTool(const scratch::dir_t& dir, const std::vector<std::string>& args,
                     rlim_t fileLimit = 0, const std::vector<std::string>& under = {}) {
  const std::string outPath = dir / ".stdout", errPath = dir / ".stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    if (fileLimit) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit r{};
      getrlimit(RLIMIT_FSIZE, &r);
      r.rlim_cur = fileLimit;
      setrlimit(RLIMIT_FSIZE, &r);
    }
    std::vector<char*> argv;
    for (const std::string& a : under) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(VANTORIL_BALANCE_TOOL));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    alarm(20);  // kept across exec: a hang ends as SIGALRM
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
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text(outPath),
          text(errPath), ru.ru_maxrss};
}

// Where strace is, or empty: the cases that inject faults with it skip without it.
inline std::string stracePath() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (access(p, X_OK) == 0) return p;
  return {};
}
