// A report folder as its entries and their bytes, for comparing the reports of two runs of the
// same pictures: of its manifest only each picture's name, hash and status are kept (its
// times, command line and paths are the run's own), and the marker's line for it goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace reporttree {

inline std::string bytesOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The manifest's pictures, one line each: "file sha256 status" as the document gives them.
inline std::string pictures(const std::string& manifest) {
  std::string out;
  std::istringstream lines(manifest);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("{\"file\":", 0) != 0) continue;
    const auto field = [&l](const char* key) {
      const std::string k = std::string("\"") + key + "\":";
      const std::size_t at = l.find(k);
      if (at == std::string::npos) return std::string();
      const std::size_t from = at + k.size(), to = l.find_first_of(",}", from);
      return l.substr(from, to - from);
    };
    out += field("file") + " " + field("sha256") + " " + field("status") + "\n";
  }
  return out;
}

inline std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    std::string bytes = e.is_regular_file() ? bytesOf(e.path()) : "/";
    if (e.path().filename() == "manifest.json") bytes = pictures(bytes);
    if (name == ".vantoril-report") {
      const std::size_t at = bytes.find(" manifest.json\n");
      if (at != std::string::npos) {
        const std::size_t start = bytes.rfind('\n', at) + 1;
        bytes.erase(start, at + 15 - start);
      }
    }
    t[name] = bytes;
  }
  return t;
}

}  // namespace reporttree
