// The tool run within the test's own process, as the tool tests call it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "balance_tool.h"

namespace toolcall {

struct result_t {
  int status;
  std::string out, err;
};

// The tool's exit status and what it wrote; `terminal`: stderr taken as a terminal.
inline result_t tool(const std::vector<std::string>& args, bool terminal = false) {
  std::ostringstream out, err;
  const int status = balancetool::run(args, out, err, terminal);
  return {status, out.str(), err.str()};
}

// The same, "--files-from -" reading its names from the descriptor inFd.
inline result_t toolReading(const std::vector<std::string>& args, int inFd) {
  std::ostringstream out, err;
  const int status = balancetool::run(args, out, err, false, false, inFd);
  return {status, out.str(), err.str()};
}

}  // namespace toolcall
