#include "engine/digest.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "decode/source.h"
// SHA-256's own functions: no provider to fetch, no context to make a picture (the EVP layer
// costs more than hashing a small file).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cerrno>
#include <vector>

namespace balancetool {

namespace {

// libcrypto, opened the first time a file is hashed, so that a run without a manifest never
// maps it (it would add to every start). Every function is checked before any is used.
struct crypto_t {
  int (*init)(SHA256_CTX*) = nullptr;
  int (*update)(SHA256_CTX*, const void*, std::size_t) = nullptr;
  int (*final)(unsigned char*, SHA256_CTX*) = nullptr;
  bool ok = false;

  crypto_t() {
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    const auto sym = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      return fn != nullptr;
    };
    ok = sym(init, "SHA256_Init") && sym(update, "SHA256_Update") && sym(final, "SHA256_Final");
  }
};

const crypto_t& crypto() {
  static const crypto_t c;
  return c;
}

}  // namespace

struct fileDigest_t::ctx_t {
  const crypto_t& c = crypto();
  SHA256_CTX sha{};
  SHA256_CTX* md = c.ok && c.init(&sha) == 1 ? &sha : nullptr;
};

namespace {

std::string hex(const unsigned char* d, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(std::size_t{2} * n, '0');
  for (unsigned k = 0; k < n; ++k) {
    s[2 * k] = digits[d[k] >> 4];
    s[2 * k + 1] = digits[d[k] & 15];
  }
  return s;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

problem_t changedProblem() {
  problem_t p;
  p.fault = fault_t::readFailed_e;
  p.text = "the file changed while it was read";
  return p;
}

}  // namespace

fileDigest_t::fileDigest_t() : Ctx(std::make_unique<ctx_t>()) {
  if (!Ctx->md) Broken = true;
}

fileDigest_t::~fileDigest_t() {
  if (Fd >= 0) ::close(Fd);
}

void fileDigest_t::opened(int fd) {
  if (Fd >= 0) return;
  // The same open file, kept after the decoder closes its own.
  Fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (Fd < 0 || ::fstat(Fd, &At) != 0) Broken = true;
}

void fileDigest_t::seen(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  if (Broken || offset > Done || offset + n <= Done) return;
  const std::uint64_t skip = Done - offset;
  if (Ctx->c.update(Ctx->md, data + skip, n - skip) != 1) Broken = true;
  Done = offset + n;
}

std::optional<fileFacts_t> fileDigest_t::finish(problem_t& why) {
  why = {};
  if (Fd < 0 || Broken) {
    why.fault = Fd < 0 ? fault_t::cannotOpen_e : fault_t::internal_e;
    why.text = "the file could not be hashed";
    return std::nullopt;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(At.st_size);
  // What was not seen in order, read in blocks (not cleared: pread fills what is hashed).
  constexpr std::size_t block = std::size_t{256} << 10;
  std::unique_ptr<unsigned char[]> buf;
  if (Done < size) buf.reset(new unsigned char[block]);
  while (Done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - Done));
    const ssize_t r = ::pread(Fd, buf.get(), want, static_cast<off_t>(Done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      why = systemProblem(fault_t::readFailed_e, errno);
      return std::nullopt;
    }
    if (r == 0) {
      why = changedProblem();
      return std::nullopt;
    }
    if (Ctx->c.update(Ctx->md, buf.get(), static_cast<std::size_t>(r)) != 1) {
      why.fault = fault_t::internal_e;
      why.text = "the file could not be hashed";
      return std::nullopt;
    }
    Done += static_cast<std::uint64_t>(r);
  }
  struct stat now {};
  if (::fstat(Fd, &now) != 0) {
    why = systemProblem(fault_t::readFailed_e, errno);
    return std::nullopt;
  }
  if (!sameFile(At, now) || Done != size) {
    why = changedProblem();
    return std::nullopt;
  }
  unsigned char d[SHA256_DIGEST_LENGTH];
  const unsigned n = SHA256_DIGEST_LENGTH;
  if (Ctx->c.final(d, Ctx->md) != 1) {
    why.fault = fault_t::internal_e;
    why.text = "the file could not be hashed";
    return std::nullopt;
  }
  Broken = true;  // finished: nothing more is hashed
  fileFacts_t f;
  f.size = size;
  f.modifiedSeconds = At.st_mtim.tv_sec;
  f.modifiedNanoseconds = static_cast<std::uint32_t>(At.st_mtim.tv_nsec);
  f.sha256 = hex(d, n);
  return f;
}

bool canHash() {
  return crypto().ok;
}

std::optional<fileFacts_t> hashFile(const std::string& path, problem_t& why) {
  // Opened as a picture is, so that only a regular file is read; nothing read in order here.
  fileDigest_t d;
  if (!decode::openFile(path, why, &d)) return std::nullopt;
  return d.finish(why);
}

}  // namespace balancetool
