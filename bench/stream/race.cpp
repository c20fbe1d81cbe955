// Runs shell commands in turn, round after round, and prints for each its median wall time,
// its peak resident memory and its median CPU time (user and system, the process and all it
// waited for):
//   race ROUNDS NAME COMMAND [NAME COMMAND]...
// prints "NAME MEDIAN_MS PEAK_KB STATUS CPU_MS" a line. Each command runs through /bin/sh -c, the
// floors as well, so that the shell's start costs both the same.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: %s ROUNDS NAME COMMAND [NAME COMMAND]...\n", argv[0]);
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  const std::size_t n = static_cast<std::size_t>(argc - 2) / 2;
  std::vector<std::vector<double>> times(n), cpu(n);
  std::vector<long> peak(n, 0);
  std::vector<int> status(n, 0);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const auto t0 = std::chrono::steady_clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/sh", "sh", "-c", argv[3 + 2 * c], static_cast<char*>(nullptr));
        _exit(127);
      }
      int st = 0;
      rusage ru{};
      if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) {
        std::perror("race");
        return 2;
      }
      const auto t1 = std::chrono::steady_clock::now();
      times[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      const auto ms = [](const timeval& tv) {
        return 1e3 * double(tv.tv_sec) + 1e-3 * double(tv.tv_usec);
      };
      cpu[c].push_back(ms(ru.ru_utime) + ms(ru.ru_stime));
      peak[c] = std::max(peak[c], ru.ru_maxrss);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status[c] = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<double>& t = times[c];
    std::vector<double>& u = cpu[c];
    std::sort(t.begin(), t.end());
    std::sort(u.begin(), u.end());
    std::printf("%s %.2f %ld %d %.2f\n", argv[2 + 2 * c], t[t.size() / 2], peak[c], status[c],
                u[u.size() / 2]);
  }
  return 0;
}
