// Reading a picture when the file fails us: a read error is an error of its own, a file that
// ends while it is read is incomplete with the rows really read, a FIFO put in a picture's
// place cannot hang the open, the words name the right cause, and an update never writes
// back what it could not read. Read errors are injected with strace.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

struct ran_t {
  int status;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv with stdout and stderr in files of dir; a hang ends after 20 s as SIGALRM. `during`
// runs in this process while the child does.
ran_t runProgram(const scratch::dir_t& dir, const std::vector<std::string>& args,
                 const std::function<void()>& during = {}) {
  const std::string outPath = dir / ".stdout", errPath = dir / ".stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    alarm(20);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (during) during();
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {-1, {}, {}};
  const auto text = [](const std::string& p) {
    const fixtures::bytes_t b = scratch::read(p);
    return std::string(b.begin(), b.end());
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text(outPath),
          text(errPath)};
}

// strace, when it is installed and may trace here.
bool straceWorks() {
  static const bool works = std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
  return works;
}

// The program under strace, with faults injected into the system calls on `path` only.
std::vector<std::string> underStrace(const std::string& path, const std::string& trace,
                                     const std::string& inject, std::vector<std::string> args) {
  // The leak checker cannot work under a tracer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  std::vector<std::string> v = {"strace",
                                "-f",
                                "-qq",
                                "-o",
                                "/dev/null",
                                "-E",
                                "ASAN_OPTIONS=" + asanOptions,
                                "-P",
                                path,
                                "-e",
                                "trace=" + trace,
                                "-e",
                                "inject=" + inject};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// The status, message and reason of a one-picture --csv run.
struct csvRecord_t {
  std::string status, message, reason;
};
csvRecord_t lastRecord(const std::string& out) {
  const std::size_t start = out.find('\n') + 1;
  std::string line = out.substr(start, out.find('\n', start) - start);
  csvRecord_t r;
  // The picture's width, height and format come after the reason.
  for (int k = 0; k < 3; ++k) line.resize(line.rfind(','));
  const std::size_t reasonAt = line.rfind(',');
  r.reason = line.substr(reasonAt + 1);
  line.resize(reasonAt);
  const std::size_t statusAt = line.find(',') + 1;
  r.status = line.substr(statusAt, line.find(',', statusAt) - statusAt);
  r.message = line.substr(line.find(",,,,,,,") + 7);
  return r;
}

// 7.7 MB of rows: read in several blocks, all on one thread. strace counts each thread's
// reads apart, so a picture large enough to be read on several threads would let the fault
// land on a thread that reads nothing more (the decoder tests cover those reads).
constexpr std::uint32_t bigSide = 1600;

// Which of a program's reads of path (counted from 1, as strace counts them) is the first of
// the rows: the first that asks for more than a header could hold. 0 when there is none.
int firstRowRead(const scratch::dir_t& dir, const std::string& path,
                 const std::vector<std::string>& args) {
  const std::string trace = dir / ".trace";
  std::vector<std::string> v = {"strace", "-f", "-qq", "-o",           trace,
                                "-P",     path, "-e",  "trace=pread64"};
  v.insert(v.end(), args.begin(), args.end());
  runProgram(dir, v);
  const fixtures::bytes_t b = scratch::read(trace);
  std::stringstream lines(std::string(b.begin(), b.end()));
  int k = 0;
  for (std::string l; std::getline(lines, l);) {
    const std::size_t end = l.rfind(") = ");
    if (l.find("pread64(") == std::string::npos || end == std::string::npos) continue;
    ++k;
    // pread64(fd, "...", count, offset) = result
    const std::size_t offsetAt = l.rfind(", ", end);
    const std::size_t countAt = l.rfind(", ", offsetAt - 1);
    if (std::stoull(l.substr(countAt + 2, offsetAt - countAt - 2)) > 4096) return k;
  }
  return 0;
}

struct injectCase_t {
  const char* name;
  int read;            // the read to fail from, counted from the first read of rows
  bool once;           // only that read
  std::string inject;  // what it gives instead
  std::string reason;
  std::string words;
};

}  // namespace

TEST(ReadFaults, AFailingReadIsAnErrorAndAFileEndingWhileReadIsIncomplete) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not installed or may not trace here";
  const std::vector<injectCase_t> cases = {
      {"read error in the rows", 1, false, "error=EIO", "read_failed",
       "reading the file failed: Input/output error"},
      {"read error from the first row", 0, false, "error=EIO", "read_failed",
       "reading the file failed: Input/output error"},
      {"read error in the header", -1, true, "error=EIO", "read_failed",
       "reading the file failed: Input/output error"},
      // Reads that find the end early: the file shrank after it was opened.
      {"file shrinks within the rows", 1, false, "retval=0", "truncated",
       "the file is incomplete: it lacks "},
  };
  scratch::dir_t dir;
  const std::string big = dir / "big.bmp";
  scratch::write(big, fixtures::build({.width = bigSide, .height = bigSide, .pixel = 0x80}));
  const int rowRead = firstRowRead(dir, big, {VANTORIL_BALANCE_TOOL, "--csv", big});
  ASSERT_GT(rowRead, 1);
  for (const injectCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string inject =
        "pread64:" + c.inject + ":when=" + std::to_string(rowRead + c.read) + (c.once ? "" : "+");
    const ran_t r =
        runProgram(dir, underStrace(big, "pread64", inject, {VANTORIL_BALANCE_TOOL, "--csv", big}));
    EXPECT_EQ(r.status, 1) << r.err;
    const csvRecord_t rec = lastRecord(r.out);
    EXPECT_EQ(rec.status, "error") << r.out;
    EXPECT_EQ(rec.reason, c.reason) << r.out;
    EXPECT_THAT(rec.message, HasSubstr(c.words));
    EXPECT_THAT(r.err, HasSubstr(big + ": " + c.words));
    if (c.reason == "truncated") {
      // The rows really read count, not the size the file had when it was opened.
      const std::uint32_t lacking = static_cast<std::uint32_t>(
          std::stoul(rec.message.substr(std::string("the file is incomplete: it lacks ").size())));
      EXPECT_GT(lacking, 0u);
      EXPECT_LT(lacking, bigSide);
      EXPECT_THAT(rec.message, HasSubstr("of its 1600 rows"));
    }
  }
  // Without a fault the same picture is measured.
  const ran_t ok = runProgram(dir, {VANTORIL_BALANCE_TOOL, "--csv", big});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(lastRecord(ok.out).status, "measured");
}

// A file that shrinks between the header's read and the palette's: the palette's read finds
// the end, and the picture is incomplete, not measured with a black palette.
TEST(ReadFaults, APaletteReadThatFindsTheEndIsIncomplete) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not installed or may not trace here";
  scratch::dir_t dir;
  const std::string pict = dir / "pal8.bmp";
  scratch::write(pict, fixtures::build({.width = 64, .height = 64, .bits = 8}));
  // Which read is the palette's: 1024 bytes from offset 54.
  const std::string trace = dir / ".trace";
  runProgram(dir, {"strace", "-f", "-qq", "-o", trace, "-P", pict, "-e", "trace=pread64",
                   VANTORIL_BALANCE_TOOL, "--csv", pict});
  const fixtures::bytes_t t = scratch::read(trace);
  std::stringstream lines(std::string(t.begin(), t.end()));
  int k = 0, palette = 0;
  for (std::string l; std::getline(lines, l) && !palette;)
    if (l.find("pread64(") != std::string::npos && ++k &&
        l.find(", 1024, 54) = ") != std::string::npos)
      palette = k;
  ASSERT_GT(palette, 0);
  const ran_t r = runProgram(
      dir, underStrace(pict, "pread64", "pread64:retval=0:when=" + std::to_string(palette),
                       {VANTORIL_BALANCE_TOOL, "--csv", pict}));
  EXPECT_EQ(r.status, 1) << r.err;
  const csvRecord_t rec = lastRecord(r.out);
  EXPECT_EQ(rec.status, "error") << r.out;
  EXPECT_EQ(rec.reason, "truncated") << r.out;
  EXPECT_EQ(rec.message, "the file is incomplete: it ends within its palette");
}

TEST(ReadFaults, AFifoPutInThePicturesPlaceCannotHangTheOpen) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not installed or may not trace here";
  scratch::dir_t dir;
  const std::string pict = dir / "pict.bmp", fifo = dir / "fifo";
  scratch::write(pict, fixtures::build({}));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The open of the picture waits a second; meanwhile a FIFO takes the picture's name, after
  // anything the program may have checked about the path before opening it.
  const auto args =
      underStrace(pict, "openat", "openat:delay_enter=1000000", {VANTORIL_BALANCE_TOOL, pict});
  const auto start = std::chrono::steady_clock::now();
  const ran_t r = runProgram(dir, args, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::rename(fifo, pict);
  });
  EXPECT_EQ(r.status, 1) << "128 + 14 is a hang ended by the alarm";
  EXPECT_THAT(r.err, HasSubstr("it is not a regular file"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(fs::is_fifo(pict));
}

TEST(ReadFaults, WordsNameTheRightCause) {
  struct wordsCase_t {
    const char* name;
    fixtures::bytes_t bytes;
    std::string words;
    std::string notWords;
  };
  fixtures::bytes_t shortFile = fixtures::build({});
  shortFile.resize(20);
  const std::vector<wordsCase_t> cases = {
      {"shorter than a header", shortFile, "20 bytes", "not a Windows bitmap"},
      {"negative width",
       fixtures::patched(fixtures::build({.width = 5}), 18, static_cast<std::uint32_t>(-5)),
       "negative", "beyond 65535"},
  };
  scratch::dir_t dir;
  for (const wordsCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir / "pict.bmp";
    scratch::write(p, c.bytes);
    const ran_t r = runProgram(dir, {VANTORIL_BALANCE_TOOL, p});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.words));
    EXPECT_THAT(r.err, Not(HasSubstr(c.notWords)));
  }
}

TEST(ReadFaults, AnUpdateNeverWritesBackAPictureWhoseReadFailed) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not installed or may not trace here";
  scratch::dir_t dir;
  const std::string p = dir / "pict.bmp";
  const fixtures::bytes_t original = fixtures::build({.width = 64, .height = 64, .pixel = 0x40});
  scratch::write(p, original);
  const int rowRead = firstRowRead(dir, p, {VANTORIL_UPDATE_ONCE, p});
  ASSERT_GT(rowRead, 1);
  scratch::write(p, original);
  // Only the decoding layer's reads fail: the writer's own layout check still reads the header.
  const std::string inject = "pread64:error=EIO:when=" + std::to_string(rowRead) + "+";
  const ran_t failed =
      runProgram(dir, underStrace(p, "pread64", inject, {VANTORIL_UPDATE_ONCE, p}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "read_failed\n");
  EXPECT_EQ(scratch::read(p), original);
  // The same update without the fault writes the painted row back.
  const ran_t ok = runProgram(dir, {VANTORIL_UPDATE_ONCE, p});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(scratch::read(p), original);
}
