// --resume FILE: the --csv records of an earlier run of the same list, appended to as each
// picture completes, so that a killed run goes on where it stopped.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace balancetool {

// The records of CSV text as we write it: each record's fields, unquoted. `complete` is how
// many bytes hold whole records (each ended by a newline outside quotes); what follows is a
// record cut short.
struct csvRecords_t {
  std::vector<std::vector<std::string>> records;
  std::size_t complete = 0;
};
csvRecords_t splitCsv(const std::string& text);

class resumeFile_t {
 public:
  resumeFile_t() = default;
  resumeFile_t(const resumeFile_t&) = delete;
  resumeFile_t& operator=(const resumeFile_t&) = delete;
  ~resumeFile_t();

  // Opens (or makes) `path` for records under `header`, reads the records already there and
  // drops a cut last one. Returns why it cannot be resumed; refused() then says whether that
  // is the file's content or use (bad usage) rather than a failure to read or write.
  std::string open(const std::string& path, const std::string& header);
  bool refused() const { return refused_; }

  // True when a record for `name` is already in the file (each record answers once, so a
  // name listed twice is measured twice); `error` says whether that record is an error.
  bool take(const std::string& name, bool& error);

  // Appends one whole record line (newline included) in one write. After a failure nothing
  // more is appended, and the file ends with its last whole record.
  std::string append(const std::string& line);
  // Syncs the file; the first failure of any append or of the sync.
  std::string finish();

 private:
  int fd_ = -1;
  bool refused_ = false;
  std::size_t end_ = 0;  // where the last whole record ends
  std::string path_;     // as messages name it
  std::string failed_;
  std::unordered_map<std::string, std::vector<bool>> done_;  // name: its records' error flags
};

}  // namespace balancetool
