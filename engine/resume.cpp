/*
 * Splits CSV text into records and keeps a file of such records that a stopped run can go on with.
 * The calls go open(), match(), then append() or pass() for each entry left, then finish(), each
 * step relying on the success of the one before. open() locks the file and notes the byte where
 * each record starts; match() ties records to list entries. append() extends both tables as it
 * writes, so that finish() can copy whole records by their offsets into list order once no entry
 * is unsettled.
 */
#include "engine/resume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "engine/names.h"
#include "platform/replace.h"

namespace balancetool {

// One pass with two flags: inside quotes, commas and newlines are plain text. The text a,"b""c"
// with its newline, then d, gives one record of a and b"c, with `ends` and `complete` at 9. The d
// has no newline, so it is left out of `records`. A record cut inside quotes takes in every later
// newline and stays incomplete too.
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
      out.ends.push_back(k + 1);
      fields.assign(1, std::string());
      out.complete = k + 1;
    } else {
      fields.back() += c;
    }
  }
  return out;
}

namespace {

// An errno of 0 is told as an I/O error, since its own text would speak of success.
std::string errnoText(int e) {
  return std::strerror(e ? e : EIO);
}

bool isStatus(const std::string& s) {
  return s == "measured" || s == "undefined" || s == "error";
}

}  // namespace

resumeFile_t::~resumeFile_t() {
  if (fd_ >= 0) ::close(fd_);
}

std::string resumeFile_t::open(const std::string& path, const std::vector<std::string>& headers) {
  const std::string name = shellQuoted(path);
  const auto refuse = [&](const std::string& why) {
    refused_ = true;
    return name + ": " + why;
  };
  // O_APPEND puts each write at the file's current end, so after a truncation the next one lands
  // right behind what was kept. The descriptor stays open until the destructor, and the lock taken
  // on it below lasts as long.
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0 && errno == EISDIR) return refuse("the records to resume are not a regular file");
  if (fd_ < 0) return name + ": cannot open the records: " + errnoText(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return name + ": cannot read the records: " + errnoText(errno);
  if (!S_ISREG(st.st_mode)) return refuse("the records to resume are not a regular file");
  // Two runs appending to one file would interleave their records.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return refuse("another run is resuming these records");

  // Read only once the lock has been asked for, so that another run holding it is met before its
  // half-written records are.
  std::string text;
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

  // The newline is part of the comparison, so a header that merely begins like a longer one does
  // not match it. No match leaves layout_ at headers.size().
  layout_ = 0;
  while (layout_ < headers.size() && text.rfind(headers[layout_] + "\n", 0) != 0) ++layout_;
  std::size_t keep = 0;
  if (layout_ < headers.size()) {
    keep = headers[layout_].size() + 1;
  } else {
    // Empty, or a header cut by a kill: written again, as the first. An earlier layout's
    // header is the first cut short, so a cut one of either is written as the first.
    layout_ = 0;
    const std::string whole = headers.at(0) + "\n";
    // Only a true beginning of the first header passes. For a header a,b the text "a," or an empty
    // file is taken up, while "a,c" is refused, so a foreign file is left unchanged.
    if (text.size() >= whole.size() || whole.compare(0, text.size(), text) != 0)
      return refuse("not records of this run: the first line is not the header '" + headers[0] +
                    "'");
  }
  const std::string first = headers[layout_] + "\n";
  // The header goes through the same splitter as the records, so both are counted by the same
  // rules.
  const std::size_t columns = splitCsv(first).records.at(0).size();
  const csvRecords_t rest = keep > 0 ? splitCsv(text.substr(keep)) : csvRecords_t{};
  starts_.reserve(rest.records.size());
  names_.reserve(rest.records.size());
  errors_.reserve(rest.records.size());
  for (std::size_t k = 0; k < rest.records.size(); ++k) {
    const std::vector<std::string>& f = rest.records[k];
    if (f.size() != columns || f[0].empty() || !isStatus(f[1]))
      return refuse("not records of this run: record " + std::to_string(k + 1) +
                    " is not one of ours");
    // The offsets in `rest` count from behind the header; adding `keep` makes them offsets in the
    // file. With a header of 4 bytes and `ends` of 5 and 9, the records start at 4 and 9.
    starts_.push_back(keep + (k == 0 ? 0 : rest.ends[k - 1]));
    names_.push_back(f[0]);
    errors_.push_back(f[1] == "error");
  }

  // The cut last record goes, so that its picture is measured again.
  const std::size_t whole = keep + rest.complete;
  // With a cut header `keep` and `rest.complete` are both 0, so the file is emptied here, before
  // the whole header is written below.
  if (whole < text.size() && ::ftruncate(fd_, static_cast<off_t>(whole)) != 0)
    return name + ": cannot drop the cut last record: " + errnoText(errno);
  if (keep == 0)
    if (const int err = platform::writeAll(fd_, first.data(), first.size()))
      return name + ": cannot write the records: " + errnoText(err);
  end_ = keep > 0 ? whole : first.size();
  file_ = path;
  path_ = name;
  header_ = first;
  return {};
}

std::string resumeFile_t::match(std::vector<listEntry_t>& list, bool& anyError) {
  // Each name's records, the first at the back.
  std::unordered_map<std::string_view, std::vector<std::size_t>> records;
  // The keys are views into names_, which must stay untouched while they are looked up. For
  // records a, b, a the name a holds 2 then 0, so its first entry in the list gets record 0 and
  // its second record 2.
  for (std::size_t r = names_.size(); r-- > 0;) records[names_[r]].push_back(r);
  order_.assign(list.size(), none);
  for (std::size_t p = 0; p < list.size(); ++p) {
    const auto it = records.find(list[p].name);
    if (it == records.end() || it->second.empty()) continue;
    order_[p] = it->second.back();
    it->second.pop_back();
  }
  // The map has no fixed order, so the smallest index is sought: the message names the earliest
  // stray record in the file.
  std::size_t stray = none;
  for (const auto& [name, left] : records)
    if (!left.empty()) stray = std::min(stray, left.back());
  if (stray != none) {
    // Measuring on would keep a record no run of this list gives: the user says which is right.
    refused_ = true;
    const std::string& name = names_[stray];
    const auto listed = static_cast<std::size_t>(std::count_if(
        list.begin(), list.end(), [&](const listEntry_t& e) { return e.name == name; }));
    const std::string what =
        listed == 0 ? "is of a picture the list does not hold"
                    : "repeats a record of that picture, which the list holds " +
                          (listed == 1 ? std::string("once") : std::to_string(listed) + " times");
    return path_ + ": record " + std::to_string(stray + 1) + " (" + shellQuoted(name) + ") " +
           what + ": remove that record, or give the list the records were made for";
  }
  std::vector<listEntry_t> rest;
  // left_ turns a position in the shortened list back into a place in the whole one. If only b of
  // a, b, c has a record, left_ holds 0 and 2, and position 2 later settles order_[2].
  for (std::size_t p = 0; p < list.size(); ++p) {
    if (order_[p] != none) {
      anyError = anyError || errors_[order_[p]];
      continue;
    }
    left_.push_back(p);
    rest.push_back(std::move(list[p]));
  }
  list = std::move(rest);
  unsettled_ = left_.size();
  // From here on records are known by index alone; starts_ stays, for inOrder().
  names_ = {};
  errors_ = {};
  return {};
}

std::string resumeFile_t::append(std::size_t position, const std::string& record) {
  if (!failed_.empty()) return failed_;
  const std::string line = record + "\n";
  // Room for this record's start before it is written, so that nothing written is left
  // unaccounted; grown by doubling, as push_back would.
  if (starts_.size() == starts_.capacity()) starts_.reserve(2 * starts_.size() + 64);
  const int err = platform::writeAll(fd_, line.data(), line.size());
  if (err == 0) {
    // A position of 0 wraps to a huge k and, like one past the end, settles no entry.
    const std::size_t k = position - 1;
    if (k < left_.size() && order_[left_[k]] == none && unsettled_ > 0) {
      // The size before the push below is the index this record is about to get.
      order_[left_[k]] = starts_.size();
      --unsettled_;
    }
    // The old end is this record's start, so it is stored before end_ moves: with end_ at 9 and a
    // line of 5 bytes, the start is 9 and the new end 14.
    starts_.push_back(end_);
    end_ += line.size();
    return {};
  }
  failed_ = path_ + ": cannot write the records: " + errnoText(err);
  // A part written would be a record cut in the middle of the file.
  (void)!::ftruncate(fd_, static_cast<off_t>(end_));
  return failed_;
}

// The entry's place in order_ stays `none`, which inOrder() skips. Nothing marks it as passed, so
// call this once for an entry: each call counts unsettled_ down.
void resumeFile_t::pass(std::size_t position) {
  const std::size_t k = position - 1;
  if (k < left_.size() && order_[left_[k]] == none && unsettled_ > 0) --unsettled_;
}

std::string resumeFile_t::finish() {
  if (failed_.empty() && fd_ >= 0 && ::fsync(fd_) != 0)
    failed_ = path_ + ": cannot sync the records: " + errnoText(errno);
  // While an entry is unsettled the file keeps the order of its appends, which match() accepts on
  // the next run.
  if (failed_.empty() && fd_ >= 0 && unsettled_ == 0) failed_ = inOrder();
  return failed_;
}

// The file replaced by its records in list order, unless they are in order already.
std::string resumeFile_t::inOrder() {
  // Indices rise with file offsets, so comparing neighbours is enough: 0, 2, 1 calls for a
  // rewrite, while 0, `none`, 1 does not.
  std::size_t last = none;
  bool sorted = true;
  for (const std::size_t r : order_) {
    if (r == none) continue;
    if (last != none && r < last) {
      sorted = false;
      break;
    }
    last = r;
  }
  if (sorted) return {};

  const std::string cannot = path_ + ": cannot put the records in list order: ";
  std::string text(static_cast<std::size_t>(end_), '\0');
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::pread(fd_, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file is shorter than end_; it is reported as an I/O error, as
    // errno says nothing then.
    if (n <= 0) return cannot + "cannot read the records: " + errnoText(n < 0 ? errno : EIO);
    at += static_cast<std::size_t>(n);
  }
  platform::replaceFile_t file(file_);
  if (file.ok() && file.inPlace()) {
    // Written in place, a kill could lose records: the file stays as it is.
    file.discard();
    return cannot + "no file can be made beside it in its folder";
  }
  std::ostream& out = file.out();
  out.write(header_.data(), static_cast<std::streamsize>(header_.size()));
  // Only records named in order_ are copied, which is why match() must refuse strays rather than
  // pass over them.
  for (const std::size_t r : order_) {
    if (r == none) continue;
    // A record runs to the start of the next one in the file, not in the list, and the last one to
    // end_. With starts 4 and 9 and end_ at 14, record 1 is bytes 9 to 13.
    const std::uint64_t to = r + 1 < starts_.size() ? starts_[r + 1] : end_;
    out.write(text.data() + starts_[r], static_cast<std::streamsize>(to - starts_[r]));
  }
  if (!file.commit()) return cannot + file.problem().text;
  if (file.folderError() != 0)
    return path_ + ": the records were put in list order, but their folder could not be synced: " +
           errnoText(file.folderError());
  return {};
}

}  // namespace balancetool
