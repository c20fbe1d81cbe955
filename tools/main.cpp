// vantoril-balance: see balance_tool.h.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "balance_tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return balancetool::run(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1,
                          ::isatty(STDOUT_FILENO) == 1);
}
