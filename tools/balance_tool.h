// vantoril-balance: the balance measurement on the command line, for one picture or many.
// The program is a thin main over this, so tests drive it directly.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "balance/balance.h"

namespace balancetool {

inline constexpr const char* programName = "vantoril-balance";
// Pictures from this many on get a progress line when stderr is a terminal.
inline constexpr std::size_t progressMinPictures = 10;

// One picture's outcome, as the formats print it.
struct record_t {
  std::string file;
  balance_t m;
  std::string writeError;  // -o: why the result picture could not be written
  // No record: found in a folder searched and not a picture, or left once the report is lost.
  bool skipped = false;
  // --report: the thumbnail's size, or why none was made
  std::uint32_t thumbWidth = 0, thumbHeight = 0;
  std::string thumbProblem;     // made from a picture that could not be read: a line in the page
  std::string thumbWriteError;  // made, but not written: the report cannot be written whole
};

std::string csvHeader();
std::string csvLine(const record_t& r);
std::string jsonLine(const record_t& r);

// Runs the tool on its arguments (without the program's name); returns the exit status:
// 0 every picture measured or undefined, 1 any unreadable, 3 any record, result picture or
// report file not written, 2 bad usage (2 before 3 before 1). `terminal`: stderr is a terminal, so
// progress may be shown; `outTerminal`: stdout is one too (its records then take the progress
// line's place). `inFd`: where "--files-from -" reads its names.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal,
        bool outTerminal = false, int inFd = 0);

}  // namespace balancetool
