// --resume FILE: the --csv records of an earlier run of the same list, appended to as each
// picture completes, so that a killed run goes on where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/filelist.h"

namespace balancetool {

// The records of CSV text as we write it: each record's fields, unquoted. `complete` is how
// many bytes hold whole records (each ended by a newline outside quotes); what follows is a
// record cut short. `ends` holds where each record ends (past its newline).
struct csvRecords_t {
  std::vector<std::vector<std::string>> records;
  std::vector<std::size_t> ends;
  std::size_t complete = 0;
};
csvRecords_t splitCsv(const std::string& text);

class resumeFile_t {
 public:
  resumeFile_t() = default;
  resumeFile_t(const resumeFile_t&) = delete;
  resumeFile_t& operator=(const resumeFile_t&) = delete;
  ~resumeFile_t();

  // Opens (or makes) `path` for records under one of `headers` (a new file gets the first),
  // reads the records already there and drops a cut last one. Returns why it cannot be
  // resumed; refused() then says whether that is the file's content or use (bad usage) rather
  // than a failure to read or write.
  std::string open(const std::string& path, const std::vector<std::string>& headers);
  bool refused() const { return refused_; }
  // Which of the headers the file has: its records are appended in that header's layout.
  std::size_t layout() const { return layout_; }

  // Matches the records with `list`, in order: each record answers the first entry of its
  // name that has none yet (so a name listed twice is measured twice). A record that answers
  // none (a second record of a picture, one of a picture not listed) is refused. The entries
  // answered are taken out of `list`; `anyError` is set when one of their records is an error.
  std::string match(std::vector<listEntry_t>& list, bool& anyError);

  // Appends the record of the entry at `position` (from 1) in what match() left of the list:
  // one whole line, its newline added, in one write. After a failure nothing more is
  // appended, and the file ends with its last whole record.
  std::string append(std::size_t position, const std::string& record);
  // The entry at `position` in what match() left has no record (a file found by a search that
  // is not a picture).
  void pass(std::size_t position);

  // Syncs the file. Once every entry of the list has its record, the file is put in list
  // order where it is not (records removed by hand and measured again come last): replaced
  // whole by the records in order. The first failure of any append, of the sync or of that.
  std::string finish();

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::string inOrder();

  int fd_ = -1;
  bool refused_ = false;
  std::size_t layout_ = 0;
  std::uint64_t end_ = 0;  // where the last whole record ends
  std::string file_;       // the path given
  std::string path_;       // as messages name it
  std::string header_;
  std::string failed_;
  // Each record in the file: where it starts, and until match(), its name and whether it is
  // an error.
  std::vector<std::uint64_t> starts_;
  std::vector<std::string> names_;
  std::vector<bool> errors_;
  // For each entry of the whole list, its record (none: none yet, or none to come); the
  // entries match() left, by their place in the whole list; how many of those are unsettled.
  std::vector<std::size_t> order_;
  std::vector<std::size_t> left_;
  std::size_t unsettled_ = 0;
};

}  // namespace balancetool
