/*
 * Turns given names, list files and folder trees into one ordered list of entries, of which a run
 * keeps its own share. Names pass through add, which either keeps them or walks the folder with
 * search; both end in keep, where the shared Position counter decides what is stored. addFrom
 * reads its whole list first and then hands each name to add. The skip test has to be set with
 * passOver before names are added, since search consults it as it walks.
 */
#include "engine/filelist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace balancetool {

// Each part may have at most 18 digits, which cannot overflow 64 bits. "2/5" gives k 2 and n 5;
// "0/3", "4/3", "/3" and "1/2/3" give nothing, the last because its second part still holds a
// slash.
std::optional<shard_t> parseShard(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto number = [](const std::string& s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  const auto k = number(text.substr(0, slash)), n = number(text.substr(slash + 1));
  if (!k || !n || *k < 1 || *k > *n) return std::nullopt;
  return shard_t{*k, *n};
}

// Position advances for dropped entries too, so that runs over the same list agree on the
// numbering. With 2/3, the zero-based positions 1, 4 and 7 are kept.
void fileList_t::keep(listEntry_t e) {
  if (Position++ % Shard.n == Shard.k - 1) Entries.push_back(std::move(e));
}

void fileList_t::add(const std::string& name) {
  struct stat st {};
  // stat follows links, so a link to a folder given by name is searched, unlike one met inside a
  // folder. A name that stat fails on is kept as an entry.
  if (Recurse && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    search(name);
  } else {
    listEntry_t e{name, false, {}};
    e.folderNotSearched = !Recurse;
    keep(std::move(e));
  }
}

namespace {

std::string join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

struct child_t {
  std::string name;
  bool folder;
  bool operator<(const child_t& o) const { return name < o.name; }
};

// The folder's pictures candidates and subfolders, sorted; false with errno when it cannot be
// read.
bool readFolder(const std::string& path, std::vector<child_t>& children) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  const int fd = ::dirfd(d);
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    bool folder = e->d_type == DT_DIR, file = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      // A link counts as the file it names, but a link to a folder is not followed.
      struct stat st {};
      if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
      if (S_ISLNK(st.st_mode) && ::fstatat(fd, n, &st, 0) != 0) continue;
      file = S_ISREG(st.st_mode);
    }
    if (folder || file) children.push_back({n, folder});
  }
  // closedir may overwrite errno, which search turns into words.
  const int readErr = errno;
  ::closedir(d);
  errno = readErr;
  if (readErr != 0) return false;
  std::sort(children.begin(), children.end());
  return true;
}

}  // namespace

void fileList_t::search(const std::string& folder) {
  // Depth first without recursion, so that a deep tree cannot exhaust the stack.
  struct frame_t {
    std::string path;
    std::vector<child_t> children;
    std::size_t next = 0;
  };
  std::vector<frame_t> stack;
  const auto enter = [&](const std::string& path) {
    frame_t f{path, {}, 0};
    if (!readFolder(path, f.children)) {
      keep({path, false, std::string("cannot search the folder: ") + std::strerror(errno)});
      return;
    }
    stack.push_back(std::move(f));
  };
  enter(folder);
  while (!stack.empty()) {
    frame_t& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    const child_t& c = top.children[top.next++];
    const std::string path = join(top.path, c.name);
    // Tested before keep, so that a skipped file takes no position; a skipped folder is never
    // read.
    if (Skip && Skip(path)) continue;
    if (c.folder) {
      enter(path);  // may move `top`
    } else {
      keep({path, true, {}});
    }
  }
}

std::string fileList_t::addFrom(int fd, char sep) {
  // The names are kept until the list is read whole: whether a CR ending a line is part of its
  // name depends on the other lines.
  const bool lines = sep == '\n';
  std::vector<std::string> names;
  std::string pending;
  bool firstLine = true, allCrLf = true, someCrLf = false;
  const auto line = [&](bool ended) {
    static constexpr char bom[] = "\xEF\xBB\xBF";
    if (lines && firstLine && pending.compare(0, 3, bom) == 0) pending.erase(0, 3);
    firstLine = false;
    // A last line without its separator has no say in whether the list uses CR LF.
    if (lines && ended && !pending.empty()) {
      const bool cr = pending.back() == '\r';
      allCrLf = allCrLf && cr;
      someCrLf = someCrLf || cr;
    }
    if (!pending.empty()) names.push_back(std::move(pending));
    pending.clear();
  };
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No name has been added yet, so a failed read leaves the entries as they were.
      return std::strerror(errno);
    }
    if (got == 0) break;
    const char* p = buf;
    const char* const end = buf + got;
    while (p != end) {
      const char* q =
          static_cast<const char*>(std::memchr(p, sep, static_cast<std::size_t>(end - p)));
      if (q == nullptr) {
        pending.append(p, end);
        break;
      }
      pending.append(p, q);
      line(true);
      p = q + 1;
    }
  }
  line(false);
  const bool crLf = someCrLf && allCrLf;
  for (std::string& name : names) {
    if (crLf && name.back() == '\r') name.pop_back();
    if (name.empty()) continue;
    const bool cr = lines && name.back() == '\r';
    // One name may add no entry, when it falls to another shard, or many, when it is a folder; the
    // hint goes on each one added.
    const std::size_t before = Entries.size();
    add(name);
    if (cr)
      for (std::size_t k = before; k < Entries.size(); ++k)
        Entries[k].hint =
            "(the name ends in a carriage return: some lines of the list end in CR LF, others "
            "do not)";
  }
  return {};
}

}  // namespace balancetool
