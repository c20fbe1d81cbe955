/*
 * Keeps a CSV file of finished records that a later run can continue. open() locks the file,
 * checks that its content has this run's header and record shape, and cuts it back to its last
 * whole record. The records found become error flags per name, which take() hands out one at a
 * time. append() then adds lines at the end, tracking where the last whole record stops so that a
 * failed write can be undone, and finish() syncs the file. open() has to succeed before the others
 * are of use.
 */
#include "batch/resume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "output/names.h"
#include "platform/replace.h"

namespace balancetool {

// A quote inside a quoted field is handled as a close followed by a reopening: "a""b" in quotes
// closes after a, then the second quote adds one quote character and opens again. Commas and
// newlines between quotes stay in the field.
csvRecords_t splitCsv(const std::string& text) {
  csvRecords_t out;
  std::vector<std::string> fields(1);
  bool quoted = false, wasQuote = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (quoted) {
      if (c == '"') {
        quoted = false;
        wasQuote = true;  // a quote right after closes nothing: it was an escaped quote
      } else {
        fields.back() += c;
      }
      continue;
    }
    if (c == '"') {
      if (wasQuote) fields.back() += '"';
      quoted = true;
      wasQuote = false;
      continue;
    }
    wasQuote = false;
    if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      out.records.push_back(std::move(fields));
      fields.assign(1, std::string());
      // Set at record ends alone, so text after the last unquoted newline, or inside an unclosed
      // quote, is left out of both the records and the count.
      out.complete = k + 1;
    } else {
      fields.back() += c;
    }
  }
  return out;
}

namespace {

std::string errnoText(int e) {
  // An error number of 0 would read as success in a message, so it is told as an I/O error.
  return std::strerror(e ? e : EIO);
}

bool isStatus(const std::string& s) {
  return s == "measured" || s == "undefined" || s == "error";
}

}  // namespace

resumeFile_t::~resumeFile_t() {
  if (fd_ >= 0) ::close(fd_);
}

std::string resumeFile_t::open(const std::string& path, const std::string& header) {
  const std::string name = shellQuoted(path);
  const auto refuse = [&](const std::string& why) {
    refused_ = true;
    return name + ": " + why;
  };
  // With O_APPEND writes go to the end of the file, while the reads below use pread with offsets
  // of their own. A folder cannot be opened for writing, hence the EISDIR case.
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0 && errno == EISDIR) return refuse("the records to resume are not a regular file");
  if (fd_ < 0) return name + ": cannot open the records: " + errnoText(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return name + ": cannot read the records: " + errnoText(errno);
  if (!S_ISREG(st.st_mode)) return refuse("the records to resume are not a regular file");
  // Two runs appending to one file would interleave their records.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return refuse("another run is resuming these records");

  std::string text;
  // The size is a hint for the allocation; the loop reads until the end of the file, whatever its
  // length by then.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return name + ": cannot read the records: " + errnoText(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }

  const std::string first = header + "\n";
  std::size_t keep = first.size();
  if (text.rfind(first, 0) != 0) {
    // Empty, or a header cut by a kill: written again.
    if (text.size() >= first.size() || first.compare(0, text.size(), text) != 0)
      return refuse("not records of this run: the first line is not the header '" + header + "'");
    keep = 0;
  }
  const std::size_t columns = splitCsv(first).records.at(0).size();
  const csvRecords_t rest = keep > 0 ? splitCsv(text.substr(keep)) : csvRecords_t{};
  for (std::size_t k = 0; k < rest.records.size(); ++k) {
    const std::vector<std::string>& f = rest.records[k];
    // The column count is tested first, before the name and status fields are looked at.
    if (f.size() != columns || f[0].empty() || !isStatus(f[1]))
      return refuse("not records of this run: record " + std::to_string(k + 1) +
                    " is not one of ours");
    done_[f[0]].push_back(f[1] == "error");
  }
  // take() pops from the back, so the flags are reversed to answer in file order: measured then
  // error gives false first, then true.
  for (auto& [file, flags] : done_) std::reverse(flags.begin(), flags.end());

  // The cut last record goes, so that its picture is measured again.
  const std::size_t whole = keep + rest.complete;
  if (whole < text.size() && ::ftruncate(fd_, static_cast<off_t>(whole)) != 0)
    return name + ": cannot drop the cut last record: " + errnoText(errno);
  if (keep == 0)
    if (const int err = platform::writeAll(fd_, first.data(), first.size()))
      return name + ": cannot write the records: " + errnoText(err);
  end_ = keep > 0 ? whole : first.size();
  path_ = name;
  return {};
}

bool resumeFile_t::take(const std::string& name, bool& error) {
  const auto it = done_.find(name);
  // Once a name's records are used up, further listings of it count as not yet measured.
  if (it == done_.end() || it->second.empty()) return false;
  error = it->second.back();
  it->second.pop_back();
  return true;
}

std::string resumeFile_t::append(const std::string& line) {
  // The first failure sticks: later calls repeat its message without touching the file.
  if (!failed_.empty()) return failed_;
  const int err = platform::writeAll(fd_, line.data(), line.size());
  if (err == 0) {
    // Advances after a full write alone, so it marks the point to cut back to if the next one
    // fails.
    end_ += line.size();
    return {};
  }
  failed_ = path_ + ": cannot write the records: " + errnoText(err);
  // A part written would be a record cut in the middle of the file.
  (void)!::ftruncate(fd_, static_cast<off_t>(end_));
  return failed_;
}

std::string resumeFile_t::finish() {
  // An earlier append failure is reported in place of a sync, and a file that was not opened has
  // nothing to sync.
  if (failed_.empty() && fd_ >= 0 && ::fsync(fd_) != 0)
    failed_ = path_ + ": cannot sync the records: " + errnoText(errno);
  return failed_;
}

}  // namespace balancetool
