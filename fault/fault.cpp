/*
 * Turns fault kinds into stable codes and into the words a user reads. The code table and the enum
 * in fault.h are both built from kinds.def, so a kind's number is its index here.
 */
#include "fault/fault.h"

#include <cstring>
#include <iterator>

namespace {

constexpr const char* codes[] = {
#define FAULT_KIND(name, code) code,
#include "fault/kinds.def"
#undef FAULT_KIND
};

}  // namespace

const char* faultCode(fault_t f) {
  const auto i = static_cast<std::size_t>(f);
  return i < std::size(codes) ? codes[i] : "unknown";
}

std::string systemText(fault_t f, int err) {
  // Every kind but the three tested gets the reading words.
  const char* what = f == fault_t::cannotOpen_e    ? "the file cannot be opened"
                     : f == fault_t::writeFailed_e ? "writing the file failed"
                     : f == fault_t::notSynced_e   ? "written, but its folder could not be synced"
                                                   : "reading the file failed";
  return std::string(what) + ": " + std::strerror(err);
}

problem_t systemProblem(fault_t f, int err) {
  return {f, err, systemText(f, err)};
}

std::string notRegularText(bool directory) {
  return directory ? "it is a directory, not a file"
                   : "it is not a regular file (a device, FIFO or socket)";
}

std::string incompleteText(std::uint64_t rowsInFile, std::uint64_t rows) {
  // Needs rowsInFile <= rows, as the subtraction is unsigned: 7 of 10 gives "lacks 3 of its 10
  // rows".
  return "the file is incomplete: it lacks " + std::to_string(rows - rowsInFile) + " of its " +
         std::to_string(rows) + " rows";
}
