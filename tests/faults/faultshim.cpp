// A library preloaded into the tool (LD_PRELOAD) that makes one kind of call fail on files
// whose path holds a given text, as a full or failing disk would, or kills the process there.
//   VANTORIL_FAULT_CALL   open (for writing), write, close, fsync, rename, unlink, or exchange
//                         (renameat2 alone, as a file system without RENAME_EXCHANGE)
//   VANTORIL_FAULT_PATH   text the file's path holds; "=PATH" for that path exactly
//   VANTORIL_FAULT_ERRNO  the error given; 0 kills the process with SIGKILL
//   VANTORIL_FAULT_FROM   the matching call from which on each fails (from 1; default 1)
// Calls on descriptors are matched by the descriptor's path in /proc/self/fd.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Defines the C library's file calls under their own names, so that the tool's calls land here
// first and either fail or go on to the real function. Each wrapper asks fails() with a path, or
// fdFails() with a descriptor whose path is looked up first. Both compare the call's name and path
// with the settings config() took from the environment, and count matches in one shared counter.
// Several functions answer to one call name, such as write, pwrite, writev and fwrite to "write".
struct config_t {
  std::string call, path;
  int err = 0;
  long from = 1;
  bool exact = false;
};

const config_t& config() {
  // Read once, at the first intercepted call that asks; later changes to the environment have no
  // effect.
  static const config_t c = [] {
    config_t v;
    const char* call = std::getenv("VANTORIL_FAULT_CALL");
    const char* path = std::getenv("VANTORIL_FAULT_PATH");
    const char* err = std::getenv("VANTORIL_FAULT_ERRNO");
    const char* from = std::getenv("VANTORIL_FAULT_FROM");
    // An unset call name becomes empty and equals none of the names the wrappers pass, so nothing
    // fails. An unset path is found in every path.
    v.call = call ? call : "";
    v.path = path ? path : "";
    if (!v.path.empty() && v.path[0] == '=') {
      v.exact = true;
      v.path.erase(0, 1);
    }
    v.err = err ? std::atoi(err) : EIO;
    v.from = from ? std::atol(from) : 1;
    return v;
  }();
  return c;
}

// Atomic because calls may come from several threads at once.
std::atomic<long> matched{0};

bool pathMatches(const char* p) {
  const config_t& c = config();
  if (p == nullptr) return false;
  return c.exact ? c.path == p : std::strstr(p, c.path.c_str()) != nullptr;
}

std::string fdPath(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink() does not end the text with a zero, so one byte is kept free for it.
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  // A descriptor that cannot be looked up gives an empty path.
  if (n <= 0) return {};
  target[n] = '\0';
  return target;
}

// Whether this call fails; errno is set when it does.
bool fails(const char* call, const char* path) {
  const config_t& c = config();
  if (c.call != call || !pathMatches(path)) return false;
  // Only calls matching in both name and path are counted. With from = 3 the first two give 1 and
  // 2 and pass; the third and all later ones fail.
  if (matched.fetch_add(1) + 1 < c.from) return false;
  if (c.err == 0) ::kill(::getpid(), SIGKILL);
  errno = c.err;
  return true;
}

bool fdFails(const char* call, int fd) {
  // Spares the lookup in /proc for calls that are not the chosen one.
  if (config().call != call) return false;
  const std::string p = fdPath(fd);
  return fails(call, p.c_str());
}

// O_RDONLY has no bit of its own, so a plain read is what remains when none of these is set.
bool writing(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
}

// RTLD_NEXT searches the libraries after this one; an ordinary lookup could find the wrapper again
// and recurse without end.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  // The mode argument is passed only with these flags and must not be read otherwise. O_TMPFILE
  // shares a bit with O_DIRECTORY, so all its bits are compared.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (writing(flags) && fails("open", path)) return -1;
  return real(path, flags, mode);
}

// Programs built for large files may call this symbol instead of open, so it needs a wrapper too.
int open64(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (writing(flags) && fails("open", path)) return -1;
  return real(path, flags, mode);
}

// The path is matched as given; a relative one is not joined to the directory.
int openat(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (writing(flags) && fails("open", path)) return -1;
  return real(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  // Modes with w, a or + can write; a plain "r" goes straight through.
  if (std::strpbrk(mode, "wa+") != nullptr && fails("open", path)) return nullptr;
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  if (std::strpbrk(mode, "wa+") != nullptr && fails("open", path)) return nullptr;
  return real(path, mode);
}

ssize_t write(int fd, const void* data, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fdFails("write", fd)) return -1;
  return real(fd, data, n);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (fdFails("write", fd)) return -1;
  return real(fd, data, n, at);
}

ssize_t writev(int fd, const iovec* v, int n) {
  static const auto real = next<ssize_t (*)(int, const iovec*, int)>("writev");
  if (fdFails("write", fd)) return -1;
  return real(fd, v, n);
}

size_t fwrite(const void* data, size_t size, size_t n, FILE* f) {
  static const auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  // Fails at the call itself, with no items taken, rather than when the stream's buffer is
  // flushed.
  if (fdFails("write", ::fileno(f))) return 0;
  return real(data, size, n, f);
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  // Decided before the real close, since afterwards the descriptor no longer has a path to match.
  const bool fail = fdFails("close", fd);
  // The real close may change errno, so the chosen error is kept and put back below.
  const int err = errno;
  const int r = real(fd);
  if (!fail) return r;
  errno = err;
  return -1;
}

int fclose(FILE* f) {
  static const auto real = next<int (*)(FILE*)>("fclose");
  const bool fail = fdFails("close", ::fileno(f));
  const int err = errno;
  // Run even when a failure is to be reported, so that the stream is flushed and freed and its
  // descriptor does not leak.
  const int r = real(f);
  if (!fail) return r;
  errno = err;
  return EOF;
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (fdFails("fsync", fd)) return -1;
  return real(fd);
}

// Shares the name "fsync", so a tool using either call meets the same fault.
int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (fdFails("fsync", fd)) return -1;
  return real(fd);
}

int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  if (fails("unlink", path)) return -1;
  return real(path);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  // Either path may match, so a fault can be aimed at the temporary name or the final one.
  if (fails("rename", from) || fails("rename", to)) return -1;
  return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (fails("rename", from) || fails("rename", to)) return -1;
  return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  // "exchange" fails this call alone and leaves rename and renameat working, whatever the flags;
  // "rename" fails all three.
  if (fails("exchange", from) || fails("rename", from) || fails("rename", to)) return -1;
  return real(fromDir, from, toDir, to, flags);
}

// Answers to the call name "link", matched on either path.
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (fails("link", from) || fails("link", to)) return -1;
  return real(fromDir, from, toDir, to, flags);
}

}  // extern "C"
