// Runs a command and prints the most threads it ran at once, sampling /proc/PID/status
// every 200 microseconds, then its exit status:
//   threadpeak COMMAND [ARG]...
// prints "THREADS STATUS".
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int threadsOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  int n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "Threads:", 8) == 0) {
      n = std::atoi(line + 8);
      break;
    }
  std::fclose(f);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARG]...\n", argv[0]);
    return 2;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0) {
    std::perror("threadpeak");
    return 2;
  }
  int most = 0, st = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) break;
    most = std::max(most, threadsOf(pid));
    usleep(200);
  }
  std::printf("%d %d\n", most, WIFEXITED(st) ? WEXITSTATUS(st) : 128);
  return 0;
}
