/*
 * Joins the parts of a sharded report into one report, under a lock on the parts folder. Each
 * part's items.csv is read and checked; a part that fails is reported and counted as missing, and
 * the join goes on with the others. The accepted items are sorted into list order, the manifests
 * merged when every accepted part has one, and both go to a reportWriter_t along with the
 * thumbnails. Once the report is in place, its balance.csv is also put directly under DIR.
 */
#include "report/join.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/manifest.h"
#include "engine/names.h"
#include "engine/resume.h"
#include "engine/shards.h"
#include "engine/status.h"
#include "report/report.h"

namespace balancetool {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) {
  // An error number of 0 becomes EIO, so a failure is not described as a success.
  return std::strerror(err ? err : EIO);
}

}  // namespace

namespace {

// An item with its place in the whole list and the part it came from, which is needed later to
// find its thumbnail and manifest entry.
struct joined_t {
  std::size_t position;
  std::uint64_t part;
  reportItem_t item;
};

// Reads part k's items into `items`, and the measures they hold; why it cannot be read, else
// empty.
std::string readPart(const std::string& partDir, shard_t s, std::vector<joined_t>& items,
                     measureSet_t& asked) {
  bool refused = false;
  // A part is put in place whole: one that does not hold what its marker lists was changed.
  if (std::string why = replaceRefusal(partDir, refused); !why.empty()) return why;
  std::string text;
  if (const int err = readWhole(partDir + "/items.csv", text))
    return partDir + "/items.csv: " + errnoText(err);
  const csvRecords_t records = splitCsv(text);
  const std::string bad = partDir + "/items.csv is not a part's list of pictures";
  // Text left over after the last complete record means the file was cut short, and without a
  // header record the columns are unknown.
  if (records.complete != text.size() || records.records.empty()) return bad;
  const std::optional<measureSet_t> measures = itemMeasures(records.records[0]);
  if (!measures) return bad;
  asked = *measures;
  std::size_t last = 0;
  for (std::size_t k = 1; k < records.records.size(); ++k) {
    std::size_t position = 0;
    std::optional<reportItem_t> item = parseItem(records.records[k], asked, position);
    // Its balance.csv line is one whole record (a name may hold a quoted line break).
    const bool oneRecord = item && [&] {
      // The line end added here must close the first and only record: an open quote would leave it
      // incomplete, and a bare line break would make two.
      const csvRecords_t line = splitCsv(item->csv + "\n");
      return line.records.size() == 1 && line.complete == item->csv.size() + 1;
    }();
    // A part lists its own positions, each once, in list order.
    const bool inOrder = oneRecord && position > last;
    last = position;
    // Part k of n holds positions k, k + n, k + 2n and so on: for part 3 of 4 these are 3, 7, 11,
    // and (7 - 1) % 4 is 3 - 1. The number in the message counts records, the header being 1.
    if (!inOrder || (position - 1) % s.n != s.k - 1)
      return bad + " (line " + std::to_string(k + 1) + ")";
    items.push_back({position, s.k, std::move(*item)});
  }
  return {};
}

// Copies the file `from` to the new file `to`. 0, or errno.
int copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, ec);
  return ec ? (ec.value() ? ec.value() : EIO) : 0;
}

// DIR/balance.csv: the report's, linked in its place (under the join's lock), so that it
// holds every record whichever report is in place.
std::string putRecords(const std::string& dir) {
  const std::string from = dir + "/report/balance.csv", temp = dir + "/.balance.csv.new",
                    to = dir + "/balance.csv";
  ::unlink(temp.c_str());  // left by a join that was killed
  if (::link(from.c_str(), temp.c_str()) != 0) {
    if (const int e = copyFile(from, temp)) return temp + ": " + errnoText(e);
    // A copy is new data: it is synced before the rename, so that after a crash the final name
    // does not stand for bytes that were never stored.
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) return temp + ": " + errnoText(errno);
  }
  // rename() replaces the old file in one step, so a reader finds either the old records or the
  // new ones.
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return to + ": " + errnoText(e);
  }
  // The new name is an entry of the folder, so the folder itself is synced to make the rename
  // last.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return synced ? std::string() : dir + ": " + errnoText(errno);
}

}  // namespace

int joinReport(const std::string& dir, std::uint64_t n, std::ostream& out, std::ostream& err) {
  bool refused = false;
  if (std::string why = shardedRefusal(dir, false, refused); !why.empty()) {
    err << programName << ": " << why << "\n";
    return refused ? 2 : notWrittenStatus;
  }
  // One join at a time: the second then replaces a whole report with another.
  const std::string partsDir = dir + "/parts";
  const int lockFd = ::open(partsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd < 0) {
    if (errno == ENOENT)
      err << programName << ": " << dir << " holds no part of a report\n";
    else
      err << programName << ": " << partsDir << ": " << errnoText(errno) << "\n";
    return 2;
  }
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Closing the descriptor releases the lock on every return. It is declared before the report
  // writer and so destroyed after it, which keeps the lock until the writer is gone.
  struct unlock_t {
    int fd;
    ~unlock_t() { ::close(fd); }
  } unlock{lockFd};

  const auto present = partsPresent(dir);
  if (present.empty()) {
    err << programName << ": " << dir << " holds no part of a report\n";
    return 2;
  }
  // With n 0 the count is taken from the parts, which works only when they all belong to one N.
  if (n == 0 && present.size() > 1) {
    std::string counts;
    for (const auto& [of, ks] : present)
      counts += (counts.empty() ? "" : ", ") + std::to_string(of);
    err << programName << ": " << dir << " holds parts of reports in " << counts
        << " parts: remove those of the others first\n";
    return 2;
  }
  if (n == 0) n = present.begin()->first;
  // When no part of this N is present the set is empty, and every k below counts as missing.
  const std::set<std::uint64_t> ks = present.count(n) ? present.at(n) : std::set<std::uint64_t>{};

  int status = 0;
  std::vector<joined_t> items;
  std::vector<std::uint64_t> missing;
  // Every part holds the measures of the first part read; one of other measures is left out.
  std::optional<std::pair<std::uint64_t, measureSet_t>> first;
  for (std::uint64_t k = 1; k <= n; ++k) {
    if (!ks.count(k)) {
      missing.push_back(k);
      continue;
    }
    // readPart appends items as it goes, so a part refused halfway has already added some; cutting
    // back to this size removes them.
    const std::size_t before = items.size();
    const std::string partDir = partsDir + "/" + partName({k, n});
    measureSet_t asked;
    std::string why = readPart(partDir, {k, n}, items, asked);
    if (why.empty() && first && first->second != asked)
      why = partDir + " holds other --measures than part " + std::to_string(first->first);
    if (!why.empty()) {
      items.resize(before);
      missing.push_back(k);
      err << programName << ": " << why << "\n";
    } else if (!first) {
      first.emplace(k, asked);
    }
  }
  // Items stand part by part here: two parts give 1, 3, 5, 2, 4, which becomes 1 to 5. Positions
  // cannot clash, since each part was held to its own remainder.
  std::stable_sort(items.begin(), items.end(),
                   [](const joined_t& a, const joined_t& b) { return a.position < b.position; });
  // The parts' manifests as one, its pictures in list order (a part's in its own order).
  std::map<std::uint64_t, manifestRead_t> manifests;
  for (std::uint64_t k = 1; k <= n; ++k) {
    if (!ks.count(k) || std::find(missing.begin(), missing.end(), k) != missing.end()) continue;
    std::string unread;
    if (std::optional<manifestRead_t> m =
            readManifest(partsDir + "/" + partName({k, n}) + "/manifest.json", unread))
      manifests.emplace(k, std::move(*m));
  }
  // All or nothing: of 4 parts with 1 missing, 3 manifests must have been read. With only 2, the
  // report gets no manifest rather than one with gaps.
  const bool withManifest = !manifests.empty() && manifests.size() + missing.size() == n;
  manifestRun_t run;
  std::vector<manifestEntry_t> entries;
  if (withManifest) {
    run = manifests.begin()->second.run;
    run.version = versionText();
    // The joined run lasts from the earliest start to the latest end; its other values come from
    // the lowest part.
    for (const auto& [k, m] : manifests) {
      run.started = std::min(run.started, m.run.started);
      run.ended = std::max(run.ended, m.run.ended);
    }
    // One cursor for each part, moving forward only, as items and entries both follow the part's
    // own order. A file listed twice therefore takes two successive entries.
    std::map<std::uint64_t, std::size_t> next;
    for (const joined_t& j : items) {
      const std::vector<manifestEntry_t>& of = manifests.at(j.part).entries;
      std::size_t& at = next[j.part];
      while (at < of.size() && of[at].file != j.item.file) ++at;
      if (at < of.size()) entries.push_back(of[at++]);
    }
  }

  reportWriter_t report(dir + "/report");
  if (first) report.measures(first->second);
  if (withManifest) {
    report.about(aboutText(run.measures, run.crop, true));
    report.manifest(manifestText(dir + "/report/manifest.json", run, entries));
  }
  if (const std::string why = report.start(); !why.empty()) {
    err << programName << ": " << why << "\n";
    return report.refused() ? 2 : notWrittenStatus;
  }
  if (!missing.empty()) {
    // Parts 2, 5 and 7 are listed as "2, 5 and 7".
    std::string list;
    for (std::size_t k = 0; k < missing.size(); ++k)
      list += (k == 0 ? "" : k + 1 == missing.size() ? " and " : ", ") + std::to_string(missing[k]);
    const std::string note =
        (missing.size() == 1 ? "Part " + list + " of " + std::to_string(n) + " is missing"
                             : "Parts " + list + " of " + std::to_string(n) + " are missing") +
        ": the pictures in it are not in this report.";
    report.headNote(note);
    err << programName << ": " << dir << ": " << note << "\n";
    status = notReadStatus;
  }
  {
    // The shared folder depends on all the names, so it is worked out before the first item is
    // added.
    std::vector<listEntry_t> names;
    names.reserve(items.size());
    for (const joined_t& j : items) names.push_back({j.item.file, false, {}});
    report.nameBase(sharedFolder(names));
  }
  for (const joined_t& j : items) {
    // A status already set is kept; an unusable picture only turns 0 into notReadStatus.
    if (j.item.status == balanceStatus_t::unusable_e) status = status ? status : notReadStatus;
    if (j.item.thumbWidth != 0) {
      const std::string from =
          partsDir + "/" + partName({j.part, n}) + "/thumbs/" + std::to_string(j.position) + ".jpg";
      const std::string to = report.thumbPath(j.position);
      // A link where the file system has them: the part's file is never written again.
      if (::link(from.c_str(), to.c_str()) != 0) {
        // A thumbnail that can be neither linked nor copied is passed to lose(), and the loop ends
        // early only if failed() then says so.
        if (const int e = copyFile(from, to))
          report.lose("thumbs/" + std::to_string(j.position) + ".jpg: " + errnoText(e));
      }
    }
    report.addItem(j.item, j.position);
    if (report.failed()) break;
  }
  const std::string why = report.finish();
  // finish() may give a message although the report is in place. In that case the page's name is
  // still printed and balance.csv still put, but the exit status is notWrittenStatus.
  if (!why.empty()) err << programName << ": " << why << "\n";
  if (!report.notice().empty()) err << programName << ": " << report.notice() << "\n";
  if (report.refused()) return 2;
  if (!report.inPlace()) return notWrittenStatus;
  out << shellQuoted((report.dir() / "index.html").string()) << "\n";
  // This has to follow the report's being in place, because the records are taken from DIR/report.
  if (const std::string put = putRecords(dir); !put.empty()) {
    err << programName << ": " << put << "\n";
    return notWrittenStatus;
  }
  return !why.empty() ? notWrittenStatus : status;
}

}  // namespace balancetool
