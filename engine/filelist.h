// The list of pictures the tool measures: names given, names read from list files, folders
// searched, and the share of one of several runs that split the list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace balancetool {

// --shard K/N: the entries at positions K, K+N, K+2N... (K from 1).
struct shard_t {
  std::uint64_t k = 1, n = 1;
};
// "K/N" with 1 <= K <= N, decimal; nothing when it is not that.
std::optional<shard_t> parseShard(const std::string& text);

struct listEntry_t {
  listEntry_t() = default;
  listEntry_t(std::string n, bool f, std::string p)
      : name(std::move(n)), found(f), problem(std::move(p)) {}

  std::string name;
  // Found by searching a folder: a file that is not a picture is passed over, not an error.
  bool found = false;
  // Why the entry cannot be measured, known while the list was made (a folder not searched).
  std::string problem;
  // Words added to why the picture cannot be opened, when it cannot: what the list may have
  // got wrong about the name.
  std::string hint;
  // Given where folders are not searched (no -r): a folder's error says how they are.
  bool folderNotSearched = false;
};

// Builds the list in order, keeping only the shard's positions, so that a shard holds its
// share of the names and no more. Folders are searched as they come (names sorted byte by
// byte, depth first; links to folders inside a folder are not followed, so there are no
// loops); no file is opened here.
class fileList_t {
 public:
  fileList_t(bool recurse, shard_t shard) : Recurse(recurse), Shard(shard) {}

  void add(const std::string& name);
  // Adds the names read from fd, one a line (sep '\n', empty lines skipped) or separated by
  // NUL bytes (sep '\0'). A list of lines written on Windows or by a spreadsheet is read as
  // its lines: a byte-order mark at its start is not part of the first name, and where every
  // line ends in CR LF the CRs are not part of the names. Empty when read whole, else why not.
  std::string addFrom(int fd, char sep);

  // Files and folders found while searching for which `skip` holds are passed over before the
  // shards are counted (a report's own folder), so that every shard counts the same list.
  void passOver(std::function<bool(const std::string&)> skip) { Skip = std::move(skip); }

  std::vector<listEntry_t>& entries() { return Entries; }

 private:
  void keep(listEntry_t e);
  void search(const std::string& folder);

  bool Recurse;
  shard_t Shard;
  std::uint64_t Position = 0;
  std::vector<listEntry_t> Entries;
  std::function<bool(const std::string&)> Skip;
};

}  // namespace balancetool
