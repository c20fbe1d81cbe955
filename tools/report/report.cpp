#include "report/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "engine/names.h"
#include "engine/status.h"
#include "platform/replace.h"
#include "pool/pool.h"
#include "report/thumbnail.h"

namespace balancetool {

namespace fs = std::filesystem;

namespace {

// The marker's first lines; each line after them is "F SIZE CRC NAME" (a file of SIZE bytes
// whose CRC-32 is CRC, 8 hexadecimal digits) or "D NAME" (a folder), NAME relative to the
// report's folder, in walkBefore order. A size alone would take a file rewritten to the same
// length for the report's own.
constexpr const char* markerHead =
    "This folder is a report written by vantoril-balance.\n"
    "It is replaced only while it holds exactly what is listed below (F: a file, its size "
    "in bytes and the CRC-32 of its bytes, D: a folder).\n";
// The head of the earlier markers, whose lines "F SIZE NAME" give sizes alone.
constexpr const char* markerHeadSizes =
    "This folder is a report written by vantoril-balance.\n"
    "It is replaced only while it holds exactly what is listed below (F: a file and its size "
    "in bytes, D: a folder).\n";
// Longer marker lines are not ours: no name the report writes comes near it.
constexpr std::size_t markerLineMax = 4096;

std::string errnoText(int err) {
  return std::strerror(err);
}

using platform::writeAll;

// Makes the file `path` holding `data`, synced when `sync`, else on its way to the disk (so
// that the sync before the swap finds little left to wait for). 0, or errno.
int writeWhole(const std::string& path, std::string_view data, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = writeAll(fd, data.data(), data.size());
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  if (err == 0 && !sync) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// A page's links before the number of pages is known; nothing written from names looks so.
const html::markup_t& navPending() {
  static const html::markup_t nav = [] {
    html::writer_t w;
    w.open("nav", {{"class", "pages"}, {"data-pending"}}).close("nav").line();
    return w.take();
  }();
  return nav;
}

// Syncs the file or folder `path`. 0, or errno.
int syncPath(const std::string& path, bool folder) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : O_NONBLOCK));
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// One entry of a report's folder: a file with its size, a folder, or anything else.
struct item_t {
  std::string path;  // relative to the folder, names separated by '/'
  char kind = 'F';   // 'F' file, 'D' folder, '?' other
  std::uint64_t size = 0;
  bool shared = false;    // a file with other names (found by a walk, not in a marker)
  std::uint32_t crc = 0;  // its bytes' CRC-32, where a marker lists it
};

// The CRC-32 of the file `path` (not through a link), which is synced too when `sync`. 0, or
// errno.
int checksum(const std::string& path, std::uint32_t& crc, bool sync) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  std::array<unsigned char, 1 << 16> buf;
  uLong sum = ::crc32_z(0, nullptr, 0);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    sum = ::crc32_z(sum, buf.data(), static_cast<z_size_t>(n));
  }
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  // Only what was synced can be lost at the close.
  if (::close(fd) != 0 && err == 0 && sync) err = errno;
  crc = static_cast<std::uint32_t>(sum);
  return err;
}

// a before b in the order a folder is walked: names byte for byte, a folder just before what
// it holds.
bool walkBefore(const std::string& a, const std::string& b) {
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

// The entries under a folder in walkBefore order, links not followed, the marker at the top
// passed over. A folder's own entries are read only when the walk goes on past it.
class walk_t {
 public:
  explicit walk_t(const std::string& top) : Top(top) {
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !enter(fd, {})) Why = top + ": " + errnoText(errno);
  }
  walk_t(const walk_t&) = delete;
  walk_t& operator=(const walk_t&) = delete;
  ~walk_t() {
    for (const level_t& l : Levels) ::close(l.fd);
  }

  // The next entry; false at the end or when a folder cannot be read (why()).
  bool next(item_t& item) {
    if (!Why.empty()) return false;
    if (!Pending.empty()) {
      const std::string prefix = Pending + "/";
      const int fd = ::openat(Levels.back().fd, Levels.back().names[Levels.back().at - 1].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      Pending.clear();
      if (fd < 0 || !enter(fd, prefix)) {
        Why = Top + "/" + prefix + ": " + errnoText(errno);
        return false;
      }
    }
    while (!Levels.empty()) {
      level_t& l = Levels.back();
      if (l.at == l.names.size()) {
        ::close(l.fd);
        Levels.pop_back();
        continue;
      }
      const std::string& name = l.names[l.at++];
      if (l.prefix.empty() && name == reportMarker) continue;
      struct stat st {};
      if (::fstatat(l.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Why = Top + "/" + l.prefix + name + ": " + errnoText(errno);
        return false;
      }
      item.path = l.prefix + name;
      item.kind = S_ISDIR(st.st_mode) ? 'D' : S_ISREG(st.st_mode) ? 'F' : '?';
      item.size = item.kind == 'F' ? static_cast<std::uint64_t>(st.st_size) : 0;
      item.shared = item.kind == 'F' && st.st_nlink > 1;
      if (item.kind == 'D') Pending = item.path;
      return true;
    }
    return false;
  }
  const std::string& why() const { return Why; }

 private:
  struct level_t {
    int fd;
    std::string prefix;
    std::vector<std::string> names;
    std::size_t at = 0;
  };
  // Reads the names of the folder open as fd (taking it); false with errno.
  bool enter(int fd, std::string prefix) {
    Levels.push_back({fd, std::move(prefix), {}, 0});  // closed with the walk from here on
    const int listFd = ::dup(fd);
    const std::unique_ptr<DIR, int (*)(DIR*)> d(listFd < 0 ? nullptr : ::fdopendir(listFd),
                                                ::closedir);
    if (!d) {
      const int err = errno;
      if (listFd >= 0) ::close(listFd);
      errno = err;
      return false;
    }
    std::vector<std::string>& names = Levels.back().names;
    errno = 0;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    if (errno != 0) return false;
    std::sort(names.begin(), names.end());
    return true;
  }

  std::string Top, Why, Pending;  // Pending: the folder just given, entered by next()
  std::vector<level_t> Levels;
};

// The marker's lines, each at most markerLineMax bytes.
class markerReader_t {
 public:
  explicit markerReader_t(int fd) : Fd(fd) {}
  // Entries with their checksums (the marker's head says which).
  void withChecksums(bool on) { Checksums = on; }
  markerReader_t(const markerReader_t&) = delete;
  markerReader_t& operator=(const markerReader_t&) = delete;
  ~markerReader_t() { ::close(Fd); }

  // The next line without its end; false at the end, or when it is not a line of ours (bad()).
  bool line(std::string& s) {
    s.clear();
    for (;;) {
      if (At == Got) {
        const ssize_t n = ::read(Fd, Buffer, sizeof Buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          Bad = Bad || n < 0 || !s.empty();  // a last line without its end is cut
          return false;
        }
        At = 0;
        Got = static_cast<std::size_t>(n);
      }
      const char* start = Buffer + At;
      const auto* end = static_cast<const char*>(std::memchr(start, '\n', Got - At));
      const std::size_t take = end ? static_cast<std::size_t>(end - start) : Got - At;
      if (s.size() + take > markerLineMax) {
        Bad = true;
        return false;
      }
      s.append(start, take);
      At += take + (end ? 1 : 0);
      if (end) return true;
    }
  }
  // An entry's line; false at the end or when the line is not one (bad()).
  bool entry(item_t& item) {
    std::string s;
    if (!line(s)) return false;
    const auto digits = [](const std::string& t) {
      return !t.empty() && t.size() <= 19 &&
             std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (s.rfind("D ", 0) == 0 && s.size() > 2) {
      item = {s.substr(2), 'D', 0};
    } else if (const std::size_t gap = s.find(' ', 2);
               s.rfind("F ", 0) == 0 && gap != std::string::npos && gap + 1 < s.size() &&
               digits(s.substr(2, gap - 2))) {
      item = {s.substr(gap + 1), 'F', std::stoull(s.substr(2, gap - 2))};
      if (Checksums) {
        // "CRC NAME" after the size: eight lower-case hexadecimal digits.
        const std::string& t = item.path;
        if (t.size() < 10 || t[8] != ' ' || !std::all_of(t.begin(), t.begin() + 8, [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            })) {
          Bad = true;
          return false;
        }
        item.crc = static_cast<std::uint32_t>(std::stoul(t.substr(0, 8), nullptr, 16));
        item.path.erase(0, 9);
      }
    } else {
      Bad = true;
      return false;
    }
    // In the walk's order, each once: a list that is not cannot be checked against the folder.
    if (!Last.empty() && !walkBefore(Last, item.path)) {
      Bad = true;
      return false;
    }
    Last = item.path;
    return true;
  }
  bool bad() const { return Bad; }

 private:
  int Fd;
  char Buffer[16384];
  std::size_t At = 0, Got = 0;
  bool Bad = false;
  bool Checksums = false;
  std::string Last;
};

int onFiles(const std::vector<item_t>& items, std::size_t threads,
            const std::function<int(const item_t&)>& each, std::size_t& failed) noexcept;

// Why the folder `dir`, holding a marker, does not hold exactly what the marker lists; empty
// when it does, and the entries then in `items` when given. `refused`: the folder is not
// ours to replace (else it could not be read). `summed`, when given: whether the marker gives
// checksums (an earlier one gives sizes alone, and only they are compared). Without
// `readShared`, a file with other names (a thumbnail the new report links to) is not read for
// its checksum: its bytes outlive the name removed here.
std::string unlisted(const std::string& dir, bool& refused, std::vector<item_t>* items,
                     bool* summed = nullptr, bool readShared = true) {
  refused = true;
  const std::string markerPath = dir + "/" + reportMarker;
  const int fd = ::open(markerPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if ((fd < 0 && errno == ELOOP) || (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))) {
    if (fd >= 0) ::close(fd);
    return markerPath + " is not a report's marker: " + dir + " is not replaced";
  }
  if (fd < 0) {
    refused = false;
    return markerPath + ": " + errnoText(errno);
  }
  markerReader_t marker(fd);
  // The two heads share their first line; the second says which lines follow.
  const std::string head = markerHead, sizesHead = markerHeadSizes;
  const std::size_t cut = head.find('\n') + 1;
  const auto second = [cut](const std::string& h) { return h.substr(cut, h.size() - cut - 1); };
  std::string first, line;
  const bool read = marker.line(first) && first == head.substr(0, cut - 1) && marker.line(line);
  const bool sums = read && line == second(head);
  if (!sums && !(read && line == second(sizesHead)))
    return markerPath + " lists nothing that a report wrote: " + dir +
           " is not replaced (remove it yourself if it is yours to remove)";
  marker.withChecksums(sums);
  if (summed) *summed = sums;
  std::vector<item_t> kept;
  walk_t walk(dir);
  item_t listed, found;
  bool haveListed = marker.entry(listed), haveFound = walk.next(found);
  if (!haveListed && !marker.bad())
    return markerPath + " lists nothing that a report wrote: " + dir +
           " is not replaced (remove it yourself if it is yours to remove)";
  for (;;) {
    if (marker.bad())
      return markerPath + " is not a list of what a report wrote: " + dir + " is not replaced";
    if (!walk.why().empty()) {
      refused = false;
      return walk.why();
    }
    if (!haveListed && !haveFound) break;
    if (haveListed && (!haveFound || walkBefore(listed.path, found.path)))
      return dir + "/" + listed.path + ", which the report there wrote, is missing: " + dir +
             " is not replaced";
    if (!haveListed || walkBefore(found.path, listed.path))
      return dir + " holds " + found.path +
             ", which the report there did not write (move it away first)";
    if (found.kind != listed.kind || found.size != listed.size)
      return dir + "/" + found.path +
             " has changed since the report there was written (move it away first)";
    found.crc = listed.crc;
    kept.push_back(found);
    haveListed = marker.entry(listed);
    haveFound = walk.next(found);
  }
  if (sums) {
    // Every file read whole, many at once: their reading waits on the disk.
    std::vector<std::uint32_t> crcs(kept.size());
    std::size_t failed = 0;
    if (const int err = onFiles(
            kept, 16,
            [&](const item_t& item) {
              std::uint32_t& crc = crcs[static_cast<std::size_t>(&item - kept.data())];
              crc = item.crc;
              return item.shared && !readShared ? 0 : checksum(dir + "/" + item.path, crc, false);
            },
            failed)) {
      refused = false;
      return dir + "/" + kept[failed].path + ": " + errnoText(err);
    }
    for (std::size_t k = 0; k < kept.size(); ++k)
      if (kept[k].kind == 'F' && crcs[k] != kept[k].crc)
        return dir + "/" + kept[k].path +
               " has changed since the report there was written (move it away first)";
  }
  if (items) items->insert(items->end(), kept.begin(), kept.end());
  return {};
}

// Calls `each` on every file among `items` on up to `threads` threads: many small files, whose
// syncs and removals wait on the disk, go together. The first that fails (its errno) stops
// the rest; it is in `failed`. 0 when none failed.
int onFiles(const std::vector<item_t>& items, std::size_t threads,
            const std::function<int(const item_t&)>& each, std::size_t& failed) noexcept {
  std::atomic<std::size_t> next{0};
  std::atomic<int> err{0};
  std::atomic<std::size_t> at{items.size()};
  const auto work = [&]() noexcept {
    for (std::size_t k; (k = next.fetch_add(1)) < items.size();) {
      if (items[k].kind != 'F') continue;
      int e = ENOMEM;
      try {
        e = each(items[k]);
      } catch (const std::bad_alloc&) {
      }
      if (e != 0) {
        int none = 0;
        if (err.compare_exchange_strong(none, e)) at = k;
        next = items.size();
      }
    }
  };
  // Threads that wait on the disk hold no core; fewer: every file is seen all the same.
  pool::crew_t crew;
  crew.waiting(static_cast<unsigned>(std::min(threads, items.size() / 64 + 1) - 1),
               [&](unsigned) { work(); });
  work();
  crew.join();
  failed = at;
  return err;
}

// Whether the file open as fd holds exactly `bytes`, read from its start.
bool holdsBytes(int fd, const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, 16384> buf;
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() - at || std::memcmp(buf.data(), bytes.data() + at, got) != 0)
      return false;
    at += got;
  }
}

std::string markerLine(const item_t& item) {
  if (item.kind == 'D') return "D " + item.path + "\n";
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(item.crc));
  return "F " + std::to_string(item.size) + " " + crc + " " + item.path + "\n";
}

// Removes what the folder's marker lists, then the folder; stops at anything else. A folder
// whose marker gives sizes alone stays whole: a file changed at the same size is not told.
std::string removeReport(const std::string& dir) {
  bool refused = false, summed = false;
  std::vector<item_t> items;
  if (std::string why = unlisted(dir, refused, &items, &summed, false); !why.empty()) return why;
  if (!summed)
    return "its marker, of an earlier version, gives no checksums, so a file changed there "
           "could go unseen: nothing of it was removed";
  // The files first. Those with other names (thumbnails the new report keeps) free nothing:
  // here, one by one. The others on many threads: a file system that discards what is freed
  // waits on the disk for each (2000 thumbnails took seconds one by one), where threads
  // that free nothing only wait on each other for the folder.
  std::vector<item_t> freed;
  for (item_t& item : items) {
    if (item.kind != 'F' || !item.shared) {
      freed.push_back(std::move(item));
      continue;
    }
    if (::unlink((dir + "/" + item.path).c_str()) != 0)
      return dir + "/" + item.path + ": " + errnoText(errno);
  }
  std::size_t failed = 0;
  if (const int err = onFiles(
          freed, 16,
          [&](const item_t& item) {
            return ::unlink((dir + "/" + item.path).c_str()) == 0 ? 0 : errno;
          },
          failed))
    return dir + "/" + freed[failed].path + ": " + errnoText(err);
  for (auto it = freed.rbegin(); it != freed.rend(); ++it) {
    const std::string path = dir + "/" + it->path;
    if (it->kind == 'D' && ::rmdir(path.c_str()) != 0) return path + ": " + errnoText(errno);
  }
  const std::string marker = dir + "/" + reportMarker;
  if (::unlink(marker.c_str()) != 0) return marker + ": " + errnoText(errno);
  if (::rmdir(dir.c_str()) != 0) return dir + ": " + errnoText(errno);
  return {};
}

std::string fullFigure(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// A figure the pages show, by its key in the address and records.js: our four, then the
// measures asked for under their names in balance.csv.
struct column_t {
  std::string key, head;
};
std::vector<column_t> shownColumns(measureSet_t asked) {
  std::vector<column_t> c = {
      {"x", "X_Balance"}, {"y", "Y_Balance"}, {"r", "Rect_Balance"}, {"a", "Average_Br-s"}};
  fieldMeasures_t names;
  names.asked = asked;
  for (const auto& [name, v] : fieldFigures(names)) c.push_back({name, name});
  return c;
}
// Our figures have no histogram of their own past these (X and Y are the scatter plot).
constexpr std::size_t firstMeasure = 4;

// The item's shown figures in shownColumns' order; all empty unless it was measured.
std::vector<std::optional<double>> shownValues(const reportItem_t& item, measureSet_t asked) {
  std::vector<std::optional<double>> v;
  if (item.status != balanceStatus_t::measured_e) {
    v.resize(shownColumns(asked).size());
    return v;
  }
  v = {item.x, item.y, item.rect, item.avg};
  fieldMeasures_t f = item.field;
  f.asked = asked;
  for (const auto& [name, value] : fieldFigures(f)) v.push_back(value);
  return v;
}

const char* const styleText = R"(
body{font:14px/1.4 sans-serif;margin:16px;color:#222;background:#fff}
h1{font-size:20px;margin:0 0 8px}
h2{font-size:16px;margin:16px 0 6px}
[hidden]{display:none!important}
.plots{display:flex;flex-wrap:wrap;gap:16px;align-items:flex-start}
.plots figure{margin:0}
.hists{display:flex;flex-wrap:wrap;gap:12px;flex:1 1 460px}
.plots figcaption{font-weight:bold;margin-bottom:4px}
svg text{font:11px sans-serif;fill:#444}
.legend{max-width:900px}
.legend dt{font-weight:bold}
.legend dd{margin:0 0 4px 16px}
nav{margin:8px 0}
#tools{margin:8px 0;display:flex;gap:12px;align-items:center;flex-wrap:wrap}
ul.pics{list-style:none;padding:0;margin:0;display:grid;gap:12px;
grid-template-columns:repeat(auto-fill,minmax(266px,1fr))}
ul.pics li{border:1px solid #ccc;border-radius:4px;padding:4px;background:#fafafa;min-width:0}
ul.pics li:target{outline:3px solid #d00}
.t{display:flex;width:256px;height:256px;margin:0 auto;align-items:center;justify-content:center;background:#e8e8e8}
.t img{display:block}
.n{font-weight:bold;overflow-wrap:anywhere;margin:4px 0}
.f{border-collapse:collapse;font-size:13px}
.f th{text-align:left;font-weight:normal;padding-right:8px;color:#555}
.f td,.summary td{text-align:right;font-variant-numeric:tabular-nums}
.summary{border-collapse:collapse;margin:12px 0;font-size:13px}
.summary caption{text-align:left;font-weight:bold;margin-bottom:4px}
.summary th,.summary td{padding:2px 8px;border-bottom:1px solid #ddd}
.summary th{text-align:left;font-weight:normal;color:#555}
.summary thead th{font-weight:bold;color:#222;text-align:right}
path.kept{fill:none;stroke:#1857b8;stroke-opacity:.55;stroke-width:7;stroke-linecap:round}
.why{color:#a00;margin:4px 0}
circle.p{fill:#1857b8;fill-opacity:.55}
)";

// Sorting and the filter; without them the list stays in the order given. With records.js
// (vantorilRecords) they reach every picture of the report, else the page's own, and the
// first page's scatter plot, histograms and summary follow the name filter. A view is also
// chosen by the address: ?key=x&desc=1&q=text. Figures are shown as shownFigure() shows them.
const char* const scriptText = R"(
(function(){
var ul=document.getElementById('pics'),tools=document.getElementById('tools');
if(!ul||!tools)return;
tools.hidden=false;
var all=window.vantorilRecords||null,page=+ul.getAttribute('data-page');
var items=Array.prototype.slice.call(ul.children);
var key=document.getElementById('key'),desc=document.getElementById('desc');
var q=document.getElementById('q'),shown=document.getElementById('shown');
var more=document.getElementById('more'),limit=500,showing=0,picked=null;
if(!all&&document.querySelector('nav.pages a')){
document.getElementById('keyt').textContent='Sort this page by';
document.getElementById('qt').textContent='Names on this page containing';}
var col={x:2,y:3,r:4,a:5,b:11},heads=[['X_Balance','x'],['Y_Balance','y'],
['Rect_Balance','r'],['Average_Br-s','a']],ms=ul.getAttribute('data-measures');
(ms?ms.split(','):[]).forEach(function(m,i){col[m]=12+i;heads.push([m,m]);});
function val(li,k){var v=li.getAttribute('data-'+k);return v===null||v===''?null:+v;}
function order(x,y,d){if(x===null||y===null)return x===y?0:x===null?1:-1;return x===y?0:d*(x-y);}
function pageName(p){return p===1?'index.html':'page'+p+'.html';}
function fig(v){var a=Math.abs(v),s=a.toFixed(4),e=a.toFixed(30),d=e.indexOf('.');
if(/^50*$/.test(e.slice(d+5))&&+e.charAt(d+4)%2===0)s=e.slice(0,d+5);
return (v<0&&/[1-9]/.test(s)?'-':'')+s;}
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;
if(text!==undefined)e.textContent=text;return e;}
var own={};items.forEach(function(li){own[li.id]=li;});
function make(r){
if(own['p'+r[0]])return own['p'+r[0]];
var li=el('li'),a=el('a','t');li.id='p'+r[0];li.setAttribute('data-i',r[0]);
if(r[2]!==null)heads.forEach(function(h){if(r[col[h[1]]]!==null)
li.setAttribute('data-'+h[1],r[col[h[1]]]);});
a.href=(r[1]===page?'':pageName(r[1]))+'#p'+r[0];
if(r[6]){var img=el('img');img.src='thumbs/'+r[0]+'.jpg';img.width=r[6];img.height=r[7];
img.alt='';img.loading='lazy';a.appendChild(img);}
li.appendChild(a);
var n=el('div','n',r[8]);if(r[9]!==r[8])n.title=r[9];li.appendChild(n);
if(r[2]!==null){var t=el('table','f');
heads.forEach(function(h){var v=r[col[h[1]]],tr=el('tr');tr.appendChild(el('th','',h[0]));
tr.appendChild(el('td','',v===null?'\u2013':fig(v)));t.appendChild(tr);});li.appendChild(t);}
else if(r[10])li.appendChild(el('p','why',r[10]));
return li;}
function summary(v){var n=v.length,s={count:n};if(!n)return s;var sum=0,i;
for(i=0;i<n;i++)sum+=v[i];s.mean=sum/n;
if(n>1){var sq=0;for(i=0;i<n;i++)sq+=(v[i]-s.mean)*(v[i]-s.mean);s.sd=Math.sqrt(sq/(n-1));}
v=v.slice().sort(function(a,b){return a-b;});
function at(p){var pos=p*(n-1),k=Math.floor(pos),t=pos-k;if(k+1>=n)return v[k];
var a=v[k],b=v[k+1];return t>=0.5?b-(b-a)*(1-t):a+(b-a)*t;}
s.min=v[0];s.q1=at(0.25);s.median=at(0.5);s.q3=at(0.75);s.max=v[n-1];return s;}
function values(recs,k){var c=col[k],v=[];recs.forEach(function(r){
if(r[c]!==null&&r[c]!==undefined)v.push(r[c]);});return v;}
function plots(recs){
var sum=document.getElementById('summary');
if(sum){var keys=Array.prototype.map.call(sum.querySelectorAll('th[data-key]'),
function(th){return th.getAttribute('data-key');}),got=keys.map(function(k){
return summary(values(recs,k));});
Array.prototype.forEach.call(sum.querySelectorAll('tr[data-stat]'),function(tr){
var st=tr.getAttribute('data-stat'),td=tr.querySelectorAll('td');
got.forEach(function(s,j){var v=s[st];td[j].textContent=st==='count'?String(v):
v===undefined?'':fig(v);});});}
Array.prototype.forEach.call(document.querySelectorAll('svg.hist'),function(svg){
var rg=svg.getAttribute('data-range').split(' '),lo=+rg[0],hi=+rg[1],
bars=svg.querySelectorAll('rect.bar'),nb=bars.length,c=[],most=1,b;
for(b=0;b<nb;b++)c.push(0);
values(recs,svg.getAttribute('data-key')).forEach(function(v){var x=(v-lo)/(hi-lo)*nb;
c[!(x>=0)?0:x>=nb?nb-1:Math.floor(x)]++;});
c.forEach(function(n){if(n>most)most=n;});
for(b=0;b<nb;b++){var h=160*c[b]/most,t=bars[b].querySelector('title');
bars[b].setAttribute('y',(172-h).toFixed(1));bars[b].setAttribute('height',h.toFixed(1));
t.textContent=t.textContent.replace(/\d+$/,String(c[b]));}
svg.querySelector('text.most').textContent=String(most);});
var sc=document.getElementById('scatter');if(!sc)return;
var keep={};recs.forEach(function(r){keep[r[0]]=1;});
Array.prototype.forEach.call(sc.querySelectorAll('a[data-i]'),function(a){
a.style.display=keep[a.getAttribute('data-i')]?'':'none';});
var img=sc.querySelector('image'),old=sc.querySelector('path.kept');if(old)sc.removeChild(old);
if(!img)return;
var whole=recs.length===all.items.length;img.style.display=whole?'':'none';if(whole)return;
var vw=sc.getAttribute('data-view').split(' '),x0=+vw[0],y0=+vw[1],k=400/+vw[2],d='';
recs.forEach(function(r){if(r[2]!==null)d+='M'+(24+(r[2]-x0)*k).toFixed(1)+' '+
(24+(y0+ +vw[2]-r[3])*k).toFixed(1)+'h0';});
var p=document.createElementNS('http://www.w3.org/2000/svg','path');p.setAttribute('class','kept');
p.setAttribute('d',d);sc.appendChild(p);}
function showMore(){
var end=Math.min(picked.length,showing+limit),f=document.createDocumentFragment();
for(;showing<end;showing++)f.appendChild(make(picked[showing]));
ul.appendChild(f);more.hidden=showing>=picked.length;
shown.textContent=picked.length+' of '+all.items.length+' shown'+
(showing<picked.length?' (the first '+showing+')':'');}
var named=null;
function viewAll(){
var k=key.value,d=desc.checked?-1:1,s=q.value.toLowerCase();
if(named!==s){named=s;plots(s?all.items.filter(function(r){
return r[8].toLowerCase().indexOf(s)>=0;}):all.items);}
if(!k&&!s){picked=null;ul.textContent='';items.forEach(function(li){ul.appendChild(li);});
more.hidden=true;shown.textContent='';return;}
picked=all.items.filter(function(r){return r[8].toLowerCase().indexOf(s)>=0;});
if(k)picked.sort(function(a,b){return order(a[col[k]],b[col[k]],d)||a[0]-b[0];});
ul.textContent='';showing=0;showMore();}
function sortPage(){
var k=key.value,d=desc.checked?-1:1,v=items.slice();
if(k)v.sort(function(a,b){return order(val(a,k),val(b,k),d)||val(a,'i')-val(b,'i');});
v.forEach(function(li){ul.appendChild(li);});}
function filterPage(){
var s=q.value.toLowerCase(),n=0;
items.forEach(function(li){var m=li.querySelector('.n').textContent.toLowerCase().indexOf(s)>=0;
li.hidden=!m;if(m)n++;});
shown.textContent=n+' of '+items.length+' shown';}
if(all){named='';key.onchange=viewAll;desc.onchange=viewAll;q.oninput=viewAll;
more.onclick=showMore;}
else{key.onchange=sortPage;desc.onchange=sortPage;q.oninput=filterPage;}
var u=new URLSearchParams(location.search);
if(u.has('key')||u.has('q')){key.value=u.get('key')||'';desc.checked=u.get('desc')==='1';
q.value=u.get('q')||'';if(all)viewAll();else{sortPage();filterPage();}}
})();
)";

}  // namespace

std::string shownFigure(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  if (std::strcmp(buf, "-0.0000") == 0) return "0.0000";
  return buf;
}

summary_t summarize(std::vector<double> values) {
  summary_t s;
  s.count = values.size();
  if (values.empty()) return s;
  double sum = 0;
  for (const double v : values) sum += v;
  s.mean = sum / static_cast<double>(s.count);
  if (s.count > 1) {
    double squares = 0;
    for (const double v : values) squares += (v - s.mean) * (v - s.mean);
    s.sd = std::sqrt(squares / static_cast<double>(s.count - 1));
    s.hasSd = true;
  }
  std::sort(values.begin(), values.end());
  // Between the two values either side, from the nearer one (as numpy's default does).
  const auto at = [&](double p) {
    const double pos = p * static_cast<double>(s.count - 1);
    const auto k = static_cast<std::size_t>(std::floor(pos));
    const double t = pos - static_cast<double>(k);
    if (k + 1 >= s.count) return values[k];
    const double a = values[k], b = values[k + 1];
    return t >= 0.5 ? b - (b - a) * (1 - t) : a + (b - a) * t;
  };
  s.min = values.front();
  s.q1 = at(0.25);
  s.median = at(0.5);
  s.q3 = at(0.75);
  s.max = values.back();
  return s;
}

namespace {

// A histogram's range for values of a measure: from below the least to above the largest, on
// a step of a tenth of the power of ten within their spread.
void histogramRange(const std::vector<double>& values, double& lo, double& hi) {
  lo = 0;
  hi = 1;
  if (values.empty()) return;
  const auto [least, most] = std::minmax_element(values.begin(), values.end());
  const double spread = *most - *least;
  const double base = spread > 0 ? spread : std::max(std::fabs(*least), 1.0);
  const double unit = std::pow(10.0, std::floor(std::log10(base)) - 1);
  lo = std::floor(*least / unit) * unit;
  hi = std::ceil(*most / unit) * unit;
  if (hi <= lo) hi = lo + unit;
}

// The summary of every shown figure over the measured pictures: a column each, a statistic a
// row. The name filter computes its cells again over the pictures it keeps (data-key).
void putSummary(html::writer_t& w, const std::vector<column_t>& columns,
                const std::vector<std::vector<double>>& values) {
  std::vector<summary_t> sums;
  for (const std::vector<double>& v : values) sums.push_back(summarize(v));
  w.open("table", {{"class", "summary"}, {"id", "summary"}})
      .element("caption", "The measured pictures")
      .open("thead")
      .open("tr")
      .element("th", "");
  for (const column_t& c : columns) w.element("th", {{"data-key", c.key}}, c.head);
  w.close("tr").open("tr", {{"data-stat", "count"}}).element("th", "count");
  for (const summary_t& s : sums) w.element("td", std::to_string(s.count));
  w.close("tr").close("thead").open("tbody");
  const char* const stats[] = {"mean", "sd", "min", "q1", "median", "q3", "max"};
  const char* const heads[] = {"mean",   "standard deviation", "minimum", "25 %", "median", "75 %",
                               "maximum"};
  for (std::size_t k = 0; k < 7; ++k) {
    w.open("tr", {{"data-stat", stats[k]}}).element("th", heads[k]);
    for (const summary_t& s : sums) {
      const double v[] = {s.mean, s.sd, s.min, s.q1, s.median, s.q3, s.max};
      const bool shown = s.count > 0 && (k != 1 || s.hasSd);
      w.element("td", shown ? shownFigure(v[k]) : std::string());
    }
    w.close("tr");
  }
  w.close("tbody").close("table").line();
}

// What the figures mean, below the plots.
void putLegend(html::writer_t& w, measureSet_t asked) {
  w.open("dl", {{"class", "legend"}})
      .element("dt", "X_Balance, Y_Balance")
      .open("dd")
      .text("where the centre of blackness lies relative to the middle of the picture, each from ")
      .charRef("minus")
      .text(
          "1 to +1, x to the right, y upward. A pixel's blackness is 765 minus the sum of its "
          "three 8-bit colour values.")
      .close("dd")
      .element("dt", "Rect_Balance")
      .element("dd",
               "how far from the middle the blackness lies on average, measured on rectangles of "
               "the picture's own proportions: 0 at the middle, 1 on the border.")
      .element("dt", "Average_Br-s")
      .element("dd", "the average brightness: 0 black, 1 white.")
      .element("dt", "Summary")
      .open("dd")
      .text(
          "over the measured pictures where the figure is defined: the standard deviation "
          "with n ")
      .charRef("minus")
      .text(" 1; the quartiles between the two values either side, by their distance.")
      .close("dd");
  if (asked.dcm)
    w.element("dt", "dcm, dcm_x, dcm_y")
        .element("dd",
                 "the deviation of the centre of mass from the middle, in percent of half a side; "
                 "dcm_x and dcm_y its parts across and down.");
  if (asked.axes)
    w.element("dt", "axes_balance")
        .element("dd",
                 "the mean difference of mass either side of eight axes, in percent of the mass.");
  if (asked.symmetry)
    w.element("dt", "mirror_symmetry")
        .element("dd",
                 "dark pixels mirrored about the middle row and column (and a square's "
                 "diagonals), as a share of all pixel pairs, weighted towards the middle: a "
                 "uniform picture scores about 100, a white one nearly the most.");
  if (asked.homogeneity)
    w.element("dt", "homogeneity")
        .open("dd")
        .text("the entropy of the heavy part over a 10 ")
        .charRef("times")
        .text(" 10 grid, in percent of an even spread.")
        .close("dd");
  w.element("dt", "Thumbnails")
      .element("dd",
               "the red cross is the centre of blackness, the blue square the picture's middle.")
      .close("dl")
      .line();
}

}  // namespace

// Reads the whole file `path` into `text`. 0, or errno.
int readWhole(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

namespace {

// replaceRefusal(), and the entries of a report there in `items`; `readShared` as unlisted()
// takes it.
std::string refusal(const fs::path& dir, bool& refused, std::vector<item_t>* items,
                    bool readShared = true) {
  refused = false;
  const std::string name = dir.string();
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return name + ": " + errnoText(errno);
  }
  refused = true;
  if (S_ISLNK(st.st_mode)) return name + " is a symbolic link; give the folder itself";
  if (!S_ISDIR(st.st_mode)) return name + " exists and is not a folder";
  struct stat marker {};
  if (::lstat((dir / reportMarker).c_str(), &marker) == 0) {
    std::string why = unlisted(name, refused, items, nullptr, readShared);
    refused = refused && !why.empty();
    return why;
  }
  if (errno != ENOENT) {
    refused = false;
    return (dir / reportMarker).string() + ": " + errnoText(errno);
  }
  walk_t walk(name);
  item_t first;
  if (walk.next(first))
    return name + " holds " + first.path + " and no report of " + std::string(programName) +
           " (give a new or empty folder)";
  refused = false;
  return walk.why();
}

}  // namespace

std::string replaceRefusal(const fs::path& dir, bool& refused) {
  return refusal(dir, refused, nullptr);
}

std::string sharedFolder(const std::vector<listEntry_t>& list) {
  if (list.empty()) return {};
  std::size_t shared = list[0].name.rfind('/') + 1;  // 0 without a '/'
  for (const listEntry_t& e : list) {
    std::size_t k = 0;
    while (k < shared && k < e.name.size() && e.name[k] == list[0].name[k]) ++k;
    if (k < shared) shared = list[0].name.rfind('/', k == 0 ? 0 : k - 1) + 1;
    if (k == 0 || shared == 0) return {};
  }
  return list[0].name.substr(0, shared);
}

// Files of the report synced as they come, by position in the list: those that are synced
// whole need no sync before the swap; the first (in the list) that could not be is the
// report's failure.
struct reportWriter_t::early_t {
  explicit early_t(std::string folder) : Folder(std::move(folder)) {}
  early_t(const early_t&) = delete;
  early_t& operator=(const early_t&) = delete;

  // Starts the threads; false when none could be.
  bool start(unsigned threads, std::atomic<bool>& lost) noexcept {
    return Crew.waiting(threads, [this, &lost](unsigned) { run(lost); }) != 0;
  }
  void add(std::size_t position, std::string name) {
    if (Crew.started() == 0) return;
    {
      const std::lock_guard<std::mutex> lock(Mu);
      Queue.emplace_back(position, std::move(name));
    }
    Cv.notify_one();
  }
  // Syncs what is left and ends the threads.
  void stop() noexcept {
    {
      const std::lock_guard<std::mutex> lock(Mu);
      End = true;
    }
    Cv.notify_all();
    Crew.join();
  }
  // After stop(): whether `name` was synced, and the failure, if any.
  bool synced(const std::string& name) const { return Synced.count(name) != 0; }
  const std::string& failure() const { return Failure; }

 private:
  void run(std::atomic<bool>& lost) noexcept {
    for (;;) {
      std::pair<std::size_t, std::string> job;
      {
        std::unique_lock<std::mutex> lock(Mu);
        Cv.wait(lock, [&] { return End || !Queue.empty(); });
        if (Queue.empty()) return;
        job = std::move(Queue.front());
        Queue.pop_front();
      }
      try {
        const int err = syncPath(Folder + "/" + job.second, false);
        const std::lock_guard<std::mutex> lock(Mu);
        if (err == 0) {
          Synced.insert(job.second);
        } else if (job.first < FailedAt) {
          FailedAt = job.first;
          Failure = job.second + ": " + errnoText(err);
          lost = true;
        }
      } catch (const std::bad_alloc&) {
        // Not known to be synced: the sync before the swap does it.
      }
    }
  }

  std::string Folder;
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<std::pair<std::size_t, std::string>> Queue;
  bool End = false;
  pool::crew_t Crew;
  std::unordered_set<std::string> Synced;
  std::size_t FailedAt = static_cast<std::size_t>(-1);
  std::string Failure;
};

// The thumbnails of the report being replaced, by name in thumbs/ and by size.
struct reportWriter_t::earlier_t {
  earlier_t() = default;
  earlier_t(const earlier_t&) = delete;
  earlier_t& operator=(const earlier_t&) = delete;
  ~earlier_t() {
    if (thumbs >= 0) ::close(thumbs);
  }
  int thumbs = -1;
  std::unordered_map<std::string, std::uint64_t> sizes;
  std::unordered_multimap<std::uint64_t, std::string> bySize;
  // False once the file system refused a link: the rest are written.
  std::atomic<bool> links{true};
};

void reportWriter_t::earlyEnd_t::operator()(early_t* e) const noexcept {
  e->stop();
  delete e;
}

void reportWriter_t::syncEarly(std::size_t position) noexcept {
  try {
    if (linked("thumbs/" + std::to_string(listPosition(position)) + ".jpg")) return;
    if (!Early) {
      Early.reset(new early_t(Temp.string()));
      // Threads that wait on the disk; without them the sync before the swap does it.
      if (!Early->start(8, Lost)) return;
    }
    Early->add(position, "thumbs/" + std::to_string(listPosition(position)) + ".jpg");
  } catch (const std::bad_alloc&) {
  }
}

reportWriter_t::reportWriter_t(const std::string& dir) {
  std::error_code ec;  // no current folder: start() then says why
  fs::path p = fs::absolute(fs::path(dir), ec).lexically_normal();
  if (ec) DirProblem = dir + ": " + ec.message();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  Dir = p;
}

reportWriter_t::~reportWriter_t() {
  Early.reset();
  if (Thumbs >= 0) ::close(Thumbs);
  if (Csv >= 0) ::close(Csv);
  if (Started && !Done) {
    std::error_code ec;
    fs::remove_all(Temp, ec);
  }
}

void reportWriter_t::note(const std::string& why) {
  if (Failure.empty()) Failure = why;
  Lost = true;
}

void reportWriter_t::putCsv(const std::string& line) {
  CsvBuffer += line;
  CsvBuffer += '\n';
  if (CsvBuffer.size() < (std::size_t{1} << 20)) return;
  if (const int err = writeAll(Csv, CsvBuffer.data(), CsvBuffer.size()))
    note(csvName() + (": " + errnoText(err)));
  CsvBuffer.clear();
}

std::string reportWriter_t::start() {
  Refused = false;
  if (!DirProblem.empty()) return DirProblem;
  if (Dir == Dir.root_path() || !Dir.has_filename()) {
    Refused = true;
    return Dir.string() + ": the root folder is never replaced";
  }
  std::vector<item_t> earlier;
  if (std::string why = refusal(Dir, Refused, &earlier); !why.empty()) return why;
  std::string pattern =
      (Dir.parent_path() / ("." + Dir.filename().string() + ".new-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return "cannot make a folder beside " + Dir.string() + ": " + errnoText(errno);
  Temp = pattern;
  Started = true;
  // mkdtemp makes the folder private; a report is as readable as any folder the user makes.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(pattern.c_str(), 0777 & ~mask);
  std::error_code ec;
  fs::create_directory(Temp / "thumbs", ec);
  if (ec) return (Temp / "thumbs").string() + ": " + ec.message();
  Thumbs = ::open((Temp / "thumbs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Thumbs < 0) return (Temp / "thumbs").string() + ": " + errnoText(errno);
  // Thumbnails the same as the replaced report's are links to its files.
  if (!earlier.empty()) {
    auto e = std::make_unique<earlier_t>();
    e->thumbs = ::open((Dir / "thumbs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    constexpr std::size_t from = sizeof "thumbs/" - 1;
    for (const item_t& item : earlier) {
      if (e->thumbs < 0 || item.kind != 'F' || item.path.compare(0, from, "thumbs/") != 0 ||
          item.path.find('/', from) != std::string::npos)
        continue;
      e->sizes.emplace(item.path.substr(from), item.size);
      e->bySize.emplace(item.size, item.path.substr(from));
    }
    if (!e->sizes.empty()) Earlier = std::move(e);
  }
  Csv = ::open((Temp / csvName()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (Csv < 0) return (Temp / csvName()).string() + ": " + errnoText(errno);
  putCsv(Part.n > 1 ? itemHeader(Measures) : csvHeader(Measures));
  return {};
}

std::string reportWriter_t::thumbPath(std::size_t position) const noexcept {
  try {
    return (Temp / "thumbs" / (std::to_string(listPosition(position)) + ".jpg")).string();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string reportWriter_t::keepThumb(std::size_t position, const std::vector<std::uint8_t>& jpeg) {
  const std::size_t at = listPosition(position);
  const std::string name = std::to_string(at) + ".jpg";
  const auto crc = static_cast<std::uint32_t>(::crc32_z(0, jpeg.data(), jpeg.size()));
  if (Earlier && linkEarlier(name, jpeg)) {
    keptCrc(at, crc);
    return {};
  }
  const int err =
      writeWhole((Temp / "thumbs" / name).string(),
                 std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()), false);
  if (err == 0) keptCrc(at, crc);
  return err == 0 ? std::string() : errnoText(err);
}

void reportWriter_t::keptCrc(std::size_t listPos, std::uint32_t crc) noexcept {
  try {
    const std::lock_guard<std::mutex> lock(CrcMu);
    if (ThumbCrcs.size() <= listPos) ThumbCrcs.resize(std::max(listPos + 1, ThumbCrcs.size() * 2));
    ThumbCrcs[listPos] = (std::uint64_t{1} << 32) | crc;
  } catch (const std::bad_alloc&) {
    // Not known: sealing reads the thumbnail back.
  }
}

bool reportWriter_t::keptCrc(const std::string& path, std::uint32_t& crc) {
  constexpr std::string_view folder = "thumbs/", type = ".jpg";
  if (path.size() <= folder.size() + type.size() || path.compare(0, folder.size(), folder) != 0 ||
      path.compare(path.size() - type.size(), type.size(), type) != 0)
    return false;
  std::size_t at = 0;
  const char* first = path.data() + folder.size();
  const char* last = path.data() + path.size() - type.size();
  const auto [end, ec] = std::from_chars(first, last, at);
  if (ec != std::errc() || end != last) return false;
  const std::lock_guard<std::mutex> lock(CrcMu);
  if (at >= ThumbCrcs.size() || (ThumbCrcs[at] >> 32) == 0) return false;
  crc = static_cast<std::uint32_t>(ThumbCrcs[at]);
  return true;
}

// Links thumbs/NAME to a file of the earlier report holding exactly `jpeg`: the one of the
// same name, else a few of the same size (a picture moved in the list). False when none is.
bool reportWriter_t::linkEarlier(const std::string& name, const std::vector<std::uint8_t>& jpeg) {
  earlier_t& e = *Earlier;
  std::vector<const std::string*> tries;
  if (const auto it = e.sizes.find(name); it != e.sizes.end() && it->second == jpeg.size())
    tries.push_back(&it->first);
  for (auto [it, end] = e.bySize.equal_range(jpeg.size()); it != end && tries.size() < 4; ++it)
    if (it->second != name) tries.push_back(&it->second);
  for (const std::string* from : tries) {
    if (!e.links.load(std::memory_order_relaxed)) return false;
    const int fd =
        ::openat(e.thumbs, from->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      static_cast<std::uint64_t>(st.st_size) == jpeg.size() && holdsBytes(fd, jpeg);
    ::close(fd);
    if (!same) continue;
    if (::linkat(e.thumbs, from->c_str(), Thumbs, name.c_str(), 0) != 0) {
      if (errno == EXDEV || errno == EPERM || errno == ENOTSUP || errno == ENOSYS) e.links = false;
      continue;
    }
    // Made by name: it must be the file just compared.
    struct stat made {};
    if (::fstatat(Thumbs, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == st.st_dev && made.st_ino == st.st_ino) {
      const std::lock_guard<std::mutex> lock(LinkedMu);
      Linked.insert("thumbs/" + name);
      return true;
    }
    ::unlinkat(Thumbs, name.c_str(), 0);
  }
  return false;
}

bool reportWriter_t::linked(const std::string& path) {
  const std::lock_guard<std::mutex> lock(LinkedMu);
  return Linked.count(path) != 0;
}

bool reportWriter_t::holds(const std::string& path) const noexcept {
  try {
    std::error_code ec;
    const fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec) return false;
    const std::string beside = "." + Dir.filename().string() + ".";
    for (fs::path up = p; up.has_relative_path(); up = up.parent_path()) {
      if (up == Dir) return true;
      const std::string name = up.filename().string();
      if (up.parent_path() == Dir.parent_path() && name.rfind(beside, 0) == 0 &&
          (name.compare(beside.size(), 4, "new-") == 0 ||
           name.compare(beside.size(), 4, "old-") == 0))
        return true;
    }
  } catch (const std::bad_alloc&) {
  }
  return false;
}

std::string reportWriter_t::pageName(std::size_t page) const {
  return page == 1 ? "index.html" : "page" + std::to_string(page) + ".html";
}

// Links to every page: first, previous, each by its number, next and last.
html::markup_t reportWriter_t::navText(std::size_t page, std::size_t pages) const {
  html::writer_t w;
  w.open("nav", {{"class", "pages"}});
  if (pages > 1) {
    const auto link = [&](std::size_t p, const std::string& text) {
      w.element("a", {{"href", pageName(p)}}, text);
    };
    if (page > 1) {
      link(1, "First");
      w.text(" · ");
      link(page - 1, "Previous");
    } else {
      w.text("First · Previous");
    }
    w.text(" · Pages:");
    for (std::size_t p = 1; p <= pages; ++p) {
      w.text(" ");
      if (p == page)
        w.element("b", std::to_string(p));
      else
        link(p, std::to_string(p));
    }
    w.text(" · ");
    if (page < pages) {
      link(page + 1, "Next");
      w.text(" · ");
      link(pages, "Last");
    } else {
      w.text("Next · Last");
    }
  }
  w.close("nav").line();
  return w.take();
}

// Puts the links into a page written before the number of pages was known.
void reportWriter_t::linkPage(std::size_t page, std::size_t pages) {
  const std::string path = (Temp / pageName(page)).string();
  std::string text;
  int err = readWhole(path, text);
  if (err == 0) {
    const std::string& pending = navPending().str();
    const html::markup_t nav = navText(page, pages);
    for (std::size_t at = 0; (at = text.find(pending, at)) != std::string::npos;) {
      text.replace(at, pending.size(), nav.str());
      at += nav.str().size();
    }
    err = ::unlink(path.c_str()) == 0 ? writeWhole(path, text, false) : errno;
  }
  if (err != 0) note(pageName(page) + ": " + errnoText(err));
}

namespace {

bool parseFigure(const std::string& text, double& v) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(v);
}

bool parseWhole(const std::string& text, std::uint64_t limit, std::uint64_t& v) {
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  v = std::stoull(text);
  return v <= limit;
}

constexpr const char* statusLetters = "mux";  // measured, undefined, unusable

}  // namespace

std::string itemLine(const reportItem_t& item, std::size_t position) {
  const char letter = item.status == balanceStatus_t::measured_e    ? 'm'
                      : item.status == balanceStatus_t::undefined_e ? 'u'
                                                                    : 'x';
  return std::to_string(position) + "," + letter + "," + fullFigure(item.x) + "," +
         fullFigure(item.y) + "," + fullFigure(item.rect) + "," + fullFigure(item.avg) + "," +
         (item.bright ? "1" : "0") + "," + std::to_string(item.thumbWidth) + "," +
         std::to_string(item.thumbHeight) + "," + csvField(item.why) + "," +
         csvField(item.thumbNote) + "," + csvField(item.file) + "," + csvField(item.csv) + [&] {
           std::string m;
           for (const auto& [name, v] : fieldFigures(item.field))
             m += "," + (v ? fullFigure(*v) : std::string());
           return m;
         }();
}

std::string itemHeader(measureSet_t asked) {
  fieldMeasures_t names;
  names.asked = asked;
  std::string h = itemColumns;
  for (const auto& [name, v] : fieldFigures(names)) h += std::string(",") + name;
  return h;
}

std::optional<measureSet_t> itemMeasures(const std::vector<std::string>& header) {
  // Names of columns hold no comma: the line is its fields joined. Each set of measures has
  // columns of its own.
  std::string line;
  for (std::size_t k = 0; k < header.size(); ++k) {
    if (header[k].find(',') != std::string::npos) return std::nullopt;
    line += (k == 0 ? "" : ",") + header[k];
  }
  for (unsigned bits = 0; bits < 16; ++bits) {
    const measureSet_t asked{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    if (itemHeader(asked) == line) return asked;
  }
  return std::nullopt;
}

std::optional<reportItem_t> parseItem(const std::vector<std::string>& f, measureSet_t asked,
                                      std::size_t& position) {
  fieldMeasures_t measures;
  measures.asked = asked;
  const std::size_t extra = fieldFigures(measures).size();
  if (f.size() != 13 + extra || f[1].size() != 1 ||
      std::strchr(statusLetters, f[1][0]) == nullptr || (f[6] != "0" && f[6] != "1") ||
      f[11].empty() || f[12].empty())
    return std::nullopt;
  reportItem_t item;
  std::uint64_t pos = 0, w = 0, h = 0;
  if (!parseWhole(f[0], std::uint64_t{1} << 62, pos) || pos == 0 ||
      !parseWhole(f[7], thumbSide, w) || !parseWhole(f[8], thumbSide, h) || (w == 0) != (h == 0) ||
      !parseFigure(f[2], item.x) || !parseFigure(f[3], item.y) || !parseFigure(f[4], item.rect) ||
      !parseFigure(f[5], item.avg))
    return std::nullopt;
  position = static_cast<std::size_t>(pos);
  item.status = f[1] == "m"   ? balanceStatus_t::measured_e
                : f[1] == "u" ? balanceStatus_t::undefined_e
                              : balanceStatus_t::unusable_e;
  item.bright = f[6] == "1";
  item.thumbWidth = static_cast<std::uint32_t>(w);
  item.thumbHeight = static_cast<std::uint32_t>(h);
  item.why = f[9];
  item.thumbNote = f[10];
  item.file = f[11];
  item.csv = f[12];
  // The measures in fieldFigures' order; an empty field is one not defined.
  std::optional<double>* const slots[] = {
      &measures.dcm,         &measures.dcmX,           &measures.dcmY,
      &measures.axesBalance, &measures.mirrorSymmetry, &measures.homogeneity};
  const bool on[] = {asked.dcm,  asked.dcm,      asked.dcm,
                     asked.axes, asked.symmetry, asked.homogeneity};
  for (std::size_t k = 0, col = 13; k < 6; ++k) {
    if (!on[k]) continue;
    const std::string& text = f[col++];
    if (text.empty()) continue;
    double v = 0;
    if (!parseFigure(text, v)) return std::nullopt;
    *slots[k] = v;
  }
  item.field = measures;
  return item;
}

void reportWriter_t::add(const record_t& r, std::size_t position) noexcept {
  try {
    // A thumbnail made but not written is a report that cannot be written whole.
    if (!r.thumbWriteError.empty())
      note("thumbs/" + fs::path(thumbPath(position)).filename().string() + ": " +
           r.thumbWriteError);
    reportItem_t item;
    item.file = r.file;
    item.status = r.m.status;
    item.x = r.m.xBalance;
    item.y = r.m.yBalance;
    item.rect = r.m.rectBalance;
    item.avg = r.m.averageBr;
    item.bright = brightnessDefined(r.m);
    if (r.m.status == balanceStatus_t::undefined_e) item.why = notDefinedText;
    if (r.m.status == balanceStatus_t::unusable_e) item.why = unusableText(r.m.problem);
    item.thumbWidth = r.thumbWidth;
    item.thumbHeight = r.thumbHeight;
    item.thumbNote = r.thumbProblem;
    if (r.thumbWidth != 0 && r.thumbWriteError.empty()) syncEarly(position);
    item.csv = csvLine(r);
    item.field = r.field;
    item.field.asked = Measures;
    if (Part.n > 1) {
      ++Count;
      putCsv(itemLine(item, listPosition(position)));
    } else {
      addEntry(item, position);
    }
  } catch (const std::bad_alloc&) {
    note("out of memory");
  }
}

void reportWriter_t::addItem(const reportItem_t& item, std::size_t position) noexcept {
  try {
    addEntry(item, position);
  } catch (const std::bad_alloc&) {
    note("out of memory");
  }
}

void reportWriter_t::addEntry(const reportItem_t& r, std::size_t position) {
  const std::size_t seq = ++Count;
  const std::size_t pos = position;
  putCsv(r.csv);
  const bool measured = r.status == balanceStatus_t::measured_e;
  Undefined += r.status == balanceStatus_t::undefined_e;
  Unusable += r.status == balanceStatus_t::unusable_e;
  // Named as the tool names files in its messages: control characters and bytes that are
  // not UTF-8 quoted as a shell reads them back.
  // Shown below the folder that all names share, able to break after each '/'.
  const bool below = !Base.empty() && r.file.size() > Base.size() && r.file.rfind(Base, 0) == 0;
  const std::string whole = shellQuoted(r.file);
  const std::string plain = below ? shellQuoted(r.file.substr(Base.size())) : whole;
  Points.push_back({static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.rect),
                    static_cast<float>(r.avg), pos, measured, r.bright});
  if (measured && Names.size() <= reportRasterPoints) Names.push_back(whole);  // tooltips
  const std::vector<column_t> columns = shownColumns(Measures);
  const std::vector<std::optional<double>> values = shownValues(r, Measures);
  Values.resize(columns.size());
  for (std::size_t k = 0; k < values.size(); ++k)
    if (values[k]) Values[k].push_back(*values[k]);
  if (r.bright) BrightAvg.push_back(r.avg);
  if (seq <= reportScriptPictures) {
    // [position, page, x, y, rect, avg, thumbnail width, height, name shown, whole name, why,
    // avg where defined, the measures asked for...]
    const auto figureOrNull = [&](double v) { return measured ? fullFigure(v) : "null"; };
    Records += "[" + std::to_string(pos) + "," +
               std::to_string((seq - 1) / reportPagePictures + 1) + "," + figureOrNull(r.x) + "," +
               figureOrNull(r.y) + "," + figureOrNull(r.rect) + "," + figureOrNull(r.avg) + "," +
               std::to_string(r.thumbWidth) + "," + std::to_string(r.thumbHeight) + "," +
               jsonString(below ? shellQuoted(r.file.substr(Base.size())) : shellQuoted(r.file)) +
               "," + jsonString(shellQuoted(r.file)) + "," + jsonString(r.why) + "," +
               (r.bright ? fullFigure(r.avg) : "null");
    for (std::size_t k = firstMeasure; k < values.size(); ++k)
      Records += "," + (values[k] ? fullFigure(*values[k]) : std::string("null"));
    Records += "],\n";
  } else {
    Records.clear();
    Records.shrink_to_fit();
  }

  const std::string id = "p" + std::to_string(pos);
  std::vector<html::attr_t> attrs = {{"id", id}};
  const std::string at = std::to_string(pos);
  attrs.push_back({"data-i", at});
  // Sort keys of the page's own pictures, where records.js holds none.
  std::vector<std::string> names, figures;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!values[k]) continue;
    names.push_back("data-" + columns[k].key);
    figures.push_back(fullFigure(*values[k]));
  }
  for (std::size_t k = 0; k < names.size(); ++k) attrs.push_back({names[k], figures[k]});
  html::writer_t w;
  w.open("li", attrs).open("a", {{"class", "t"}, {"href", "#" + id}});
  if (r.thumbWidth != 0)
    w.single("img", {{"src", "thumbs/" + at + ".jpg"},
                     {"width", std::to_string(r.thumbWidth)},
                     {"height", std::to_string(r.thumbHeight)},
                     {"alt", ""},
                     {"loading", "lazy"}});
  w.close("a");
  if (below)
    w.open("div", {{"class", "n"}, {"title", whole}});
  else
    w.open("div", {{"class", "n"}});
  // Able to break after each '/'.
  for (std::size_t from = 0; from < plain.size();) {
    const std::size_t slash = plain.find('/', from);
    if (slash == std::string::npos) {
      w.text(std::string_view(plain).substr(from));
      break;
    }
    w.text(std::string_view(plain).substr(from, slash + 1 - from)).single("wbr", {});
    from = slash + 1;
  }
  w.close("div");
  if (measured) {
    w.open("table", {{"class", "f"}});
    for (std::size_t k = 0; k < values.size(); ++k)
      w.open("tr")
          .element("th", columns[k].head)
          .element("td", values[k] ? shownFigure(*values[k]) : std::string("–"))
          .close("tr");
    w.close("table");
  } else {
    w.element("p", {{"class", "why"}}, r.why);
  }
  if (r.status != balanceStatus_t::unusable_e && r.thumbWidth == 0 && !r.thumbNote.empty())
    w.open("p", {{"class", "why"}}).text("No thumbnail: ").text(r.thumbNote).text(".").close("p");
  w.close("li").line();

  std::vector<entry_t>& page = seq <= reportPagePictures ? First : Current;
  if (&page == &Current && !Current.empty() && (seq - 1) % reportPagePictures == 0)
    writePage((seq - 2) / reportPagePictures + 1, false);
  page.push_back({pos, w.take()});
}

void reportWriter_t::writePage(std::size_t page, bool last) {
  std::vector<entry_t>& entries = page == 1 ? First : Current;
  bool rasterPlot = false;
  const std::size_t pages = (Count + reportPagePictures - 1) / reportPagePictures;
  const std::string range = entries.empty() ? std::string()
                                            : std::to_string(entries.front().position) + "–" +
                                                  std::to_string(entries.back().position);
  html::writer_t w;
  w.doctype()
      .line()
      .open("html", {{"lang", "en"}})
      .open("head")
      .single("meta", {{"charset", "utf-8"}})
      .single("meta", {{"name", "viewport"}, {"content", "width=device-width"}})
      .single("link", {{"rel", "icon"}, {"href", "data:,"}})
      .element("title", page == 1 ? "Blackness balance of " + std::to_string(Count) + " pictures"
                                  : "Pictures " + range)
      .style(styleText)
      .close("head")
      .open("body")
      .line()
      .element("h1", page == 1 ? "Blackness balance of " + std::to_string(Count) +
                                     (Count == 1 ? " picture" : " pictures")
                               : "Pictures " + range)
      .line();

  // A page written before the last is not yet known to have followers: finish() puts in its
  // links.
  const html::markup_t nav = last ? navText(page, pages) : navPending();
  w.put(nav);
  if (page == 1 && !HeadNote.empty())
    w.element("p", {{"class", "why"}, {"id", "missing"}}, HeadNote).line();

  const std::vector<column_t> columns = shownColumns(Measures);
  Values.resize(columns.size());
  if (page == 1) {
    std::size_t measured = 0;
    for (const point_t& p : Points) measured += p.measured;
    w.open("p")
        .text(std::to_string(measured) + " measured, " + std::to_string(Undefined) +
              " totally black or white, " + std::to_string(Unusable) +
              " not measured. The figures of every picture are in ")
        .element("a", {{"href", "balance.csv"}}, "balance.csv")
        .text(".")
        .close("p")
        .line();
    w.open("div", {{"class", "plots"}})
        .open("figure")
        .element("figcaption", "X_Balance against Y_Balance");
    const plotView_t view = fitView(Points);
    const bool raster = measured > reportRasterPoints;
    rasterPlot = raster;
    if (raster) {
      std::error_code ec;
      fs::create_directory(Temp / "plots", ec);
      const std::string why =
          ec ? ec.message()
             : writeScatterPng((Temp / "plots" / "scatter.png").string(), Points, view);
      if (!why.empty()) note("plots/scatter.png: " + why);
    }
    scatterSvg(w, Points, Names, view, raster);
    w.close("figure").line();
    // Each histogram names the column of records.js it counts, so that the name filter can
    // count again over the pictures it keeps.
    const auto histogram = [&](const std::string& head, const std::vector<double>& values,
                               const std::string& key, double lo, double hi) {
      w.open("figure").element("figcaption", head);
      histogramSvg(w, values, head.c_str(), lo, hi, key);
      w.close("figure").line();
    };
    w.open("div", {{"class", "hists"}});
    histogram("Rect_Balance", Values[2], "r", 0, 1);
    histogram("Average_Br-s", BrightAvg, "b", 0, 1);
    for (std::size_t k = firstMeasure; k < columns.size(); ++k) {
      double lo = 0, hi = 1;
      histogramRange(Values[k], lo, hi);
      histogram(columns[k].head, Values[k], columns[k].key, lo, hi);
    }
    w.close("div").close("div").line();
    putSummary(w, columns, Values);
    putLegend(w, Measures);
  }

  // Sorting and the filter reach every picture through records.js, where there is one.
  if (page == 1 && pages > 1 && Count > reportScriptPictures)
    w.element("p", "This report holds more than " + std::to_string(reportScriptPictures) +
                       " pictures: sorting and the name filter reach the pictures of the page "
                       "shown.")
        .line();
  w.open("div", {{"id", "tools"}, {"hidden"}})
      .open("label")
      .element("span", {{"id", "keyt"}}, "Sort by")
      .text(" ")
      .open("select", {{"id", "key"}})
      .element("option", {{"value", ""}}, "the order given")
      .element("option", {{"value", "x"}}, "X_Balance")
      .element("option", {{"value", "y"}}, "Y_Balance")
      .element("option", {{"value", "r"}}, "Rect_Balance")
      .element("option", {{"value", "a"}}, "Average_Br-s");
  for (std::size_t k = firstMeasure; k < columns.size(); ++k)
    w.element("option", {{"value", columns[k].key}}, columns[k].head);
  std::string measureKeys;
  for (std::size_t k = firstMeasure; k < columns.size(); ++k)
    measureKeys += (measureKeys.empty() ? "" : ",") + columns[k].key;
  w.close("select")
      .close("label")
      .open("label")
      .single("input", {{"type", "checkbox"}, {"id", "desc"}})
      .text(" descending")
      .close("label")
      .open("label")
      .element("span", {{"id", "qt"}}, "Name contains")
      .text(" ")
      .single("input", {{"type", "search"}, {"id", "q"}})
      .close("label")
      .element("span", {{"id", "shown"}}, "")
      .close("div")
      .line()
      .open("ul", {{"class", "pics"},
                   {"id", "pics"},
                   {"data-page", std::to_string(page)},
                   {"data-measures", measureKeys}})
      .line();
  for (const entry_t& e : entries) w.put(e.html);
  w.close("ul")
      .line()
      .open("p")
      .element("button", {{"type", "button"}, {"id", "more"}, {"hidden"}}, "Show more")
      .close("p")
      .line()
      .put(nav)
      .script("", {{"src", "records.js"}})
      .line()
      .script(scriptText)
      .line();
  if (page == 1 && rasterPlot) rasterClickScript(w, Points, fitView(Points));
  w.close("body").close("html").line();
  entries.clear();

  if (const int err = writeWhole((Temp / pageName(page)).string(), w.str(), false))
    note(pageName(page) + ": " + errnoText(err));
}

std::string reportWriter_t::finish() {
  Refused = false;
  if (!Started) return "the report was not started";
  const std::size_t pages = (Count + reportPagePictures - 1) / reportPagePictures;
  if (Part.n <= 1) {
    // Past reportScriptPictures the pages sort and filter their own pictures; the pages
    // written before that was known load records.js all the same.
    const std::string records = Count <= reportScriptPictures
                                    ? "var vantorilRecords={items:[\n" + Records + "]};\n"
                                    : std::string("var vantorilRecords=null;\n");
    Records.clear();
    if (const int err = writeWhole((Temp / "records.js").string(), records, false))
      note("records.js: " + errnoText(err));
    if (!Current.empty()) writePage(pages, true);
    writePage(1, true);
    for (std::size_t p = 2; p < pages && Failure.empty(); ++p) linkPage(p, pages);
  }
  if (const int err = writeAll(Csv, CsvBuffer.data(), CsvBuffer.size()))
    note(csvName() + (": " + errnoText(err)));
  CsvBuffer.clear();
  if (::close(Csv) != 0) note(csvName() + (": " + errnoText(errno)));
  Csv = -1;
  // The last thumbnails were being synced while the pages were written.
  if (Early) {
    Early->stop();
    if (!Early->failure().empty()) note(Early->failure());
  }
  if (Failure.empty()) {
    if (std::string why = seal(); !why.empty()) note(why);
  }
  if (!Failure.empty()) return "cannot write the report: " + Failure;
  return swapIn();
}

// Every file synced, the marker listing them written and synced, then the folders.
std::string reportWriter_t::seal() {
  const std::string temp = Temp.string();
  std::vector<item_t> items;
  {
    walk_t walk(temp);
    for (item_t item; walk.next(item);) items.push_back(item);
    if (!walk.why().empty()) return walk.why();
  }
  // Many small files: read back for their checksums and synced on several threads, so that
  // their writes reach the disk together.
  std::vector<std::uint32_t> crcs(items.size());
  std::size_t failed = 0;
  if (const int err = onFiles(
          items, 8,
          [&](const item_t& item) {
            const bool synced = (Early && Early->synced(item.path)) || linked(item.path);
            std::uint32_t& crc = crcs[static_cast<std::size_t>(&item - items.data())];
            if (keptCrc(item.path, crc))
              return synced ? 0 : syncPath(temp + "/" + item.path, false);
            return checksum(temp + "/" + item.path, crc, !synced);
          },
          failed))
    return items[failed].path + ": " + errnoText(err);
  for (std::size_t k = 0; k < items.size(); ++k) items[k].crc = crcs[k];

  std::string marker = markerHead;
  for (const item_t& item : items) marker += markerLine(item);
  if (const int err = writeWhole(temp + "/" + reportMarker, marker, true))
    return std::string(reportMarker) + ": " + errnoText(err);
  for (const item_t& item : items) {
    if (item.kind != 'D') continue;
    if (const int err = syncPath(temp + "/" + item.path, true))
      return item.path + ": " + errnoText(err);
  }
  if (const int err = syncPath(temp, true)) return temp + ": " + errnoText(err);
  return {};
}

std::string reportWriter_t::swapIn() {
  int lock = -1;
  if (!SwapLock.empty()) {
    lock = ::open(SwapLock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) return SwapLock + ": " + errnoText(errno);
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  struct unlock_t {
    int fd;
    ~unlock_t() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  // The folder may have changed since start(): look again just before replacing it. Every file
  // was read whole there; those linked into the new report since lose nothing with it.
  if (std::string why = refusal(Dir, Refused, nullptr, false); !why.empty()) return why;
  const std::string dir = Dir.string(), temp = Temp.string();
  struct stat st {};
  const bool exists = ::lstat(dir.c_str(), &st) == 0;
  const bool previous = exists && ::lstat((Dir / reportMarker).c_str(), &st) == 0;
  if (!previous) {
    // rename(2) replaces an empty folder at once and refuses one that is not empty.
    if (::rename(temp.c_str(), dir.c_str()) != 0)
      return "cannot put the report in place as " + dir + ": " + errnoText(errno);
    Temp.clear();
  } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    // A previous report: the two folders swapped at once, or where the file system cannot,
    // the old one moved aside first.
    if (errno != EINVAL && errno != ENOSYS)
      return "cannot put the report in place as " + dir + ": " + errnoText(errno);
    std::string aside =
        (Dir.parent_path() / ("." + Dir.filename().string() + ".old-XXXXXX")).string();
    if (::mkdtemp(aside.data()) == nullptr)
      return "cannot move the previous report aside: " + errnoText(errno);
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      ::rmdir(aside.c_str());
      return "cannot move the previous report aside: " + errnoText(err);
    }
    if (::rename(temp.c_str(), dir.c_str()) != 0) {
      const int err = errno;
      ::rename(aside.c_str(), dir.c_str());
      return "cannot put the report in place as " + dir + ": " + errnoText(err);
    }
    Temp = aside;
  }
  Done = true;
  // The rename reaches the disk with the folder that holds both names.
  const int err = syncPath(Dir.parent_path().string(), true);
  // The previous report goes only while it holds what its marker lists.
  if (!Temp.empty()) {
    if (const std::string why = removeReport(Temp.string()); !why.empty())
      Notice = "the previous report was left in " + Temp.string() + ": " + why;
  }
  if (err != 0) return dir + ": written, but its folder could not be synced: " + errnoText(err);
  return {};
}

}  // namespace balancetool
