// Folders replaced and removed whole: a new folder put in an old one's place at once, and a
// folder's entries removed by the names the caller gives, so that nothing else in it goes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Puts the folder `from` in the place of the folder `to` at once: one rename swaps the two.
// Where the file system has no such rename, `to` is first moved into a new folder made from
// `asidePattern` (as mkdtemp takes it, ending in XXXXXX), then `from` renamed to `to`; `to`
// goes back in its place when that fails.
struct folderSwap_t {
  int err = 0;         // 0, or errno of the step that failed
  bool aside = false;  // the failure was in moving `to` aside, not in putting `from` in place
  std::string old;     // after success: where the folder that was `to` is now
};
folderSwap_t swapFolders(const std::string& from, const std::string& to, std::string asidePattern);

// An entry of a folder, named relative to it ("a/b.txt").
struct folderEntry_t {
  std::string name;
  bool folder = false;
  bool shared = false;  // a file with other names: removing it frees nothing
};
// Calls each(k) for every k < n, perhaps on several threads at once. The errno of the first
// that fails, which stops the rest, with its k in `failed`; 0 when none failed.
using forEach_t = std::function<int(std::size_t n, const std::function<int(std::size_t)>& each,
                                    std::size_t& failed)>;
// Removes from the folder `dir` the entries named (each folder before what it holds), then the
// file `last`, then `dir` itself, and stops at the first that cannot be removed: 0, or its
// errno with its path in `where`. Files that free nothing go one by one, first; the others
// through `atOnce`, since a file system that discards what is freed waits on the disk for
// each.
int removeFolder(const std::string& dir, const std::vector<folderEntry_t>& entries,
                 const std::string& last, const forEach_t& atOnce, std::string& where);

}  // namespace platform
