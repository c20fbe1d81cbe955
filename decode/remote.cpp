// Pictures of the libraries that may end the process (HEIF, JPEG XL, JPEG 2000) decoded in a
// helper process of ours, vantoril-decode: its death is that picture's error, and the caller
// (the tool's batch, the window, a Python session) goes on. Helpers are started with
// posix_spawn (the callers hold threads: no fork), in a process group of their own, and kept
// idle for the next pictures; one that died or was stopped is reaped and replaced next time.
#include "decode/remote.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "decode/formats.h"
#include "pool/pool.h"

extern char** environ;

namespace decode {

namespace remote {

bool sendWire(int sock, const wire_t& w, int fd) {
  iovec iov{const_cast<std::uint8_t*>(w.bytes().data()), w.bytes().size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t r = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<std::size_t>(r) == w.bytes().size();
    if (errno != EINTR) return false;
  }
}

long receiveWire(int sock, std::uint8_t* buf, int* fd) {
  if (fd) *fd = -1;
  iovec iov{buf, messageBytes};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t r;
  do r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  while (r < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); r >= 0 && c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      if (fd && *fd < 0)
        *fd = got;
      else
        ::close(got);
    }
  if (r < 0) return errno == ECONNRESET ? 0 : -1;
  return static_cast<long>(r);
}

}  // namespace remote

namespace {

using remote::msg_t;
using remote::wire_t;

// How often a helper that decodes without a word is looked at, and the sink asked whether
// to go on.
constexpr int pollMs = 50;

const char* libraryName(library_t l) {
  switch (l) {
    case library_t::heif_e:
      return "HEIF";
    case library_t::jxl_e:
      return "JPEG XL";
    case library_t::jp2_e:
      break;
  }
  return "JPEG 2000";
}

// What the picture is called before its header says: as its decoder calls it.
const char* pictureName(library_t l) {
  return l == library_t::heif_e ? "HEIF picture" : libraryName(l);
}

// The object that holds this code (the program, or the Python module's shared object), as an
// absolute path: the helper lies beside it.
std::string ourObject() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string path;
  if (::dladdr1(reinterpret_cast<void*>(&ourObject), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
      map && map->l_name && map->l_name[0])
    path = map->l_name;
  else
    path = "/proc/self/exe";  // the program itself, whose loader entry has no name
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real)) return real;
  return path;
}

// Where the helper is: beside our object, else installed in ../libexec/vantoril/; the first
// place when neither holds it, for the words of the error.
const std::string& helperPath() {
  static const std::string path = [] {
    const std::string object = ourObject();
    const std::string dir = object.substr(0, object.rfind('/') + 1);
    const std::string beside = dir + remote::helperName;
    const std::string installed = dir + "../libexec/vantoril/" + remote::helperName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    if (::access(installed.c_str(), X_OK) == 0) return installed;
    return beside;
  }();
  return path;
}

// One helper process: its socket and the page it counts its heap on.
class helper_t {
 public:
  helper_t(pid_t pid, int sock, remote::control_t* control)
      : Pid(pid), Sock(sock), Control(control) {}
  helper_t(const helper_t&) = delete;
  helper_t& operator=(const helper_t&) = delete;
  ~helper_t() {
    if (Pid > 0) end();
    ::close(Sock);
    ::munmap(Control, sizeof(remote::control_t));
    if (Band) ::munmap(Band, BandBytes);
  }
  // The helper's band of rows, kept as long as it is: a new one maps in fd (taken).
  bool mapBand(int fd, std::size_t bytes) {
    if (Band) ::munmap(Band, BandBytes);
    Band = nullptr;
    BandBytes = 0;
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    Band = static_cast<std::uint8_t*>(map);
    BandBytes = bytes;
    return true;
  }
  const std::uint8_t* band() const { return Band; }
  std::size_t bandBytes() const { return BandBytes; }
  // Ends it (if it has not ended) and reaps it: its wait status, -1 where it is not to be had.
  int end() {
    if (Pid <= 0) return Status;
    ::kill(Pid, SIGKILL);
    int st = 0;
    pid_t r;
    do r = ::waitpid(Pid, &st, 0);
    while (r < 0 && errno == EINTR);
    Status = r == Pid ? st : -1;
    Pid = -1;
    return Status;
  }
  // Reaps a helper that hung up: its wait status as it ended by itself.
  int reap() {
    if (Pid <= 0) return Status;
    int st = 0;
    pid_t r;
    // It closes its socket only by ending; give it a moment, then make sure.
    for (int k = 0; k < 200; ++k) {
      do r = ::waitpid(Pid, &st, WNOHANG);
      while (r < 0 && errno == EINTR);
      if (r != 0) break;
      ::usleep(1000);
    }
    if (r == 0) return end();
    Status = r == Pid ? st : -1;
    Pid = -1;
    return Status;
  }
  int sock() const { return Sock; }
  remote::control_t& control() { return *Control; }

 private:
  pid_t Pid;
  int Sock;
  remote::control_t* Control;
  int Status = -1;
  std::uint8_t* Band = nullptr;
  std::size_t BandBytes = 0;
};

// Starts a helper: its socket and shared page as descriptors 3 and 4, its signals at their
// defaults and unblocked, a process group of its own (a terminal's Ctrl-C goes to us, and we
// end it), our environment and limits.
std::unique_ptr<helper_t> spawnHelper(library_t library, problem_t& why) {
  const std::string& path = helperPath();
  const auto cannot = [&](int err) {
    why = makeProblem(err == ENOMEM || err == EAGAIN ? fault_t::noMemory_e : fault_t::internal_e,
                      std::string("the ") + pictureName(library) + " cannot be read: its decoder " +
                          path + " cannot be started: " + std::strerror(err));
    return nullptr;
  };
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return cannot(errno);
  const int page = ::memfd_create("vantoril-control", MFD_CLOEXEC);
  void* map = MAP_FAILED;
  if (page >= 0 && ::ftruncate(page, sizeof(remote::control_t)) == 0)
    map = ::mmap(nullptr, sizeof(remote::control_t), PROT_READ | PROT_WRITE, MAP_SHARED, page, 0);
  // Above the descriptors the helper gets, so that dup2 moves (and uninherits) each one.
  const int child = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  const int childPage = page >= 0 ? ::fcntl(page, F_DUPFD_CLOEXEC, 10) : -1;
  const int err = errno;
  ::close(pair[1]);
  if (page >= 0) ::close(page);
  if (map == MAP_FAILED || child < 0 || childPage < 0) {
    ::close(pair[0]);
    if (child >= 0) ::close(child);
    if (childPage >= 0) ::close(childPage);
    if (map != MAP_FAILED) ::munmap(map, sizeof(remote::control_t));
    return cannot(map == MAP_FAILED ? ENOMEM : err);
  }
  auto* control = new (map) remote::control_t;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, child, remote::socketFd);
  ::posix_spawn_file_actions_adddup2(&actions, childPage, remote::controlFd);
#if !defined(__SANITIZE_ADDRESS__)
  // The libraries write traces of their own failures to stderr; the picture's record says
  // what failed, and a run's stderr holds our lines only. (Sanitizer builds keep them.)
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#endif
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>(remote::helperName), nullptr};
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(child);
  ::close(childPage);
  if (r != 0) {
    ::close(pair[0]);
    ::munmap(map, sizeof(remote::control_t));
    return cannot(r);
  }
  try {
    return std::make_unique<helper_t>(pid, pair[0], control);
  } catch (const std::bad_alloc&) {
    helper_t h(pid, pair[0], control);
    return cannot(ENOMEM);
  }
}

// Helpers idle between pictures: about one for each picture decoded at once.
class idle_t {
 public:
  std::unique_ptr<helper_t> take() {
    const std::lock_guard<std::mutex> lock(Mutex);
    if (Helpers.empty()) return nullptr;
    std::unique_ptr<helper_t> h = std::move(Helpers.back());
    Helpers.pop_back();
    return h;
  }
  void give(std::unique_ptr<helper_t> h) noexcept {
    std::unique_ptr<helper_t> extra;
    {
      const std::lock_guard<std::mutex> lock(Mutex);
      if (Helpers.size() <= pool::cpus()) {
        try {
          Helpers.push_back(std::move(h));
          return;
        } catch (...) {
        }
      }
      extra = std::move(h);
    }
  }

 private:
  std::mutex Mutex;
  std::vector<std::unique_ptr<helper_t>> Helpers;
};

idle_t& idleHelpers() {
  // Never destroyed: pictures may still be decoded on other threads while the process exits;
  // idle helpers end by themselves when our end of their socket closes.
  static idle_t* idle = new idle_t;
  return *idle;
}

// The unnamed file of a picture's bytes could not be made or filled.
problem_t notHandedProblem(int err) {
  return {fault_t::noMemory_e, err,
          std::string("the picture cannot be handed to its decoder: ") + std::strerror(err)};
}

// A file's bytes in an unnamed file of memory, for a source that has no descriptor.
int memoryFile(source_t& src, problem_t& why) {
  const int fd = ::memfd_create("vantoril-picture", MFD_CLOEXEC);
  if (fd < 0) {
    why = notHandedProblem(errno);
    return -1;
  }
  std::vector<std::uint8_t> chunk(std::size_t{1} << 20);
  src.seek(0);
  for (;;) {
    const std::size_t n = src.read(chunk.data(), chunk.size());
    if (src.failed()) {
      why = src.problem();
      ::close(fd);
      return -1;
    }
    for (std::size_t at = 0; at < n;) {
      const ssize_t w = ::write(fd, chunk.data() + at, n - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        why = notHandedProblem(errno);
        ::close(fd);
        return -1;
      }
      at += static_cast<std::size_t>(w);
    }
    if (n < chunk.size()) break;
  }
  src.seek(0);
  return fd;
}

class remoteDecoder_t final : public decoder_t {
 public:
  remoteDecoder_t(library_t library, const limits_t& limits)
      : decoder_t(limits), Library(library) {}
  remoteDecoder_t(const remoteDecoder_t&) = delete;
  remoteDecoder_t& operator=(const remoteDecoder_t&) = delete;
  ~remoteDecoder_t() override {
    // A helper that still holds the picture drops it and waits for the next.
    if (Helper && Open && !remote::sendWire(Helper->sock(), wire_t(msg_t::close_e))) return;
    if (Helper) idleHelpers().give(std::move(Helper));
  }
  bool start(source_t& src, problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  // The helper's next message into Buf (its length; a descriptor in *fd where one came). 0
  // when the helper died (Problem then says why) or the sink said stop while it was waited for
  // (rows() then says cancelled); the helper is ended and reaped either way.
  long receive(rowSink_t* sink, int* fd);
  // The helper is gone: why, in words for this picture.
  problem_t deathProblem(int status);
  problem_t noMemory() const {
    return makeProblem(fault_t::noMemory_e,
                       std::string("there is not enough memory to read the ") +
                           (Header.formatName.empty() ? pictureName(Library) : Header.formatName));
  }
  // Whether the helper counted a refused allocation, or its heap reached its limit.
  bool ranOut() {
    remote::control_t& c = Helper->control();
    const std::uint64_t limit = c.limit.load();
    return c.refused.load() != 0 || (limit != 0 && c.peak.load() >= limit);
  }

  library_t Library;
  std::unique_ptr<helper_t> Helper;
  bool Open = false;    // the helper holds the picture
  pool::share_t Cores;  // held while the helper's decoder may run threads
  const std::uint8_t* Band = nullptr;
  std::size_t HalfBytes = 0;
  std::vector<std::uint8_t> Buf;
};

problem_t remoteDecoder_t::deathProblem(int status) {
  const bool memory = ranOut();
  Helper.reset();
  Open = false;
  if (memory) return noMemory();
  std::string how;
  if (status >= 0 && WIFSIGNALED(status))
    how = " (signal " + std::to_string(WTERMSIG(status)) + ")";
  else if (status >= 0 && WIFEXITED(status))
    how = " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  return makeProblem(fault_t::damaged_e, std::string("the ") + libraryName(Library) +
                                             " library stopped on this file" + how);
}

long remoteDecoder_t::receive(rowSink_t* sink, int* fd) {
  for (;;) {
    pollfd p{Helper->sock(), POLLIN, 0};
    const int ready = ::poll(&p, 1, sink ? pollMs : -1);
    if (ready < 0 && errno != EINTR) {
      Problem = deathProblem(Helper->end());
      return 0;
    }
    if (ready <= 0) {
      // Nothing new to tell: only whether to go on.
      if (sink && !sink->reading(0, 0)) {
        Helper->end();
        Helper.reset();
        Open = false;
        return 0;
      }
      continue;
    }
    const long n = remote::receiveWire(Helper->sock(), Buf.data(), fd);
    if (n > 0) return n;
    Problem = deathProblem(n == 0 ? Helper->reap() : Helper->end());
    return 0;
  }
}

bool remoteDecoder_t::start(source_t& src, problem_t& why) {
  Buf.resize(remote::messageBytes);
  int file = src.descriptor();
  int owned = -1;
  if (file < 0) {
    owned = file = memoryFile(src, why);
    if (file < 0) return false;
  }
  struct closer_t {
    int fd;
    ~closer_t() {
      if (fd >= 0) ::close(fd);
    }
  } closeOwned{owned};
  // What the helper's decoder may run beside its own thread, as it would take here.
  Cores = pool::claim(pool::cpus());
  wire_t open(msg_t::open_e);
  open.put(Limits.heldPixelBytes).put(Limits.missingAllRowsBytes);
  open.put(Limits.missingOneRowBytes).put(Limits.decoderWorkBytes);
  open.put(Cores.count()).put(src.size());
  // An idle helper may have ended meanwhile (killed from outside): then a new one.
  for (int attempt = 0; !Open; ++attempt) {
    Helper = attempt == 0 ? idleHelpers().take() : nullptr;
    if (!Helper) Helper = spawnHelper(Library, why);
    if (!Helper) return false;
    if (remote::sendWire(Helper->sock(), open, file)) {
      Open = true;
    } else if (attempt > 0) {
      why = deathProblem(Helper->end());
      return false;
    }
  }
  int none = -1;
  const long n = receive(nullptr, &none);
  if (none >= 0) ::close(none);
  if (n == 0) {
    why = Problem;
    Problem = {};
    return false;
  }
  wire_t w(Buf.data(), static_cast<std::size_t>(n));
  const bool ok = w.u64() != 0;
  if (w.kind() != msg_t::header_e) w = wire_t(nullptr, 0);
  if (!ok) {
    why = w.problem();
    Open = false;
    if (ranOut()) {
      why = noMemory();
      Helper->end();
      Helper.reset();
    }
    return false;
  }
  Header = w.header();
  Cores.keep(static_cast<unsigned>(w.u64()));
  if (w.bad() || Header.width == 0 || Header.height == 0) {
    why = makeProblem(fault_t::internal_e, std::string("the decoder of the ") +
                                               pictureName(Library) + " answered out of turn");
    Helper->end();
    Helper.reset();
    Open = false;
    return false;
  }
  return true;
}

bool remoteDecoder_t::readRows(rowSink_t& sink) {
  if (!Helper || !remote::sendWire(Helper->sock(), wire_t(msg_t::rows_e))) {
    if (Helper) Problem = deathProblem(Helper->reap());
    return false;
  }
  const auto outOfTurn = [&] {
    Helper->end();
    Helper.reset();
    Open = false;
    return fail(makeProblem(
        fault_t::internal_e,
        std::string("the decoder of the ") + pictureName(Library) + " answered out of turn"));
  };
  const auto stop = [&] {
    Helper->end();
    Helper.reset();
    Open = false;
    return false;
  };
  std::uint64_t rowBytes = 0;
  for (;;) {
    int fd = -1;
    const long n = receive(&sink, &fd);
    if (n == 0) return false;
    wire_t w(Buf.data(), static_cast<std::size_t>(n));
    switch (w.kind()) {
      case msg_t::begin_e: {
        const header_t h = w.header();
        const std::uint64_t half = w.u64(), bytes = w.u64();
        rowBytes = packedRowBytes(h.width, h.format);
        if (w.bad() || half < rowBytes || half > bytes / 2 || bytes > SIZE_MAX ||
            (fd < 0 && bytes != Helper->bandBytes())) {
          if (fd >= 0) ::close(fd);
          return outOfTurn();
        }
        if (fd >= 0 && !Helper->mapBand(fd, static_cast<std::size_t>(bytes))) {
          stop();
          return fail(noMemory());
        }
        HalfBytes = static_cast<std::size_t>(half);
        Band = Helper->band();
        if (!sink.begin(h)) return stop();
        break;
      }
      case msg_t::band_e: {
        if (fd >= 0) ::close(fd);
        const std::uint64_t half = w.u64(), y0 = w.u64(), rows = w.u64(), stride = w.u64();
        const bool upward = w.u64() != 0;
        if (w.bad() || !Band || half > 1 || y0 > UINT32_MAX || rows > UINT32_MAX ||
            (stride != 0 && stride != rowBytes) ||
            (stride == 0 ? rowBytes : rows * stride) > HalfBytes)
          return outOfTurn();
        if (!sink.block(static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(rows),
                        Band + half * HalfBytes, static_cast<std::size_t>(stride), upward))
          return stop();
        if (!remote::sendWire(Helper->sock(), wire_t(msg_t::ack_e))) {
          Problem = deathProblem(Helper->reap());
          return false;
        }
        break;
      }
      case msg_t::reading_e: {
        if (fd >= 0) ::close(fd);
        const std::uint64_t done = w.u64(), total = w.u64();
        if (!sink.reading(done, total)) return stop();
        break;
      }
      case msg_t::missing_e: {
        if (fd >= 0) ::close(fd);
        const std::uint64_t inFile = w.u64();
        const bool wanted = sink.wantsMissingRows(static_cast<std::uint32_t>(inFile));
        if (!remote::sendWire(Helper->sock(), wire_t(msg_t::answer_e).put(wanted ? 1 : 0))) {
          Problem = deathProblem(Helper->reap());
          return false;
        }
        break;
      }
      case msg_t::done_e: {
        if (fd >= 0) ::close(fd);
        const bool whole = w.u64() != 0;
        problem_t p = w.problem();
        const std::uint64_t inFile = w.u64();
        if (w.bad()) return outOfTurn();
        Open = false;
        Band = nullptr;
        Cores.release();
        // Free for the next picture at once; one that ran out may hold what it could not give
        // back, and is not kept.
        const bool memory = ranOut();
        if (memory)
          Helper->end();
        else
          idleHelpers().give(std::move(Helper));
        Helper.reset();
        if (whole) return true;
        RowsInFile = static_cast<std::uint32_t>(inFile);
        if (memory && p.fault != fault_t::truncated_e) p = noMemory();
        return fail(std::move(p));
      }
      default:
        if (fd >= 0) ::close(fd);
        return outOfTurn();
    }
  }
}

}  // namespace

std::unique_ptr<decoder_t> openRemote(library_t library, std::unique_ptr<source_t> src,
                                      const limits_t& limits, problem_t& why) {
  why = {};
  try {
    auto dec = std::make_unique<remoteDecoder_t>(library, limits);
    if (!dec->start(*src, why)) return nullptr;
    return dec;
  } catch (const std::bad_alloc&) {
    why = makeProblem(fault_t::noMemory_e, std::string("there is not enough memory to read the ") +
                                               pictureName(library));
    return nullptr;
  }
}

}  // namespace decode
