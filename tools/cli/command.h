// The command line read: options parsed, --help or --version shown, then the list of pictures
// made from what was given (lists read, folders searched).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace balancetool {

// Bad usage: the message, then the hint, as Unix tools word them. Returns the exit status, 2.
int usageError(std::ostream& err, const std::string& message);

// Reads the command line into o; `inFd`: where "--files-from -" reads its names. Returns an
// exit status when the run ends here.
std::optional<int> readCommandLine(const std::vector<std::string>& args, options_t& o,
                                   std::ostream& out, std::ostream& err, int inFd);

}  // namespace balancetool
