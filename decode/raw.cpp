// Camera raw files, known by their content so that they are refused by name: a raw file's
// figures depend on how it is developed. Several are TIFF files whose first directory is a
// small preview that the TIFF decoder would read as if it were the picture.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decode/formats.h"

namespace decode {

namespace {

// Directories looked at, and entries read in each, at most.
constexpr unsigned maxDirectories = 32;
constexpr std::uint32_t maxEntries = 1024;

constexpr std::uint16_t tagPhotometric = 262, tagMake = 271, tagSubIfds = 330,
                        tagDngVersion = 50706;
constexpr std::uint16_t photometricCfa = 32803, photometricLinearRaw = 34892;

class tiffWalk_t {
 public:
  tiffWalk_t(source_t& src, bool le) : Src(src), Le(le) {}

  // What the directories say: a DNG version, the camera's maker, a directory of sensor data;
  // a sub-directory that cannot be read (it may have held the sensor data).
  bool Dng = false, Cfa = false, BadSub = false;
  std::string Make;

  void walk(std::uint32_t first) {
    std::vector<next_t> todo = {{first, false}};
    std::vector<std::uint32_t> seen;
    while (!todo.empty() && seen.size() < maxDirectories) {
      const next_t d = todo.back();
      todo.pop_back();
      if (d.at == 0 || std::find(seen.begin(), seen.end(), d.at) != seen.end()) continue;
      seen.push_back(d.at);
      if (!directory(d.at, seen.size() == 1, todo) && d.sub) BadSub = true;
    }
  }

 private:
  std::uint32_t num(const std::uint8_t* p, unsigned n) const {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < n; ++k) v = v << 8 | p[Le ? n - 1 - k : k];
    return v;
  }
  bool readAt(std::uint64_t at, void* buf, std::size_t n) {
    if (at > Src.size() || n > Src.size() - at) return false;
    Src.seek(at);
    return Src.read(buf, n) == n;
  }

  struct next_t {
    std::uint32_t at;
    bool sub;  // named by a SubIFDs tag
  };

  // Reads the directory at `at`, adding those it names to todo; false when it cannot be read.
  bool directory(std::uint32_t at, bool first, std::vector<next_t>& todo) {
    std::uint8_t countBytes[2];
    if (!readAt(at, countBytes, 2)) return false;
    const std::uint32_t count = std::min(num(countBytes, 2), maxEntries);
    std::vector<std::uint8_t> entries(std::size_t{count} * 12 + 4);
    if (!readAt(std::uint64_t{at} + 2, entries.data(), entries.size())) {
      // A directory cut off: its entries as far as the file holds them, without the next one.
      const std::uint64_t left = Src.size() > at + 2u ? Src.size() - at - 2 : 0;
      entries.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, entries.size())) / 12 *
                     12);
      if (!readAt(std::uint64_t{at} + 2, entries.data(), entries.size())) return false;
    } else {
      todo.push_back({num(&entries[entries.size() - 4], 4), false});
    }
    for (std::size_t e = 0; e + 12 <= entries.size(); e += 12) {
      const std::uint8_t* p = &entries[e];
      const std::uint16_t tag = static_cast<std::uint16_t>(num(p, 2));
      const std::uint16_t type = static_cast<std::uint16_t>(num(p + 2, 2));
      const std::uint32_t n = num(p + 4, 4);
      const std::uint8_t* value = p + 8;
      if (tag == tagDngVersion && first) Dng = true;
      if (tag == tagPhotometric && n >= 1) {
        const std::uint32_t v = type == 3 ? num(value, 2) : num(value, 4);
        if (v == photometricCfa || v == photometricLinearRaw) Cfa = true;
      }
      if (tag == tagMake && type == 2 && n > 0 && first) {
        char text[64] = {};
        const std::size_t len = std::min<std::size_t>(n, sizeof text - 1);
        if (len <= 4)
          std::memcpy(text, value, len);
        else if (!readAt(num(value, 4), text, len))
          continue;
        Make.assign(text, strnlen(text, len));
      }
      // Offsets of further directories: LONG or IFD, in the entry or where it points.
      if (tag == tagSubIfds && (type == 4 || type == 13) && n > 0) {
        const std::uint32_t k = std::min<std::uint32_t>(n, maxDirectories);
        if (k == 1) {
          todo.push_back({num(value, 4), true});
          continue;
        }
        std::vector<std::uint8_t> offs(std::size_t{k} * 4);
        if (!readAt(num(value, 4), offs.data(), offs.size())) {
          BadSub = true;
          continue;
        }
        for (std::uint32_t i = 0; i < k; ++i)
          todo.push_back({num(&offs[std::size_t{i} * 4], 4), true});
      }
    }
    return true;
  }

  source_t& Src;
  bool Le;
};

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::uint32_t num(const std::uint8_t* p, unsigned n, bool le) {
  std::uint32_t v = 0;
  for (unsigned k = 0; k < n; ++k) v = v << 8 | p[le ? n - 1 - k : k];
  return v;
}

// Whether a TIFF-like header's first directory offset names a directory that the file holds:
// past the 8 bytes of the header, of at least one entry, whose first entry has a TIFF field
// type (1 to 13). Text, whose bytes are never 0, cannot pass for one.
bool directoryAt(source_t& src, const std::uint8_t* h, bool le) {
  const std::uint32_t at = num(h + 4, 4, le);
  std::uint8_t d[2 + 12];
  if (at < 8 || at > src.size() || src.size() - at < sizeof d + 4) return false;
  src.seek(at);
  const bool got = src.read(d, sizeof d) == sizeof d;
  src.seek(0);
  if (!got) return false;
  const std::uint32_t count = num(d, 2, le), type = num(d + 4, 2, le);
  return count >= 1 && count <= maxEntries &&
         std::uint64_t{at} + 2 + 12 * count + 4 <= src.size() && type >= 1 && type <= 13;
}

}  // namespace

const char* cameraRaw(source_t& src, const std::uint8_t* h, std::size_t n) {
  const auto is = [&](const char* sig, std::size_t len, std::size_t at = 0) {
    return n >= at + len && std::memcmp(h + at, sig, len) == 0;
  };
  // An ISO media file whose ftyp box, of a sane size, names Canon's raw brand.
  if (is("ftypcrx ", 8, 4)) {
    const std::uint32_t box = num(h, 4, false);
    if (box >= 16 && box <= src.size()) return "CR3";
  }
  if (is("FUJIFILMCCD-RAW ", 16)) return "RAF";
  // TIFF-like headers whose magic number is a maker's own ("RO", "RS", "U"): known only with
  // the directory the header points at.
  if (is("IIRO", 4) || is("IIRS", 4) || is("MMOR", 4))
    return directoryAt(src, h, h[0] == 'I') ? "ORF" : nullptr;
  if (is("IIU\0", 4)) return directoryAt(src, h, true) ? "RW2" : nullptr;
  const bool le = is("II*\0", 4), be = is("MM\0*", 4);
  if (!le && !be) return nullptr;
  // Canon's header: "CR", version 2.0, the first directory at 16 (the raw one's offset follows).
  if (le && is("CR\2\0", 4, 8) && num(h + 4, 4, true) == 16) return "CR2";
  tiffWalk_t walk(src, le);
  walk.walk(num(h + 4, 4, le));
  src.seek(0);
  if (walk.Dng) return "DNG";
  // Sensor data, named by its maker where the maker has a raw format of its own; a camera
  // maker's sub-directory that cannot be read is taken for it rather than measure the preview.
  std::string make = walk.Make;
  std::transform(make.begin(), make.end(), make.begin(),
                 [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  const char* kind = startsWith(make, "NIKON")                                       ? "NEF"
                     : startsWith(make, "SONY")                                      ? "ARW"
                     : startsWith(make, "PENTAX") || startsWith(make, "RICOH")       ? "PEF"
                     : startsWith(make, "CANON")                                     ? "CR2"
                     : startsWith(make, "OLYMPUS") || startsWith(make, "OM DIGITAL") ? "ORF"
                     : startsWith(make, "PANASONIC")                                 ? "RW2"
                     : startsWith(make, "SAMSUNG")                                   ? "SRW"
                                                                                     : nullptr;
  if (walk.Cfa) return kind ? kind : "TIFF/EP";
  return walk.BadSub ? kind : nullptr;
}

}  // namespace decode
