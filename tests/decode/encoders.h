// The formats' own command-line encoders and decoders, run by tests in a folder of their own:
// tests skip with a message where a program is absent.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace decodetest {

// Whether `program` is on PATH.
inline bool haveProgram(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A fresh folder, removed with everything in it when the test ends.
class scratch_t {
 public:
  scratch_t() {
    std::string t = (std::filesystem::temp_directory_path() / "vantoril-enc.XXXXXX").string();
    if (::mkdtemp(t.data())) Dir = t;
  }
  scratch_t(const scratch_t&) = delete;
  scratch_t& operator=(const scratch_t&) = delete;
  ~scratch_t() {
    std::error_code ec;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
  }
  std::string path(const std::string& name) const { return (Dir / name).string(); }

  // Runs a shell command in the folder, its output kept out of the test's; true on status 0.
  bool run(const std::string& command) const {
    const std::string cmd = "cd '" + Dir.string() + "' && { " + command + "; } >log.txt 2>&1";
    const bool ok = std::system(cmd.c_str()) == 0;
    if (!ok) ADD_FAILURE() << command << " failed:\n" << text("log.txt");
    return ok;
  }

  std::vector<std::uint8_t> bytes(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& name, const std::vector<std::uint8_t>& b) const {
    std::ofstream f(path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

 private:
  std::string text(const std::string& name) const {
    const std::vector<std::uint8_t> b = bytes(name);
    return std::string(b.begin(), b.end());
  }
  std::filesystem::path Dir;
};

// A PAM of w x h from samples (1 byte each up to maxval 255, 2 above), as the encoders take it.
inline std::vector<std::uint8_t> pam(unsigned w, unsigned h, unsigned depth, unsigned maxval,
                                     const std::vector<unsigned>& samples) {
  static const char* const types[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  const std::string head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                           "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " +
                           std::to_string(maxval) + "\nTUPLTYPE " + types[depth] + "\nENDHDR\n";
  std::vector<std::uint8_t> f(head.begin(), head.end());
  for (unsigned v : samples) {
    if (maxval > 255) f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
  }
  return f;
}

}  // namespace decodetest
