// vantoril-balance: the balance measurement on the command line, for one picture or many.
// The program is a thin main over this, so tests drive it directly.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/scheduler.h"
#include "engine/status.h"

namespace balancetool {

// Pictures from this many on get a progress line when stderr is a terminal.
inline constexpr std::size_t progressMinPictures = 10;

// Runs the tool on its arguments (without the program's name); returns the exit status:
// 0 every picture measured or undefined, 1 any unreadable, 3 any record, result picture or
// report file not written, 2 bad usage (2 before 3 before 1). `terminal`: stderr is a terminal, so
// progress may be shown; `outTerminal`: stdout is one too (its records then take the progress
// line's place). `inFd`: where "--files-from -" reads its names.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal,
        bool outTerminal = false, int inFd = 0);

}  // namespace balancetool
