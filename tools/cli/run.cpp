// The tool's run: the command line read, the pictures measured in a batch, and their records
// written as they come, with the progress line and the exit status.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "balance_tool.h"
#include "cli/command.h"
#include "engine/manifest.h"
#include "engine/names.h"
#include "engine/resultout.h"
#include "engine/resume.h"
#include "engine/shards.h"
#include "platform/replace.h"
#include "pool/pool.h"
#include "report/join.h"
#include "report/keepthumbs.h"
#include "report/report.h"

namespace balancetool {

namespace {

bool failed(const record_t& r) {
  return r.m.status == balanceStatus_t::unusable_e || r.writeError;
}

// Files found in folders searched that are not pictures: counted, the first few named.
class notPictures_t {
 public:
  void add(const std::string& name) {
    if (names_.size() < named_) names_.push_back(shellQuoted(name));
    ++count_;
  }
  std::size_t count() const { return count_; }
  // "skipped 2 files that are not pictures: notes.txt, readme.md"
  std::string text() const {
    std::string t =
        "skipped " + std::to_string(count_) +
        (count_ == 1 ? " file that is not a picture: " : " files that are not pictures: ");
    for (std::size_t k = 0; k < names_.size(); ++k) t += (k == 0 ? "" : ", ") + names_[k];
    if (count_ > names_.size()) t += " and " + std::to_string(count_ - names_.size()) + " more";
    return t;
  }

 private:
  static constexpr std::size_t named_ = 10;
  std::vector<std::string> names_;
  std::size_t count_ = 0;
};

// The progress line: rewritten in place, at most ten times a second.
class progress_t {
 public:
  progress_t(std::ostream& err, std::size_t total, bool shown)
      : err_(err), total_(total), shown_(shown) {}
  progress_t(const progress_t&) = delete;
  progress_t& operator=(const progress_t&) = delete;
  ~progress_t() { clear(); }

  bool shown() const { return shown_; }
  void update(std::size_t done) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100) && done != total_) return;
    last_ = now;
    line_ = std::string(programName) + ": " + std::to_string(done) + " of " +
            std::to_string(total_) + " pictures measured";
    err_ << '\r' << line_ << std::flush;  // counts only grow: it covers the last one
    drawn_ = true;
  }
  // Takes the line away, so that a message can be written in its place.
  void clear() {
    if (!drawn_) return;
    err_ << '\r' << std::string(line_.size(), ' ') << '\r' << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  std::size_t total_;
  bool shown_;
  bool drawn_ = false;
  std::string line_;
  std::chrono::steady_clock::time_point last_{};
};

// FILE with ".K-of-N" before its ending, so that each shard writes its own.
std::string shardManifest(const std::string& file, shard_t shard) {
  if (shard.n <= 1) return file;
  const std::size_t slash = file.rfind('/');
  const std::size_t dot = file.rfind('.');
  const std::size_t at = dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
                                 dot == (slash == std::string::npos ? 0 : slash + 1)
                             ? file.size()
                             : dot;
  return file.substr(0, at) + "." + partName(shard) + file.substr(at);
}

// Output that did not reach stdout (a full disk, a closed pipe): the reason, exit status 3.
int writeError(std::ostream& err, int e) {
  err << programName << ": write error: " << std::strerror(e ? e : EIO) << "\n";
  return notWrittenStatus;
}

int runChecked(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool terminal, bool outTerminal, int inFd) {
  options_t o;
  errno = 0;
  if (const std::optional<int> status = readCommandLine(args, o, out, err, inFd)) {
    if (*status != 0) return *status;
    out << std::flush;  // --help, --version
    return out ? 0 : writeError(err, errno);
  }

  if (!o.join.empty()) return joinReport(o.join, 0, out, err);
  if (!o.verify.empty()) {
    const int status = verifyManifest(o.verify, out, err);
    out << std::flush;
    return out ? status : writeError(err, errno);
  }

  // The manifest: refused before any picture is read where it could not be written.
  manifestRun_t provenance;
  const std::string manifestPath = shardManifest(o.manifest, o.shard);
  // The whole list before a resumed run's earlier records are taken out of it, and the
  // entries of the pictures measured now, by their place in what is left.
  std::vector<std::string> wholeList;
  std::vector<std::optional<manifestEntry_t>> thisRun;
  std::optional<manifestRead_t> earlierManifest;
  if (!o.manifest.empty()) {
    const platform::replaceFile_t::check_t c = platform::replaceFile_t::check(manifestPath);
    if (c.problem) {
      err << programName << ": " << shellQuoted(manifestPath)
          << ": cannot write the manifest: " << c.problem.text << "\n";
      return notWrittenStatus;
    }
    if (!canHash()) {
      err << programName << ": " << shellQuoted(manifestPath)
          << ": cannot write the manifest: libcrypto.so.3, which hashes the pictures, cannot be "
             "loaded\n";
      return notWrittenStatus;
    }
  }
  // A report holds its manifest too, where files can be hashed.
  const bool hashing = !o.manifest.empty() || (!o.report.empty() && canHash());
  if (hashing) {
    provenance.version = versionText();
    provenance.commandLine.push_back(programName);
    provenance.commandLine.insert(provenance.commandLine.end(), args.begin(), args.end());
    provenance.measures = measureNames(o.measures);
    provenance.crop = o.crop ? o.cropText : std::string();
    provenance.memory = o.memory;
    provenance.threads = pool::cpus();
    if (o.shard.n > 1)
      provenance.shard = std::to_string(o.shard.k) + "/" + std::to_string(o.shard.n);
    provenance.started = utcNow();
    std::string unread;
    // Records resumed keep the facts an earlier run's manifest gave them.
    if (!o.resume.empty() && !o.manifest.empty())
      earlierManifest = readManifest(manifestPath, unread);
  }
  // A resumed record's entry: the earlier manifest's, or one not hashed.
  const auto earlierEntry = [&](const std::string& file) {
    if (earlierManifest)
      for (const manifestEntry_t& e : earlierManifest->entries)
        if (e.file == file) return e;
    manifestEntry_t e;
    e.file = file;
    return e;
  };

  bool anyUnread = false, anyUnwritten = false;
  std::optional<resumeFile_t> resume;
  bool unkept = false;  // the records can no longer be appended
  if (!o.resume.empty()) {
    resume.emplace();
    // A FILE begun by a run from before the records held the picture's size and format goes
    // on in that layout, so that a run requeued across an upgrade completes it.
    const std::vector<std::string> headers = {csvHeader(o.measures, csvLayout_t::sized_e),
                                              csvHeader(o.measures, csvLayout_t::unsized_e)};
    if (const std::string why = resume->open(o.resume, headers); !why.empty()) {
      err << programName << ": " << why << "\n";
      return resume->refused() ? 2 : notWrittenStatus;
    }
    if (!o.manifest.empty())
      for (const listEntry_t& e : o.pictures) wholeList.push_back(e.name);
    if (const std::string why = resume->match(o.pictures, anyUnread); !why.empty()) {
      err << programName << ": " << why << "\n";
      return 2;
    }
  }
  const csvLayout_t resumeLayout =
      resume && resume->layout() != 0 ? csvLayout_t::unsized_e : csvLayout_t::sized_e;
  const auto resumed = [resumeLayout](const record_t& r) { return csvLine(r, resumeLayout); };
  const std::size_t n = o.pictures.size();
  const schedule_t schedule = scheduleFor(n, pool::cpus(), o.memory);
  progress_t progress(err, n, terminal && n >= progressMinPictures);
  int outErrno = 0;
  // The first failed write to stdout, with its reason.
  const auto checkOut = [&] {
    if (!out && outErrno == 0) outErrno = errno ? errno : EIO;
  };
  errno = 0;
  if (o.format == format_t::csv_e && !resume) out << csvHeader(o.measures) << "\n";
  checkOut();

  std::optional<reportWriter_t> report;
  const bool sharded = !o.report.empty() && o.shard.n > 1;
  if (sharded) {
    bool refused = false;
    if (const std::string why = shardedRefusal(o.report, true, refused); !why.empty()) {
      err << programName << ": " << why << "\n";
      return refused ? 2 : notWrittenStatus;
    }
    report.emplace(o.report + "/parts/" + partName(o.shard));
    report->asPart(o.shard);
    report->swapUnder(o.report + "/parts");
  } else if (!o.report.empty()) {
    report.emplace(o.report);
  }
  if (report) {
    report->measures(o.measures);
    report->about(
        aboutText(measureNames(o.measures), o.crop ? o.cropText : std::string(), hashing));
    if (const std::string why = report->start(); !why.empty()) {
      err << programName << ": " << why << "\n";
      return report->refused() ? 2 : notWrittenStatus;
    }
    report->nameBase(sharedFolder(o.pictures));
  }

  std::size_t done = 0;
  std::size_t position = 0;  // in the list, as the thumbnails are named
  notPictures_t notPictures;
  // Every picture is read within the standard limits.
  const decode::limits_t limits;
  // A report's thumbnails are made from the rows each picture is measured from.
  std::unique_ptr<consumers_t> thumbs;
  if (report) thumbs = thumbnailsFor(*report);
  if (hashing && resume) thisRun.resize(o.pictures.size());
  // Without a resumed FILE the manifests' pictures are written as their records come.
  std::optional<manifestPictures_t> listed, reportListed;
  if (hashing && !resume && !o.manifest.empty()) listed.emplace(manifestPath);
  if (hashing && report) reportListed.emplace((report->dir() / "manifest.json").string());
  measureAll(o.pictures, job_t{o.output, o.measures, o.crop, limits, hashing}, schedule,
             thumbs.get(), [&](record_t&& r) noexcept {
               ++position;
               if (r.skipped || unkept) {
                 if (r.notPicture) notPictures.add(r.file);
                 if (r.skipped && resume) resume->pass(position);
                 progress.update(++done);
                 return;
               }
               anyUnread = anyUnread || r.m.status == balanceStatus_t::unusable_e;
               anyUnwritten = anyUnwritten || r.writeError;
               try {
                 if (hashing) {
                   const manifestEntry_t e{r.file, r.facts, statusWord(r)};
                   if (resume) thisRun[position - 1] = e;
                   if (listed) listed->add(e);
                   if (reportListed) reportListed->add(e);
                 }
                 // Whatever reaches the progress line's terminal takes the line's place first.
                 if (failed(r) || outTerminal) progress.clear();
                 errno = 0;
                 switch (o.format) {
                   case format_t::csv_e:
                     if (!resume) {
                       out << csvLine(r) << "\n";
                     } else if (const std::string why = resume->append(position, resumed(r));
                                !why.empty()) {
                       anyUnwritten = unkept = true;
                       err << programName << ": " << why << "\n";
                     }
                     break;
                   case format_t::json_e:
                     out << jsonLine(r) << "\n";
                     break;
                   case format_t::text_e:
                     if (report) {
                       report->add(r, position);
                       break;
                     }
                     if (r.m.status == balanceStatus_t::unusable_e) break;
                     if (n > 1 || o.listed) out << shellQuoted(r.file) << ": ";
                     out << reportText(r.m) << "\n" << fieldText(r.field);
                     break;
                 }
                 // Errors follow their record, also where both streams reach one terminal.
                 if (failed(r)) out << std::flush;
                 checkOut();
                 if (r.m.status == balanceStatus_t::unusable_e)
                   err << programName << ": " << shellQuoted(r.file) << ": " << r.m.problem
                       << (r.hint.empty() ? "" : " ") << r.hint << "\n";
                 if (r.writeError.fault == fault_t::notSynced_e) {
                   err << programName << ": " << shellQuoted(o.output)
                       << ": the result picture was " << r.writeError.text << "\n";
                 } else if (r.writeError) {
                   err << programName << ": " << shellQuoted(o.output)
                       << ": cannot write the result picture: " << r.writeError.text << "\n";
                 }
                 errno = 0;
                 if (outTerminal && progress.shown()) out << std::flush;
                 checkOut();
                 progress.update(++done);
               } catch (const std::bad_alloc&) {
                 // Said without allocating anything more; the record may be missing.
                 anyUnwritten = true;
                 err << programName << ": ";
                 putShellQuoted(err, r.file);
                 err << ": out of memory\n";
               }
             });
  progress.clear();
  if (notPictures.count() > 0) {
    err << programName << ": " << notPictures.text() << "\n";
    if (report) report->headNote(notPictures.text());
  }
  if (resume && !unkept) {
    if (const std::string why = resume->finish(); !why.empty()) {
      err << programName << ": " << why << "\n";
      anyUnwritten = true;
    }
  }
  if (hashing) {
    provenance.ended = utcNow();
    // In list order: the records resumed are the first of their names in the whole list.
    if (resume) {
      listed.emplace(manifestPath);
      std::map<std::string, std::size_t> resumedOf;
      for (const std::string& name : wholeList) ++resumedOf[name];
      for (const listEntry_t& e : o.pictures) --resumedOf[e.name];
      std::size_t next = 0;
      for (const std::string& name : wholeList) {
        if (resumedOf[name] > 0) {
          --resumedOf[name];
          listed->add(earlierEntry(name));
        } else if (next < thisRun.size() && thisRun[next]) {
          listed->add(*thisRun[next++]);
        } else {
          ++next;
        }
      }
    }
    if (listed)
      if (const problem_t p = writeManifest(manifestPath, provenance, *listed)) {
        err << programName << ": " << shellQuoted(manifestPath)
            << ": cannot write the manifest: " << p.text << "\n";
        anyUnwritten = true;
      }
    if (reportListed) report->manifest(manifestText(provenance, *reportListed));
  }
  errno = 0;
  if (report) {
    const std::string why = report->finish();
    if (!why.empty()) err << programName << ": " << why << "\n";
    if (!report->notice().empty()) err << programName << ": " << report->notice() << "\n";
    if (report->refused()) return 2;
    anyUnwritten = anyUnwritten || !why.empty();
    if (report->inPlace() && !sharded)
      out << shellQuoted((report->dir() / "index.html").string()) << "\n";
    // The run that completes the last part joins them all.
    if (report->inPlace() && why.empty() && sharded && allParts(o.report, o.shard.n)) {
      const int joined = joinReport(o.report, o.shard.n, out, err);
      // Pictures of other parts that could not be read are theirs to report.
      if (joined == 2) return 2;
      anyUnwritten = anyUnwritten || joined == notWrittenStatus;
    }
  }
  out << std::flush;
  checkOut();
  if (!out) return writeError(err, outErrno);
  return anyUnwritten ? notWrittenStatus : anyUnread ? notReadStatus : 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal,
        bool outTerminal, int inFd) {
  try {
    return runChecked(args, out, err, terminal, outTerminal, inFd);
  } catch (const std::bad_alloc&) {
    err << programName << ": out of memory\n";
    return notReadStatus;
  }
}

}  // namespace balancetool
