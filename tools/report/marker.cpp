#include "report/marker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/status.h"
#include "platform/folders.h"
#include "pool/pool.h"
#include "report/files.h"
#include "report/report.h"

namespace balancetool::reporting {

namespace fs = std::filesystem;

namespace {

// The head of the earlier markers, whose lines "F SIZE NAME" give sizes alone.
constexpr const char* markerHeadSizes =
    "This folder is a report written by vantoril-balance.\n"
    "It is replaced only while it holds exactly what is listed below (F: a file and its size "
    "in bytes, D: a folder).\n";
// Longer marker lines are not ours: no name the report writes comes near it.
constexpr std::size_t markerLineMax = 4096;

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

// Calls each(k) for every k < n on up to `threads` threads, as onFiles() does.
int onMany(std::size_t n, std::size_t threads, const std::function<int(std::size_t)>& each,
           std::size_t& failed) noexcept {
  std::atomic<std::size_t> next{0};
  std::atomic<int> err{0};
  std::atomic<std::size_t> at{n};
  const auto work = [&]() noexcept {
    for (std::size_t k; (k = next.fetch_add(1)) < n;) {
      int e = ENOMEM;
      try {
        e = each(k);
      } catch (const std::bad_alloc&) {
      }
      if (e != 0) {
        int none = 0;
        if (err.compare_exchange_strong(none, e)) at = k;
        next = n;
      }
    }
  };
  // Threads that wait on the disk hold no core; fewer: every file is seen all the same.
  pool::crew_t crew;
  crew.waiting(static_cast<unsigned>(std::min(threads, n / 64 + 1) - 1), [&](unsigned) { work(); });
  work();
  crew.join();
  failed = at;
  return err;
}

}  // namespace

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

std::string listFolder(const std::string& top, std::vector<item_t>& items) {
  walk_t walk(top);
  for (item_t item; walk.next(item);) items.push_back(item);
  return walk.why();
}

int onFiles(const std::vector<item_t>& items, std::size_t threads,
            const std::function<int(const item_t&)>& each, std::size_t& failed) noexcept {
  return onMany(
      items.size(), threads,
      [&](std::size_t k) { return items[k].kind == 'F' ? each(items[k]) : 0; }, failed);
}

namespace {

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

}  // namespace

std::string markerLine(const item_t& item) {
  if (item.kind == 'D') return "D " + item.path + "\n";
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(item.crc));
  return "F " + std::to_string(item.size) + " " + crc + " " + item.path + "\n";
}

std::string removeReport(const std::string& dir, const std::vector<item_t>& items, bool summed) {
  if (!summed)
    return "its marker, of an earlier version, gives no checksums, so a file changed there "
           "could go unseen: nothing of it was removed";
  // The files that free nothing (thumbnails the new report keeps) one by one, the others on
  // many threads: a file system that discards what is freed waits on the disk for each (2000
  // thumbnails took seconds one by one), where threads that free nothing only wait on each
  // other for the folder.
  std::vector<platform::folderEntry_t> entries;
  entries.reserve(items.size());
  for (const item_t& item : items) entries.push_back({item.path, item.kind == 'D', item.shared});
  const platform::forEach_t atOnce = [](std::size_t n, const std::function<int(std::size_t)>& each,
                                        std::size_t& failed) {
    return onMany(n, 16, each, failed);
  };
  std::string where;
  if (const int err = platform::removeFolder(dir, entries, reportMarker, atOnce, where))
    return where + ": " + errnoText(err);
  return {};
}

std::string refusal(const fs::path& dir, bool& refused, std::vector<item_t>* items, bool readShared,
                    bool* summed) {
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
    std::string why = unlisted(name, refused, items, summed, readShared);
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

}  // namespace balancetool::reporting
