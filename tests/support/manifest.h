// The test suites' manifest.tsv: a header line of column names, then one tab-separated row a
// file.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tsv {

// One row's cells by column name; a missing cell is empty.
using row_t = std::map<std::string, std::string>;

inline std::vector<row_t> read(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::vector<row_t> rows;
  std::vector<std::string> names;
  for (std::string line; std::getline(f, line);) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
    if (names.empty()) {
      names = cells;
      continue;
    }
    row_t& r = rows.emplace_back();
    for (std::size_t i = 0; i < names.size(); ++i) r[names[i]] = i < cells.size() ? cells[i] : "";
  }
  return rows;
}

// The rows by their "path" cell.
inline std::map<std::string, row_t> byPath(const std::filesystem::path& file) {
  std::map<std::string, row_t> rows;
  for (row_t& r : read(file)) rows[r["path"]] = std::move(r);
  return rows;
}

}  // namespace tsv
