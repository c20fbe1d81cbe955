#include "replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace platform {

namespace {

// As many links as the kernel follows before ELOOP.
constexpr int maxLinks = 40;
// Room left in a name for the temporary file's dot and suffix.
constexpr std::size_t maxTempStem = 200;
constexpr std::size_t bufferBytes = std::size_t{1} << 20;

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symbolic links ends at; it need not exist (a dangling link names the
// file to create). 0, or errno.
int resolve(const std::string& path, std::string& target) {
  std::string cur = path;
  for (int hops = 0; hops <= maxLinks; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      target = cur;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      target = cur;
      return 0;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(cur.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) >= link.size()) return ENAMETOOLONG;
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return ENOENT;
    cur = link[0] == '/' || cur.find('/') == std::string::npos ? link : folderOf(cur) + "/" + link;
  }
  return ELOOP;
}

std::string tempSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t x = static_cast<std::uint64_t>(ts.tv_nsec) ^
                    (static_cast<std::uint64_t>(::getpid()) << 32) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 32;
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(8, '0');
  for (char& c : s) {
    c = digits[x % 36];
    x /= 36;
  }
  return s;
}

// Opens a regular file for writing without blocking on anything else. -1 with errno.
int openRegularForWriting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno ? errno : EINVAL;
    ::close(fd);
    errno = S_ISREG(st.st_mode) ? e : EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int writeAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

replaceFile_t::check_t replaceFile_t::check(const std::string& path) {
  check_t c;
  if (path.empty()) {
    c.problem = systemProblem(fault_t::cannotOpen_e, ENOENT);
    return c;
  }
  if (const int e = resolve(path, c.target)) {
    c.problem = systemProblem(fault_t::cannotOpen_e, e);
    return c;
  }
  struct stat st {};
  const bool exists = ::stat(c.target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    c.problem = {fault_t::notRegular_e, 0, notRegularText(S_ISDIR(st.st_mode))};
    return c;
  }
  // A file we may not write is not replaced either, though its folder would allow it.
  const auto refuse = [&](int e) {
    c.problem = systemProblem(fault_t::cannotOpen_e, e ? e : EACCES);
    return c;
  };
  if (exists && ::faccessat(AT_FDCWD, c.target.c_str(), W_OK, AT_EACCESS) != 0)
    return refuse(errno);
  if (!exists && ::faccessat(AT_FDCWD, folderOf(c.target).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return refuse(errno);
  return c;
}

replaceFile_t::replaceFile_t(const std::string& path) : Buf(*this), Out(&Buf) {
  const check_t c = check(path);
  Target = c.target;
  if (c.problem) {
    fail(c.problem);
    return;
  }
  struct stat st {};
  const bool exists = ::stat(Target.c_str(), &st) == 0;

  std::string stem = nameOf(Target);
  if (stem.size() > maxTempStem) stem.resize(maxTempStem);
  const std::string prefix = folderOf(Target) + "/." + stem + ".";
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + tempSuffix();
    // A new file gets the usual mode under the umask; a replacement gets the old one below.
    Fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                exists ? 0600 : 0666);
    if (Fd >= 0) {
      Temp = std::move(name);
      break;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  if (Fd >= 0) {
    if (exists) {
      // Owner first: changing it may clear set-id bits that the mode then restores.
      if (::fchown(Fd, st.st_uid, st.st_gid) != 0)
        (void)::fchown(Fd, static_cast<uid_t>(-1), st.st_gid);
      (void)::fchmod(Fd, st.st_mode & 07777);
    }
    return;
  }
  // A folder we may not write, holding a file we may: that file is written in place.
  if (exists && (err == EACCES || err == EPERM)) {
    Fd = openRegularForWriting(Target);
    if (Fd >= 0) {
      InPlace = true;
      return;
    }
    err = errno;
  }
  fail(systemProblem(fault_t::cannotOpen_e, err ? err : EACCES));
}

replaceFile_t::~replaceFile_t() {
  if (!Committed) discard();
}

void replaceFile_t::fail(problem_t p) {
  if (!Problem) Problem = std::move(p);
}

void replaceFile_t::closeFd() {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

void replaceFile_t::discard() {
  closeFd();
  if (!Temp.empty()) ::unlink(Temp.c_str());
  Temp.clear();
}

bool replaceFile_t::commit() {
  if (Committed) return ok();
  const auto failWith = [&](int e) {
    fail(systemProblem(fault_t::writeFailed_e, e ? e : EIO));
    discard();
    return false;
  };
  if (!ok() || Fd < 0) {
    discard();
    return false;
  }
  Out.flush();
  if (!Buf.drain() || !ok()) {
    discard();
    return false;
  }
  // Nothing of a longer old content may stay behind the new end.
  if (InPlace && ::ftruncate(Fd, static_cast<off_t>(Buf.written())) != 0) return failWith(errno);
  if (::fsync(Fd) != 0) return failWith(errno);
  const int fd = Fd;
  Fd = -1;
  if (::close(fd) != 0) return failWith(errno);
  if (!InPlace) {
    if (::rename(Temp.c_str(), Target.c_str()) != 0) return failWith(errno);
    Temp.clear();
    // The rename itself reaches the disk with the folder (one we may not read is not synced).
    const int dir = ::open(folderOf(Target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno != EACCES) FolderError = errno;
    if (dir >= 0) {
      if (::fsync(dir) != 0) FolderError = errno;
      ::close(dir);
    }
  }
  Committed = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The stream's buffer: large writes straight to the descriptor, small ones gathered.

replaceFile_t::buf_t::buf_t(replaceFile_t& owner)
    : Owner(owner), Buffer(new (std::nothrow) char[bufferBytes]) {
  if (Buffer) setp(Buffer.get(), Buffer.get() + bufferBytes);
}

bool replaceFile_t::buf_t::writeAll(const char* s, std::size_t n) {
  if (Owner.Fd < 0 || !Owner.ok()) return false;
  if (const int err = platform::writeAll(Owner.Fd, s, n)) {
    Owner.fail(systemProblem(fault_t::writeFailed_e, err));
    return false;
  }
  Written += n;
  return true;
}

bool replaceFile_t::buf_t::drain() {
  const auto n = static_cast<std::size_t>(pptr() - pbase());
  if (n == 0) return Owner.ok();
  const bool ok = writeAll(pbase(), n);
  setp(pbase(), epptr());
  return ok;
}

replaceFile_t::buf_t::int_type replaceFile_t::buf_t::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (pptr() < epptr()) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  const char ch = traits_type::to_char_type(c);
  return writeAll(&ch, 1) ? c : traits_type::eof();
}

std::streamsize replaceFile_t::buf_t::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  const auto len = static_cast<std::size_t>(n);
  if (static_cast<std::ptrdiff_t>(len) <= epptr() - pptr()) {
    std::memcpy(pptr(), s, len);
    pbump(static_cast<int>(len));
    return n;
  }
  if (!drain()) return 0;
  if (static_cast<std::ptrdiff_t>(len) < epptr() - pbase()) {
    std::memcpy(pptr(), s, len);
    pbump(static_cast<int>(len));
    return n;
  }
  return writeAll(s, len) ? n : 0;
}

// Only where the stream already is: the content is written in one pass.
replaceFile_t::buf_t::pos_type replaceFile_t::buf_t::seekoff(off_type off, std::ios::seekdir dir,
                                                             std::ios::openmode which) {
  if (dir == std::ios::cur && off == 0) return pos_type(static_cast<off_type>(written()));
  if (dir == std::ios::beg) return seekpos(pos_type(off), which);
  return pos_type(off_type(-1));
}

replaceFile_t::buf_t::pos_type replaceFile_t::buf_t::seekpos(pos_type pos, std::ios::openmode) {
  const auto here = static_cast<off_type>(written());
  return off_type(pos) == here ? pos : pos_type(off_type(-1));
}

}  // namespace platform
