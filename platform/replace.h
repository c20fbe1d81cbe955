// Replacing a file so that it is never lost: the new content goes to a temporary file beside
// the file finally written (a chain of symbolic links followed to its end), is flushed and
// synced, then renamed over it. Until commit() succeeds the old file is untouched; on any
// failure the temporary file is removed. Where no temporary file can be made beside the
// target (a writable file in a folder we may not write), the file is written in place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "fault/fault.h"

namespace platform {

// Writes all n bytes of data to fd, going on after interruptions and short writes. 0, or
// errno (ENOSPC for a write that took nothing).
int writeAll(int fd, const void* data, std::size_t n);

class replaceFile_t {
 public:
  // Faults are told with their words: notRegular_e (the target exists and is not a regular
  // file), cannotOpen_e (neither a temporary file nor the target can be written, with errno),
  // writeFailed_e (writing, syncing, closing or renaming failed, with errno).
  struct check_t {
    problem_t problem;
    std::string target;  // the file finally written
  };

  // Where writing path would go and whether it may: nothing is created or changed.
  static check_t check(const std::string& path);

  // Makes the temporary file (or opens the target for writing in place); see problem().
  explicit replaceFile_t(const std::string& path);
  replaceFile_t(const replaceFile_t&) = delete;
  replaceFile_t& operator=(const replaceFile_t&) = delete;
  // Without a successful commit(): the temporary file is removed, the old file stays.
  ~replaceFile_t();

  // The new content goes here. A failed write sets the stream's badbit and problem().
  std::ostream& out() { return Out; }
  // Flushes, syncs and closes the new content and puts it in the target's place (in place:
  // cuts the file to what was written). True when the target now holds exactly it.
  bool commit();
  // Removes the temporary file; the old file stays as it was.
  void discard();

  const problem_t& problem() const { return Problem; }
  bool ok() const { return !Problem; }
  bool inPlace() const { return InPlace; }
  // After a commit(): errno of the folder's sync that failed (the new content is in place,
  // its name may not survive a crash), else 0.
  int folderError() const { return FolderError; }
  const std::string& target() const { return Target; }

 private:
  class buf_t : public std::streambuf {
   public:
    explicit buf_t(replaceFile_t& owner);
    buf_t(const buf_t&) = delete;
    buf_t& operator=(const buf_t&) = delete;
    bool drain();  // writes what is buffered; false on failure
    std::uint64_t written() const { return Written + static_cast<std::uint64_t>(pptr() - pbase()); }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return drain() ? 0 : -1; }
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios::openmode which) override;

   private:
    bool writeAll(const char* s, std::size_t n);
    replaceFile_t& Owner;
    std::unique_ptr<char[]> Buffer;
    std::uint64_t Written = 0;
  };

  void fail(problem_t p);
  void closeFd();

  std::string Target;
  std::string Temp;  // empty when writing in place or when nothing is open
  int Fd = -1;
  bool InPlace = false;
  bool Committed = false;
  int FolderError = 0;
  problem_t Problem;
  buf_t Buf;
  std::ostream Out;
};

}  // namespace platform
