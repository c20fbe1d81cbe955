// The SHA-256 of a picture file, taken from the bytes its decoder reads, in the same pass:
// what was read in order is hashed as it goes by; what the decoder skipped or read out of
// order (or another thread or process read) is read once more from the same descriptor at the
// end. The file must keep its size and modification time while it is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "decode/decode.h"

namespace balancetool {

// What a manifest says of a file: its size, modification time and hash.
struct fileFacts_t {
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;  // since 1970, UTC
  std::uint32_t modifiedNanoseconds = 0;
  std::string sha256;  // 64 lower-case hex digits
};

class fileDigest_t final : public decode::readWatch_t {
 public:
  fileDigest_t();
  ~fileDigest_t() override;
  fileDigest_t(const fileDigest_t&) = delete;
  fileDigest_t& operator=(const fileDigest_t&) = delete;

  void opened(int fd) override;
  void seen(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override;

  // Whether a file was opened through this watch.
  bool used() const { return Fd >= 0; }
  // Hashes the rest of the file and checks that it did not change while it was read. Empty,
  // with why, where it could not be read whole or changed.
  std::optional<fileFacts_t> finish(problem_t& why);

 private:
  struct ctx_t;
  std::unique_ptr<ctx_t> Ctx;
  int Fd = -1;
  struct stat At {};
  std::uint64_t Done = 0;  // bytes hashed, from the start
  bool Broken = false;
};

// Whether files can be hashed here (libcrypto is opened on the first call).
bool canHash();

// The SHA-256 of a whole file, read by path (for --verify). Empty, with why, where it cannot
// be read.
std::optional<fileFacts_t> hashFile(const std::string& path, problem_t& why);

}  // namespace balancetool
