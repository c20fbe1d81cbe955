// A private temporary directory per test, and small file helpers.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"

namespace scratch {

namespace fs = std::filesystem;

class dir_t {
 public:
  dir_t() {
    std::string tmpl = (fs::temp_directory_path() / "vantoril-faults-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  dir_t(const dir_t&) = delete;
  dir_t& operator=(const dir_t&) = delete;
  ~dir_t() {
    std::error_code ec;
    // A test may have write-protected something inside.
    for (const auto& e : fs::recursive_directory_iterator(path_, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Names of everything in the directory, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(path_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  fs::path path_;
};

inline void write(const std::string& path, const fixtures::bytes_t& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline fixtures::bytes_t read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline bool runningAsRoot() {
  return geteuid() == 0;
}

// Lowers the file size limit for its lifetime; writing past it then fails with EFBIG instead
// of killing the process, as a full disk fails a write.
class fileSizeLimit_t {
 public:
  explicit fileSizeLimit_t(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  fileSizeLimit_t(const fileSizeLimit_t&) = delete;
  fileSizeLimit_t& operator=(const fileSizeLimit_t&) = delete;
  ~fileSizeLimit_t() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

}  // namespace scratch
