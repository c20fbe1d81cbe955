// A run's provenance: one JSON document beside the records, naming the version, the command
// line, the options in force, when the run started and ended, and each picture's name, size,
// modification time, SHA-256 and status, so that a later study can show it measured the
// same files (--verify).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "engine/digest.h"
#include "fault/fault.h"

namespace balancetool {

// One picture of a manifest. No facts: not hashed (it could not be read, or an earlier run
// resumed left no manifest).
struct manifestEntry_t {
  std::string file;  // as the records name it
  std::optional<fileFacts_t> facts;
  std::string status;  // the record's status word
};

// What a run was asked.
struct manifestRun_t {
  std::string version;
  std::vector<std::string> commandLine;  // as given, the program first
  std::vector<std::string> measures;     // the field measures asked for
  std::string crop;                      // as given; empty: the whole picture
  std::optional<std::uint64_t> memory;   // bytes the pictures measured at once may hold
  unsigned threads = 0;
  std::string started, ended;  // UTC, as utcText gives it
  std::string shard;           // "K/N" or empty
};

// "2027-01-04T21:53:00.123456789Z": seconds and nanoseconds since 1970 in UTC.
std::string utcText(std::int64_t seconds, std::uint32_t nanoseconds);
std::string utcNow();

// The document, whole. Names relative to the working folder are written relative to the
// manifest's folder too ("path"), so that the manifest can move with the pictures.
std::string manifestText(const std::string& manifestPath, const manifestRun_t& run,
                         const std::vector<manifestEntry_t>& entries);
// Writes it through the safe replacement; the problem where it could not be written whole.
problem_t writeManifest(const std::string& path, const manifestRun_t& run,
                        const std::vector<manifestEntry_t>& entries);

// A manifest of ours, read: its pictures by their names and the paths they are read at now
// (relative paths taken from the manifest's folder). Empty, with why, where the file cannot
// be read or is not one of ours.
struct manifestRead_t {
  std::vector<manifestEntry_t> entries;
  std::vector<std::string> paths;
};
std::optional<manifestRead_t> readManifest(const std::string& path, std::string& why);

// --verify: reads every picture a manifest lists and prints a line for each that differs or
// is missing; 0 when all are as listed, 1 when one is not, 2 for a file that is not one of
// our manifests. A summary goes to err.
int verifyManifest(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace balancetool
