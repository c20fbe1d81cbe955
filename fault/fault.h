// The one vocabulary of faults: every kind of failure a picture's road can end in, from the
// decoders through the raster library and the measurement to the window, the records and the
// report, each kind with its stable code. Stands on the standard library alone, so every
// other room may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Why a picture cannot be read, measured or written. The rows are in kinds.def.
enum class fault_t : std::uint8_t {
#define FAULT_KIND(name, code) name,
#include "fault/kinds.def"
#undef FAULT_KIND
};

// How many kinds there are: fault_t values run from 0 to one below this.
inline constexpr std::size_t faultKinds = 0
#define FAULT_KIND(name, code) +1
#include "fault/kinds.def"
#undef FAULT_KIND
    ;

// Stable lower-case code of a kind for machine-readable output ("truncated", "too_large"...).
const char* faultCode(fault_t f);

// A fault as found: its kind, the errno where a system call failed, and the words shown to a
// user, made where the fault was found.
struct problem_t {
  fault_t fault = fault_t::none_e;
  int err = 0;
  std::string text;
  explicit operator bool() const { return fault != fault_t::none_e; }
};

// Words for the faults of a file itself, the same whichever room finds them.
// A system call that failed: cannotOpen_e, readFailed_e, writeFailed_e or notSynced_e, with
// errno's words.
std::string systemText(fault_t f, int err);
// The problem of a system call that failed, in those words.
problem_t systemProblem(fault_t f, int err);
// A directory, or a device, FIFO or socket, where a file was expected (notRegular_e).
std::string notRegularText(bool directory);
// A file that ends within its pixel data (truncated_e), holding rowsInFile of its rows.
std::string incompleteText(std::uint64_t rowsInFile, std::uint64_t rows);
