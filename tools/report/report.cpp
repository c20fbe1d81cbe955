#include "report/report.h"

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
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "engine/names.h"
#include "platform/folders.h"
#include "platform/replace.h"
#include "pool/pool.h"
#include "pool/queue.h"
#include "report/files.h"
#include "report/marker.h"
#include "report/thumbnail.h"

namespace balancetool {

namespace reporting {

std::string errnoText(int err) {
  return std::strerror(err);
}

using platform::writeAll;

int writeWhole(const std::string& path, std::string_view data, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = writeAll(fd, data.data(), data.size());
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  if (err == 0 && !sync) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace reporting

namespace fs = std::filesystem;

using platform::writeAll;
using reporting::checksum;
using reporting::errnoText;
using reporting::item_t;
using reporting::listFolder;
using reporting::markerHead;
using reporting::markerLine;
using reporting::onFiles;
using reporting::refusal;
using reporting::removeReport;
using reporting::writeWhole;

namespace {

// Syncs the file or folder `path`. 0, or errno.
int syncPath(const std::string& path, bool folder) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : O_NONBLOCK));
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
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

}  // namespace

std::string replaceRefusal(const fs::path& dir, bool& refused) {
  return refusal(dir, refused, nullptr);
}

// Files of the report synced as they come, by position in the list: those that are synced
// whole need no sync before the swap; the first (in the list) that could not be is the
// report's failure.
struct reportWriter_t::thumbSyncs_t {
  // Threads that wait on the disk: they hold no core.
  explicit thumbSyncs_t(std::string folder, unsigned threads)
      : Folder(std::move(folder)), Queue(threads, pool::threads_t::waiting) {}
  thumbSyncs_t(const thumbSyncs_t&) = delete;
  thumbSyncs_t& operator=(const thumbSyncs_t&) = delete;

  // Starts the round; false when no thread could be had.
  bool start(std::atomic<bool>& lost) noexcept {
    if (Queue.size() == 1) return false;
    Queue.start(
        static_cast<std::size_t>(-1),
        [this, &lost](std::size_t item, unsigned) noexcept {
          sync(item, lost);
          return true;
        },
        0);
    return true;
  }
  void add(std::size_t position, std::string name) {
    if (Queue.size() == 1) return;
    std::size_t queued;
    {
      const std::lock_guard<std::mutex> lock(Mu);
      Jobs.emplace_back(position, std::move(name));
      queued = Jobs.size();
    }
    Queue.allow(queued);
  }
  // Syncs what is left and ends the threads.
  void stop() noexcept { Queue.finish(); }
  // After stop(): whether `name` was synced, and the failure, if any.
  bool synced(const std::string& name) const { return Synced.count(name) != 0; }
  const std::string& failure() const { return Failure; }

 private:
  // A failure is noted and the others go on: the first in the list is the report's.
  void sync(std::size_t item, std::atomic<bool>& lost) noexcept {
    try {
      std::pair<std::size_t, std::string> job;
      {
        const std::lock_guard<std::mutex> lock(Mu);
        job = Jobs[item];
      }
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

  std::string Folder;
  std::mutex Mu;
  std::deque<std::pair<std::size_t, std::string>> Jobs;  // by item
  std::unordered_set<std::string> Synced;
  std::size_t FailedAt = static_cast<std::size_t>(-1);
  std::string Failure;
  pool::queue_t Queue;  // last: its threads end before what they use
};

// The thumbnails of the report being replaced, by name in thumbs/ and by size.
struct reportWriter_t::replacedThumbs_t {
  replacedThumbs_t() = default;
  replacedThumbs_t(const replacedThumbs_t&) = delete;
  replacedThumbs_t& operator=(const replacedThumbs_t&) = delete;
  ~replacedThumbs_t() {
    if (thumbs >= 0) ::close(thumbs);
  }
  int thumbs = -1;
  std::unordered_map<std::string, std::uint64_t> sizes;
  std::unordered_multimap<std::uint64_t, std::string> bySize;
  // False once the file system refused a link: the rest are written.
  std::atomic<bool> links{true};
};

void reportWriter_t::thumbSyncsEnd_t::operator()(thumbSyncs_t* e) const noexcept {
  e->stop();
  delete e;
}

void reportWriter_t::syncThumb(std::size_t position) noexcept {
  try {
    if (linked("thumbs/" + std::to_string(listPosition(position)) + ".jpg")) return;
    if (!ThumbSyncs) {
      ThumbSyncs.reset(new thumbSyncs_t(Temp.string(), 8));
      // Without threads the sync before the swap does it.
      if (!ThumbSyncs->start(Lost)) return;
    }
    ThumbSyncs->add(position, "thumbs/" + std::to_string(listPosition(position)) + ".jpg");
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
  ThumbSyncs.reset();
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
  if (!Manifest.empty())
    if (const int err = writeWhole((Temp / "manifest.json").string(), Manifest, false))
      note("manifest.json: " + errnoText(err));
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
    auto e = std::make_unique<replacedThumbs_t>();
    e->thumbs = ::open((Dir / "thumbs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    constexpr std::size_t from = sizeof "thumbs/" - 1;
    for (const item_t& item : earlier) {
      if (e->thumbs < 0 || item.kind != 'F' || item.path.compare(0, from, "thumbs/") != 0 ||
          item.path.find('/', from) != std::string::npos)
        continue;
      e->sizes.emplace(item.path.substr(from), item.size);
      e->bySize.emplace(item.size, item.path.substr(from));
    }
    if (!e->sizes.empty()) ReplacedThumbs = std::move(e);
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
  if (ReplacedThumbs && linkReplaced(name, jpeg)) {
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
bool reportWriter_t::linkReplaced(const std::string& name, const std::vector<std::uint8_t>& jpeg) {
  replacedThumbs_t& e = *ReplacedThumbs;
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
    if (r.thumbWidth != 0 && r.thumbWriteError.empty()) syncThumb(position);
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
  if (!Manifest.empty())
    if (const int err = writeWhole((Temp / "manifest.json").string(), Manifest, false))
      note("manifest.json: " + errnoText(err));
  if (const int err = writeAll(Csv, CsvBuffer.data(), CsvBuffer.size()))
    note(csvName() + (": " + errnoText(err)));
  CsvBuffer.clear();
  if (::close(Csv) != 0) note(csvName() + (": " + errnoText(errno)));
  Csv = -1;
  // The last thumbnails were being synced while the pages were written.
  if (ThumbSyncs) {
    ThumbSyncs->stop();
    if (!ThumbSyncs->failure().empty()) note(ThumbSyncs->failure());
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
  if (std::string why = listFolder(temp, items); !why.empty()) return why;
  // Many small files: read back for their checksums and synced on several threads, so that
  // their writes reach the disk together.
  std::vector<std::uint32_t> crcs(items.size());
  std::size_t failed = 0;
  if (const int err = onFiles(
          items, 8,
          [&](const item_t& item) {
            const bool synced = (ThumbSyncs && ThumbSyncs->synced(item.path)) || linked(item.path);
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
  // was read whole there; those linked into the new report since lose nothing with it. What
  // is found here is what goes once the new report is in place.
  std::vector<item_t> previousItems;
  bool summed = false;
  if (std::string why = refusal(Dir, Refused, &previousItems, false, &summed); !why.empty())
    return why;
  const std::string dir = Dir.string(), temp = Temp.string();
  struct stat st {};
  const bool exists = ::lstat(dir.c_str(), &st) == 0;
  const bool previous = exists && ::lstat((Dir / reportMarker).c_str(), &st) == 0;
  if (!previous) {
    // rename(2) replaces an empty folder at once and refuses one that is not empty.
    if (::rename(temp.c_str(), dir.c_str()) != 0)
      return "cannot put the report in place as " + dir + ": " + errnoText(errno);
    Temp.clear();
  } else {
    // A previous report: the two folders swapped at once, or where the file system cannot,
    // the old one moved aside first.
    const platform::folderSwap_t swap = platform::swapFolders(
        temp, dir, (Dir.parent_path() / ("." + Dir.filename().string() + ".old-XXXXXX")).string());
    if (swap.err != 0 && swap.aside)
      return "cannot move the previous report aside: " + errnoText(swap.err);
    if (swap.err != 0)
      return "cannot put the report in place as " + dir + ": " + errnoText(swap.err);
    Temp = swap.old;
  }
  Done = true;
  // The rename reaches the disk with the folder that holds both names.
  const int err = syncPath(Dir.parent_path().string(), true);
  // The previous report goes only while it holds what its marker lists.
  if (!Temp.empty()) {
    if (const std::string why = removeReport(Temp.string(), previousItems, summed); !why.empty())
      Notice = "the previous report was left in " + Temp.string() + ": " + why;
  }
  if (err != 0) return dir + ": written, but its folder could not be synced: " + errnoText(err);
  return {};
}

}  // namespace balancetool
