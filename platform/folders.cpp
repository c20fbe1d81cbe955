/*
 * Swaps two folders by rename and deletes a folder by a list of its entries, each stopping at its
 * first failure with that step's errno. A successful swap leaves the old folder's path in old;
 * removal ends in an rmdir, which fails if anything unlisted remains.
 */
#include "folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

folderSwap_t swapFolders(const std::string& from, const std::string& to, std::string asidePattern) {
  folderSwap_t s;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    s.old = from;
    return s;
  }
  // These two mean the exchange is not supported, so plain renames follow; other errors end the
  // call.
  if (errno != EINVAL && errno != ENOSYS) {
    s.err = errno;
    return s;
  }
  s.aside = true;
  if (::mkdtemp(asidePattern.data()) == nullptr) {
    s.err = errno;
    return s;
  }
  if (::rename(to.c_str(), asidePattern.c_str()) != 0) {
    s.err = errno;
    ::rmdir(asidePattern.c_str());
    return s;
  }
  // From here a failure concerns from, not to; its errno is saved before the rename back can
  // change it.
  s.aside = false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    s.err = errno;
    ::rename(asidePattern.c_str(), to.c_str());
    return s;
  }
  s.old = std::move(asidePattern);
  return s;
}

int removeFolder(const std::string& dir, const std::vector<folderEntry_t>& entries,
                 const std::string& last, const forEach_t& atOnce, std::string& where) {
  std::vector<const folderEntry_t*> freed;
  for (const folderEntry_t& e : entries) {
    if (e.folder || !e.shared) {
      if (!e.folder) freed.push_back(&e);
      continue;
    }
    if (::unlink((dir + "/" + e.name).c_str()) != 0) {
      where = dir + "/" + e.name;
      return errno;
    }
  }
  std::size_t failed = 0;
  if (const int err = atOnce(
          freed.size(),
          [&](std::size_t k) {
            return ::unlink((dir + "/" + freed[k]->name).c_str()) == 0 ? 0 : errno;
          },
          failed)) {
    where = dir + "/" + freed[failed]->name;
    return err;
  }
  // Backwards, because a folder is listed before what it holds: a/b goes before a.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string path = dir + "/" + it->name;
    if (it->folder && ::rmdir(path.c_str()) != 0) {
      where = path;
      return errno;
    }
  }
  const std::string lastPath = dir + "/" + last;
  if (::unlink(lastPath.c_str()) != 0) {
    where = lastPath;
    return errno;
  }
  if (::rmdir(dir.c_str()) != 0) {
    where = dir;
    return errno;
  }
  return 0;
}

}  // namespace platform
