/*
 * Takes the bytes an encoder writes and passes them to a platform::replaceFile_t, to a file that
 * must not exist yet, or to a caller's vector. Writes are taken in order and commit() is called
 * once, after the last of them. Each write asks ok() first, so a fault noted earlier by fail()
 * stops it. The factories at the end hand these kinds out behind target_t.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "encode.h"
#include "platform/replace.h"

namespace encode {

namespace {

std::string folderOf(const std::string& path) {
  // Cut at the last slash: "a/b.bmp" gives "a", "/b.bmp" gives "/" and "b.bmp" gives ".", so the
  // result is never empty.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class replacing_t final : public target_t {
 public:
  explicit replacing_t(const std::string& path) : File(path), Path(path) { check(); }
  bool write(const void* data, std::size_t n) override {
    if (!ok()) return false;
    File.out().write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    return check();
  }
  bool commit() override {
    if (!check()) return false;
    File.commit();
    return check();
  }
  std::string beside() const override { return folderOf(Path); }
  int folderError() const { return File.folderError(); }

 private:
  // Streams report failure through their state, not a return value, so this runs after opening,
  // after each write and on both sides of the commit.
  bool check() {
    if (!File.ok()) {
      fail(File.problem());
    } else if (!File.out().good()) {
      // A stream gone bad without a fault of the file's own is a failed write.
      fail(systemProblem(fault_t::writeFailed_e, EIO));
    }
    return ok();
  }
  platform::replaceFile_t File;
  std::string Path;
};

class newFile_t final : public target_t {
 public:
  explicit newFile_t(const std::string& path) : Path(path) {
    // O_EXCL makes an existing path an error, so the destructor can only remove a file created
    // here.
    Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (Fd < 0) fail(systemProblem(fault_t::cannotOpen_e, errno));
  }
  newFile_t(const newFile_t&) = delete;
  newFile_t& operator=(const newFile_t&) = delete;
  ~newFile_t() override {
    // Fd is still open only when commit() never got as far as closing it: the part-written file
    // goes.
    if (Fd >= 0) {
      ::close(Fd);
      ::unlink(Path.c_str());
    }
  }
  bool write(const void* data, std::size_t n) override {
    if (!ok()) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (Buffer.capacity() < bufferBytes) {
      // Held whole from the first write: the buffer never grows beyond it.
      try {
        Buffer.reserve(bufferBytes);
      } catch (const std::bad_alloc&) {
        fail(outOfMemory());
        return false;
      }
    }
    // Older bytes must reach the file before newer ones. With 10 bytes of room left and n = 20,
    // the buffer is drained first and the 20 are then gathered; a piece of bufferBytes or more
    // skips the buffer.
    if (Buffer.size() + n > bufferBytes && !drain()) return false;
    if (n >= bufferBytes) return writeAll(p, n);
    Buffer.insert(Buffer.end(), p, p + n);
    return true;
  }
  bool commit() override {
    if (!ok() || !drain()) return false;
    const int fd = Fd;
    // Given up before close(), so the destructor neither closes the number again nor unlinks the
    // finished file.
    Fd = -1;
    if (::close(fd) != 0) {
      fail(systemProblem(fault_t::writeFailed_e, errno ? errno : EIO));
      ::unlink(Path.c_str());
      return false;
    }
    return true;
  }
  std::string beside() const override { return folderOf(Path); }

 private:
  static constexpr std::size_t bufferBytes = newFileBufferBytes;
  bool drain() {
    const bool done = writeAll(Buffer.data(), Buffer.size());
    // clear() keeps the capacity, so the reserve in write() happens once.
    Buffer.clear();
    return done;
  }
  bool writeAll(const std::uint8_t* p, std::size_t n) {
    if (const int err = platform::writeAll(Fd, p, n)) {
      fail(systemProblem(fault_t::writeFailed_e, err));
      return false;
    }
    return true;
  }
  std::string Path;
  int Fd = -1;
  std::vector<std::uint8_t> Buffer;
};

class memory_t final : public target_t {
 public:
  explicit memory_t(std::vector<std::uint8_t>& out) : Out(out) {}
  bool write(const void* data, std::size_t n) override {
    if (!ok()) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    try {
      Out.insert(Out.end(), p, p + n);
    } catch (const std::bad_alloc&) {
      fail(outOfMemory());
    }
    return ok();
  }
  bool commit() override { return ok(); }

 private:
  // Borrowed: the vector must outlive this target, and bytes are added after whatever it already
  // holds.
  std::vector<std::uint8_t>& Out;
};

}  // namespace

std::unique_ptr<target_t> replacingFile(const std::string& path) {
  return std::make_unique<replacing_t>(path);
}

std::unique_ptr<target_t> newFile(const std::string& path) {
  return std::make_unique<newFile_t>(path);
}

std::unique_ptr<target_t> memory(std::vector<std::uint8_t>& out) {
  return std::make_unique<memory_t>(out);
}

int folderError(const target_t& t) {
  const auto* r = dynamic_cast<const replacing_t*>(&t);
  return r ? r->folderError() : 0;
}

}  // namespace encode
