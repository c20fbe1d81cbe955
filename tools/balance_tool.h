// vantoril-balance: the balance measurement on the command line, for one picture or many.
// The program is a thin main over this, so tests drive it directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "balance/balance.h"
#include "balance/fieldmeasures.h"
#include "decode/decode.h"
#include "filelist.h"

namespace balancetool {

inline constexpr const char* programName = "vantoril-balance";
// Exit statuses past bad usage (2): a record, result picture or report file not written, a
// picture not read or measured.
inline constexpr int notWrittenStatus = 3, notReadStatus = 1;
// Pictures from this many on get a progress line when stderr is a terminal.
inline constexpr std::size_t progressMinPictures = 10;

// One picture's outcome, as the formats print it.
struct record_t {
  std::string file;
  balance_t m;
  fieldMeasures_t field;  // --measures: those asked for
  // -o: why the result picture could not be written (notSynced_e: written, its folder unsynced)
  problem_t writeError;
  // No record: found in a folder searched and not a picture, or left once the report is lost.
  bool skipped = false;
  // --report: the thumbnail's size, or why none was made
  std::uint32_t thumbWidth = 0, thumbHeight = 0;
  std::string thumbProblem;     // made from a picture that could not be read: a line in the page
  std::string thumbWriteError;  // made, but not written: the report cannot be written whole
};

// With the columns of the measures asked for after our own.
std::string csvHeader(measureSet_t measures = {});
std::string csvLine(const record_t& r);
// A CSV field: quoted where it holds a comma, a quote or a line end.
std::string csvField(const std::string& s);
std::string jsonLine(const record_t& r);

// One key of a --json record and its value: null, text (bytes as given), a figure or a whole
// number. jsonLine writes these; other front ends take the same keys and values from here.
struct field_t {
  const char* key;
  std::variant<std::nullptr_t, std::string, double, std::int64_t> value;
};
std::vector<field_t> recordFields(const record_t& r);

class reportWriter_t;

// What is done with each picture of a batch: the result picture's path (empty: none), the
// field's measures asked for, the rectangle measured (none: the whole picture) and what
// reading a picture may cost.
struct job_t {
  std::string output;
  measureSet_t measures;
  std::optional<cropAsked_t> crop;
  decode::limits_t limits;
};

// Reads, measures and (with an output path) writes one picture, its rows streamed from its
// decoder (opened already, or null to open it here, `why` saying why it failed to open).
// Nothing escapes: memory that runs out is the picture's "out of memory". Once *stop is
// true the rows stop at the next block (the record is then not a measurement).
record_t measureFile(const listEntry_t& entry, std::unique_ptr<decode::decoder_t> decoder,
                     decode::problem_t why, const job_t& job, unsigned threads,
                     const std::string& thumbPath = {},
                     const std::atomic<bool>* stop = nullptr) noexcept;

// How a batch of pictures is spread over the cores: pictures measured at once, threads for
// each, and the memory they may hold together.
struct schedule_t {
  unsigned workers = 1;
  unsigned threadsEach = 1;
  std::uint64_t budget = 0;
  // All the process may use: a picture needing more is refused.
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
};
// `cores` threads for `pictures` pictures; the budget is `memory` or by default what
// defaultMemoryBudget() finds.
schedule_t scheduleFor(std::size_t pictures, unsigned cores, std::optional<std::uint64_t> memory);

// Measures the pictures as s says, each worker holding one picture at a time, and hands the
// records to `emit` (which must not throw) in list order. A picture starts only once its
// memory need fits into what the pictures being measured leave of the budget; one larger
// than the budget is measured alone. With a report, each picture's thumbnail goes where it
// says. Once *stop is true, no picture starts and those being measured stop at their next
// block (their records may still come, unmeasured).
void measureAll(const std::vector<listEntry_t>& pictures, const job_t& job, const schedule_t& s,
                const reportWriter_t* report, const std::function<void(record_t&&)>& emit,
                const std::atomic<bool>* stop = nullptr);

// Runs the tool on its arguments (without the program's name); returns the exit status:
// 0 every picture measured or undefined, 1 any unreadable, 3 any record, result picture or
// report file not written, 2 bad usage (2 before 3 before 1). `terminal`: stderr is a terminal, so
// progress may be shown; `outTerminal`: stdout is one too (its records then take the progress
// line's place). `inFd`: where "--files-from -" reads its names.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal,
        bool outTerminal = false, int inFd = 0);

}  // namespace balancetool
