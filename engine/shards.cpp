/*
 * Decides whether a folder can hold a report made in shards, creating it on request, and finds
 * which parts are already there. The entry names under parts are the only state: each call reads
 * them afresh, and a name counts only in the exact form partName gives it.
 */
#include "engine/shards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>
#include <utility>

#include "engine/resume.h"

namespace balancetool {

namespace {

std::string errnoText(int err) {
  return std::strerror(err ? err : EIO);
}

// The names in the folder `dir` (without . and ..); false with errno.
bool folderNames(const std::string& dir, std::vector<std::string>& names) {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
  }
  return errno == 0;
}

// "K-of-N" as partName writes it, nothing else.
bool parsePartName(const std::string& name, shard_t& s) {
  const std::size_t of = name.find("-of-");
  if (of == std::string::npos) return false;
  const std::optional<shard_t> p = parseShard(name.substr(0, of) + "/" + name.substr(of + 4));
  // Writing the parsed shard back and comparing leaves one spelling per part: 01-of-4 could not
  // pass as 1-of-4.
  if (!p || partName(*p) != name) return false;
  s = *p;
  return true;
}

}  // namespace

std::map<std::uint64_t, std::set<std::uint64_t>> partsPresent(const std::string& dir) {
  std::map<std::uint64_t, std::set<std::uint64_t>> parts;
  std::vector<std::string> names;
  folderNames(dir + "/parts", names);
  for (const std::string& name : names) {
    shard_t s;
    if (parsePartName(name, s)) parts[s.n].insert(s.k);
  }
  return parts;
}

std::string partName(shard_t shard) {
  return std::to_string(shard.k) + "-of-" + std::to_string(shard.n);
}

std::string shardedRefusal(const std::string& dir, bool make, bool& refused) {
  refused = false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    refused = errno == ENOENT;  // nothing to join
    if (errno != ENOENT || !make) return dir + ": " + errnoText(errno);
    refused = false;
    // EEXIST is no failure, since another shard's process may have made the folder meanwhile; the
    // second lstat then examines whatever is there.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return dir + ": " + errnoText(errno);
    if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + errnoText(errno);
  }
  // Set ahead for the returns below that object to what the folder is or holds; the paths where a
  // system call failed set it back to false.
  refused = true;
  if (S_ISLNK(st.st_mode)) return dir + " is a symbolic link; give the folder itself";
  if (!S_ISDIR(st.st_mode)) return dir + " exists and is not a folder";
  std::vector<std::string> names;
  if (!folderNames(dir, names)) {
    refused = false;
    return dir + ": " + errnoText(errno);
  }
  // Sorted so that the entry named in the refusal does not depend on the order readdir gives.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "parts" || name == "report" || name == "balance.csv" ||
        name == ".balance.csv.new" || name.rfind(".report.new-", 0) == 0 ||
        name.rfind(".report.old-", 0) == 0)
      continue;
    return dir + " holds " + name + ", which a report of shards does not write (give a new or " +
           "empty folder)";
  }
  const std::string parts = dir + "/parts";
  if (make && ::mkdir(parts.c_str(), 0777) != 0 && errno != EEXIST) {
    refused = false;
    return parts + ": " + errnoText(errno);
  }
  // Being lstat, this turns down a symbolic link too, even one to a folder; an absent parts
  // passes.
  if (::lstat(parts.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return parts + " is not a folder of parts";
  refused = false;
  return {};
}

bool allParts(const std::string& dir, std::uint64_t n) {
  const auto parts = partsPresent(dir);
  const auto it = parts.find(n);
  // The set holds each K once, so its size is the number of distinct parts.
  return it != parts.end() && it->second.size() == n;
}

}  // namespace balancetool
