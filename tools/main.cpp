// vantoril-balance: see balance_tool.h.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "balance_tool.h"
#include "engine/budget.h"

int main(int argc, char** argv) {
  // Under an address-space limit, run again without glibc's cache of finished threads'
  // stacks; where that fails, on as we are.
  if (const auto tunables = balancetool::tunablesWithoutStackCache(std::getenv("GLIBC_TUNABLES"));
      tunables && ::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) == 0)
    ::execv("/proc/self/exe", argv);
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return balancetool::run(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1,
                          ::isatty(STDOUT_FILENO) == 1);
}
