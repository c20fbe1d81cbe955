// A report's folder and its marker, for the report's own rooms: what the folder holds, checked
// against what its marker lists, the marker's lines, and the removal of what it lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace balancetool::reporting {

// The marker's first lines; each line after them is "F SIZE CRC NAME" (a file of SIZE bytes
// whose CRC-32 is CRC, 8 hexadecimal digits) or "D NAME" (a folder), NAME relative to the
// report's folder, in walkBefore order. A size alone would take a file rewritten to the same
// length for the report's own.
inline constexpr const char* markerHead =
    "This folder is a report written by vantoril-balance.\n"
    "It is replaced only while it holds exactly what is listed below (F: a file, its size "
    "in bytes and the CRC-32 of its bytes, D: a folder).\n";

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
int checksum(const std::string& path, std::uint32_t& crc, bool sync);
// Every entry under the folder `top` but its marker, in the order the marker lists them, after
// those in `items`. Empty, or why not.
std::string listFolder(const std::string& top, std::vector<item_t>& items);
// Calls `each` on every file among `items` on up to `threads` threads: many small files, whose
// syncs and removals wait on the disk, go together. The first that fails (its errno) stops
// the rest; it is in `failed`. 0 when none failed.
int onFiles(const std::vector<item_t>& items, std::size_t threads,
            const std::function<int(const item_t&)>& each, std::size_t& failed) noexcept;
// The entry as a line of the marker.
std::string markerLine(const item_t& item);
// replaceRefusal(), and the entries of a report there in `items`. Without `readShared`, a file
// with other names (a thumbnail the new report links to) is not read for its checksum: its
// bytes outlive the name removed here. `summed`, when given: whether the marker there gives
// checksums.
std::string refusal(const std::filesystem::path& dir, bool& refused, std::vector<item_t>* items,
                    bool readShared = true, bool* summed = nullptr);
// Removes the entries of the folder `dir` that refusal() found it holding (`summed` as it
// told), then the marker and the folder; stops at anything that cannot be removed. A folder
// whose marker gives sizes alone stays whole: a file changed at the same size is not told.
std::string removeReport(const std::string& dir, const std::vector<item_t>& items, bool summed);

}  // namespace balancetool::reporting
