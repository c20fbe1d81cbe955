// The raster library on the paths a user meets when a disk, a directory or a file is not what
// it should be: a clear reason, no hang, nothing lost, no file touched that was not meant to be.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "bmpwin/bmpw.h"
#include "fixtures.h"
#include "scratch.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Everything a reader of the picture can see: sizes, palette and all row bytes.
fixtures::bytes_t snapshot(const bmp_t& p) {
  fixtures::bytes_t v;
  // Each number goes in as four bytes, low byte first, so 64 becomes 64, 0, 0, 0. The sizes stand
  // before the pixels, so two pictures with the same row bytes but different shapes do not compare
  // equal.
  for (std::uint32_t n : {p.xSize(), p.ySize(), p.bits(), p.rows, p.clms})
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  if (p.BmpHdr)
    for (unsigned i = 0; i < p.BmpHdr->palet.lenLUT; ++i) {
      const palRGB_t e = p.BmpHdr->palet.entry(i);
      v.insert(v.end(), {e.blu, e.grn, e.red, e.empty});
    }
  // A picture in a fault state gives only its sizes and palette; its rows are not touched.
  if (!p) return v;
  for (std::uint32_t r = 0; r < p.rows; ++r) {
    // The lock lasts for one turn of the loop, so no row is still locked when a test counts locks
    // afterwards.
    rowLock_t row(p, r);
    v.insert(v.end(), row.data(), row.data() + p.clms);
  }
  return v;
}

// The counts cover the whole process, so call this only when no picture still holds rows: after it
// is destroyed or closed, or after its rows could not be had.
void expectNoRowsLeft() {
  const auto c = platform::memtest::outstanding();
  EXPECT_EQ(c.blocks, 0);
  EXPECT_EQ(c.locks, 0);
}

// A picture of 64 x 64 pixels at 24 bits: 12344 bytes written.
constexpr std::uint32_t side = 64;
// 54 + 64 * 64 * 3 + 2 = 54 + 12288 + 2 = 12344. A row is 192 bytes, already a multiple of 4, so
// there is no row padding to add.
constexpr std::uint64_t fileBytes = 54 + side * side * 3 + 2;

// Needs a picture whose sizes are set. With r ^ c, two of the 64 rows differ in every column
// (column 3 holds 6 in row 5 and 5 in row 6), so a row written to the wrong place shows in a
// snapshot.
void paint(bmp_t& p) {
  for (std::uint32_t r = 0; r < p.rows; ++r) {
    rowLock_t row(p, r);
    for (std::uint32_t c = 0; c < p.clms; ++c) row.data()[c] = static_cast<std::uint8_t>(r ^ c);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// "out.bmp" that cannot be written

TEST(OutBmpFaults, FullDeviceFailsTheWriteAndALaterFlushStillWritesAll) {
  // Limits that stop the write inside the header, in the rows, and one that lets it through.
  for (rlim_t limit : {rlim_t{0}, rlim_t{20}, rlim_t{54}, rlim_t{5000}, rlim_t{fileBytes - 1},
                       rlim_t{fileBytes}}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    // A new folder for each limit, so the listing at the end shows what this pass alone left
    // behind.
    scratch::dir_t dir;
    const std::string out = dir / "out.bmp";
    bmp_t pict(out, bmp_t::out_e, 24);
    ASSERT_FALSE(!pict.BmpHdr);
    ASSERT_TRUE(pict.sizes(side, side));
    paint(pict);
    // Taken before the first flush, so the comparison at the end also shows that a failed write
    // changed nothing in memory.
    const fixtures::bytes_t painted = snapshot(pict);
    bool written = false;
    {
      // The limit holds only inside this block; the second flush below runs without it.
      scratch::fileSizeLimit_t full(limit);
      written = pict.flush();
    }
    // The limit is inclusive: 12344 lets the whole file through, 12343 fails on the last byte.
    if (limit >= fileBytes) {
      EXPECT_TRUE(written);
      EXPECT_EQ(pict.fault(), fault_t::none_e);
    } else {
      EXPECT_FALSE(written);
      EXPECT_EQ(pict.fault(), fault_t::writeFailed_e);
      EXPECT_THAT(pict.faultText(), HasSubstr("writing the file failed"));
      // The full device is imitated by a file size limit, and a write beyond that fails with
      // EFBIG, not ENOSPC.
      EXPECT_THAT(pict.faultText(), HasSubstr(std::strerror(EFBIG)));
    }
    // Space again: the picture in memory is intact and is written whole.
    EXPECT_TRUE(pict.flush());
    EXPECT_TRUE(pict.close());
    EXPECT_EQ(fs::file_size(out), fileBytes);
    // The 8 passed here is not the file's depth. The snapshots hold the depth too, so they match
    // only if the 24 bits come from the file.
    bmp_t back(out, bmp_t::in_e, 8);
    ASSERT_FALSE(!back) << back.faultText();
    EXPECT_EQ(snapshot(back), painted);
    // A failed write must not leave a second file beside the picture.
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"out.bmp"});
  }
  expectNoRowsLeft();
}

TEST(OutBmpFaults, FullDeviceOnCloseIsReported) {
  scratch::dir_t dir;
  const std::string out = dir / "out.bmp";
  bmp_t pict(out, bmp_t::out_e, 24);
  ASSERT_TRUE(pict.sizes(side, side));
  // 4096 bytes have room for the 54 header bytes and 21 whole rows of 192 (4086 in all), so the
  // limit falls inside the rows.
  scratch::fileSizeLimit_t full(4096);
  EXPECT_FALSE(pict.close());
  EXPECT_EQ(pict.fault(), fault_t::writeFailed_e);
  EXPECT_THAT(pict.faultText(), HasSubstr(std::strerror(EFBIG)));
  // Unlike a failed flush, a failed close leaves nothing to retry: the picture is unusable and its
  // rows are given back, although the object is still in scope.
  EXPECT_TRUE(!pict);
  expectNoRowsLeft();
}

TEST(OutBmpFaults, LinkToDevFullIsRefusedAsNotARegularFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  scratch::dir_t dir;
  const std::string out = dir / "out.bmp";
  fs::create_symlink("/dev/full", out);
  {
    bmp_t pict(out, bmp_t::out_e, 24);
    EXPECT_TRUE(!pict);
    EXPECT_EQ(pict.fault(), fault_t::notRegular_e);
    EXPECT_THAT(pict.faultText(), HasSubstr("not a regular file"));
    EXPECT_FALSE(pict.sizes(side, side));
  }
  // Looked at after the picture is destroyed, so neither the refusal nor the destructor may
  // replace the link or change its target.
  EXPECT_TRUE(fs::is_symlink(out));
  EXPECT_EQ(fs::read_symlink(out), "/dev/full");
  expectNoRowsLeft();
}

TEST(OutBmpFaults, WriteProtectedDirectoryCannotBeWrittenInto) {
  if (scratch::runningAsRoot()) GTEST_SKIP() << "root writes into write-protected directories";
  scratch::dir_t dir;
  // Read and search permission stay, so the folder can still be listed below; only creating a file
  // in it is denied.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  bmp_t pict(dir / "out.bmp", bmp_t::out_e, 24);
  EXPECT_TRUE(!pict);
  EXPECT_EQ(pict.fault(), fault_t::cannotOpen_e);
  EXPECT_THAT(pict.faultText(), HasSubstr(std::strerror(EACCES)));
  EXPECT_FALSE(pict.sizes(side, side));
  EXPECT_TRUE(dir.listing().empty());
}

TEST(OutBmpFaults, RowsThatCannotBeHadLeaveNoRowAndWriteNoHeaderAlone) {
  // The first row, one in the middle, the last.
  for (std::int64_t failing : {std::int64_t{1}, std::int64_t{side / 2}, std::int64_t{side}}) {
    // The count is of allocations from here on, one for each row: with 64 rows, 1, 32 and 64 are
    // the first, a middle and the last.
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    scratch::dir_t dir;
    const std::string out = dir / "out.bmp";
    {
      bmp_t pict(out, bmp_t::out_e, 24);
      platform::memtest::failAllocation(failing);
      EXPECT_FALSE(pict.sizes(side, side));
      // Switched off before the checks, so that nothing they allocate can fail instead.
      platform::memtest::failAllocation(0);
      EXPECT_TRUE(!pict);
      EXPECT_EQ(pict.fault(), fault_t::noMemory_e);
      EXPECT_THAT(pict.faultText(), HasSubstr("out of memory"));
      // The picture is still in scope here: the rows had before the failing one must be given back
      // by sizes() itself, not by the destructor.
      expectNoRowsLeft();
      EXPECT_FALSE(pict.close());
    }
    EXPECT_TRUE(dir.listing().empty());  // not even an empty file
  }
  expectNoRowsLeft();
}

// ---------------------------------------------------------------------------------------------
// update_e never damages a file

TEST(UpdateFaults, EveryFileIsLeftAsItWasOrHoldsExactlyThePictureRead) {
  // Names from fixtures::smallFiles(). Any name not listed is expected to be refused for writing
  // back, so a new fixture that can be written back must be added here too.
  const std::vector<std::string> writtenBack = {"good1",     "good4",   "good8", "good24",
                                                "one_pixel", "height0", "width0"};
  scratch::dir_t dir;
  for (const auto& [name, bytes] : fixtures::smallFiles()) {
    SCOPED_TRACE(name);
    const std::string path = dir / (name + ".bmp");
    scratch::write(path, bytes);
    fixtures::bytes_t seen;
    bool written = false;
    {
      bmp_t pict(path, bmp_t::update_e, 8);
      // Must come before close(), which gives up the rows.
      seen = snapshot(pict);
      written = pict.close();
    }
    const bool expected =
        std::find(writtenBack.begin(), writtenBack.end(), name) != writtenBack.end();
    EXPECT_EQ(written, expected);
    // A file not written back must be the same byte for byte. One that was written is compared as
    // a picture, since its bytes may be laid out differently.
    if (!written) {
      EXPECT_EQ(scratch::read(path), bytes);
    } else {
      bmp_t back(path, bmp_t::in_e, 8);
      EXPECT_EQ(back.fault(), fault_t::none_e) << back.faultText();
      EXPECT_EQ(snapshot(back), seen);
    }
  }
  expectNoRowsLeft();
}

TEST(UpdateFaults, EveryFileOfTheSuiteIsLeftAsItWasOrHoldsExactlyThePictureRead) {
  const fs::path suite = VANTORIL_BMPSUITE;
  if (!fs::is_directory(suite)) GTEST_SKIP() << "no bitmap suite at " << suite;
  scratch::dir_t dir;
  int written = 0, kept = 0;
  for (const auto& e : fs::recursive_directory_iterator(suite)) {
    if (e.path().extension() != ".bmp") continue;
    SCOPED_TRACE(e.path().string());
    const fixtures::bytes_t bytes = scratch::read(e.path().string());
    // The suite's own files are only read; every update works on this one copy, overwritten for
    // each file.
    const std::string path = dir / "copy.bmp";
    scratch::write(path, bytes);
    fixtures::bytes_t seen;
    bool ok = false;
    {
      bmp_t pict(path, bmp_t::update_e, 8);
      seen = snapshot(pict);
      ok = pict.close();
    }
    if (!ok) {
      ++kept;
      EXPECT_EQ(scratch::read(path), bytes);
    } else {
      ++written;
      bmp_t back(path, bmp_t::in_e, 8);
      EXPECT_EQ(back.fault(), fault_t::none_e) << back.faultText();
      EXPECT_EQ(snapshot(back), seen);
    }
  }
  // Both outcomes must occur, otherwise an empty suite, or one of a single kind, would pass
  // without testing the other branch.
  EXPECT_GT(written, 0);
  EXPECT_GT(kept, 0);
  expectNoRowsLeft();
}

TEST(UpdateFaults, AWriteBackThatFailsOnAFullDiskLosesNoPixel) {
  scratch::dir_t dir;
  const std::string path = dir / "picture.bmp";
  {
    bmp_t pict(path, bmp_t::out_e, 24);
    ASSERT_TRUE(pict.sizes(side, side));
    // There is no close() here: leaving the block destroys the picture, and that writes the file.
    paint(pict);
  }
  fixtures::bytes_t seen;
  {
    bmp_t pict(path, bmp_t::update_e, 8);
    ASSERT_FALSE(!pict) << pict.faultText();
    seen = snapshot(pict);
    // The file already has its full size, so only a limit below it makes writing fail.
    scratch::fileSizeLimit_t full(1000);
    EXPECT_FALSE(pict.close());
    EXPECT_EQ(pict.fault(), fault_t::writeFailed_e);
  }
  // Opened only after the limit and the failed picture are gone, so this reads what is really on
  // the disk.
  bmp_t back(path, bmp_t::in_e, 8);
  ASSERT_FALSE(!back) << back.faultText();
  EXPECT_EQ(snapshot(back), seen);
}

TEST(UpdateFaults, RowsThatCannotBeHadAtOpenLeaveTheFileUnchanged) {
  scratch::dir_t dir;
  const std::string path = dir / "picture.bmp";
  const fixtures::bytes_t bytes = fixtures::build({.width = 7, .height = 5, .bits = 8});
  scratch::write(path, bytes);
  for (std::int64_t failing : {std::int64_t{1}, std::int64_t{3}, std::int64_t{5}}) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    {
      // Set before the constructor because opening for update already reads the rows. The picture
      // has five, so 1, 3 and 5 hit the first, the middle and the last.
      platform::memtest::failAllocation(failing);
      bmp_t pict(path, bmp_t::update_e, 8);
      platform::memtest::failAllocation(0);
      EXPECT_TRUE(!pict);
      EXPECT_EQ(pict.fault(), fault_t::noMemory_e);
      // The header states a width of 7, but a failed opening must not show it.
      EXPECT_EQ(pict.xSize(), 0u);
      expectNoRowsLeft();
      EXPECT_FALSE(pict.close());
    }
    EXPECT_EQ(scratch::read(path), bytes);
  }
}

TEST(UpdateFaults, ReadOnlyFileIsRefusedAndUnchanged) {
  if (scratch::runningAsRoot()) GTEST_SKIP() << "root may write read-only files";
  scratch::dir_t dir;
  const std::string path = dir / "picture.bmp";
  const fixtures::bytes_t bytes = fixtures::build({});
  scratch::write(path, bytes);
  // Reading stays allowed, so the refusal shows that update_e asks for write access when it opens,
  // not only when it writes back.
  fs::permissions(path, fs::perms::owner_read);
  {
    bmp_t pict(path, bmp_t::update_e, 8);
    EXPECT_TRUE(!pict);
    EXPECT_EQ(pict.fault(), fault_t::cannotOpen_e);
    EXPECT_THAT(pict.faultText(), HasSubstr(std::strerror(EACCES)));
  }
  EXPECT_EQ(scratch::read(path), bytes);
}

// ---------------------------------------------------------------------------------------------
// Paths that are not a readable picture

namespace {

struct pathCase_t {
  const char* name;
  std::function<std::string(const scratch::dir_t&)> make;  // the path to open
  fault_t fault;
  std::string words;        // in the fault's text
  bool alsoCreate = false;  // out_e is refused too
  // Skipped for root, whom permission bits do not stop.
  bool notAsRoot = false;
};

// Built once, on first use. The strerror() texts are copied into strings, as a later call may
// overwrite the buffer it returns.
const std::vector<pathCase_t>& pathCases() {
  static const std::vector<pathCase_t> cases = {
      {"directory",
       [](const scratch::dir_t& d) {
         fs::create_directory(d / "pictures.bmp");
         return d / "pictures.bmp";
       },
       fault_t::notRegular_e, "directory", true},
      {"fifo",
       [](const scratch::dir_t& d) {
         EXPECT_EQ(mkfifo((d / "pipe.bmp").c_str(), 0600), 0);
         return d / "pipe.bmp";
       },
       fault_t::notRegular_e, "not a regular file", true},
      {"link to a fifo",
       [](const scratch::dir_t& d) {
         EXPECT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
         // The link itself is no FIFO, so the refusal must come from the type of what it points
         // to.
         fs::create_symlink(d / "pipe", d / "link.bmp");
         return d / "link.bmp";
       },
       fault_t::notRegular_e, "not a regular file", true},
      {"device /dev/null", [](const scratch::dir_t&) { return std::string("/dev/null"); },
       fault_t::notRegular_e, "not a regular file", true},
      {"device /dev/zero", [](const scratch::dir_t&) { return std::string("/dev/zero"); },
       fault_t::notRegular_e, "not a regular file", true},
      {"no read permission",
       [](const scratch::dir_t& d) {
         scratch::write(d / "secret.bmp", fixtures::build({}));
         fs::permissions(d / "secret.bmp", fs::perms::none);
         return d / "secret.bmp";
       },
       fault_t::cannotOpen_e, std::strerror(EACCES), false, true},
      {"deleted after it was chosen",
       [](const scratch::dir_t& d) {
         scratch::write(d / "gone.bmp", fixtures::build({}));
         fs::remove(d / "gone.bmp");
         return d / "gone.bmp";
       },
       fault_t::cannotOpen_e, std::strerror(ENOENT)},
      {"dangling link",
       [](const scratch::dir_t& d) {
         fs::create_symlink(d / "nowhere.bmp", d / "link.bmp");
         return d / "link.bmp";
       },
       fault_t::cannotOpen_e, std::strerror(ENOENT)},
      {"path through a file",
       [](const scratch::dir_t& d) {
         scratch::write(d / "file", fixtures::build({}));
         // A regular file stands where a folder is needed, which the system reports as ENOTDIR.
         return d / "file/picture.bmp";
       },
       fault_t::cannotOpen_e, std::strerror(ENOTDIR)},
      {"empty name", [](const scratch::dir_t&) { return std::string(); }, fault_t::cannotOpen_e,
       "cannot be opened"},
  };
  return cases;
}

}  // namespace

TEST(UnreadablePaths, AreRefusedAtOnceWithTheirReason) {
  for (const pathCase_t& c : pathCases()) {
    for (bmp_t::openMode_t mode : {bmp_t::in_e, bmp_t::update_e, bmp_t::out_e}) {
      if (mode == bmp_t::out_e && !c.alsoCreate) continue;
      SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
      if (c.notAsRoot && scratch::runningAsRoot()) continue;
      scratch::dir_t dir;
      const std::string path = c.make(dir);
      // Taken after make() has set up the path, so the later comparison shows only what opening
      // and closing the picture did.
      const auto before = dir.listing();
      alarm(10);  // opening a FIFO or reading a device could block or never end
      {
        bmp_t pict(path, mode, 8);
        EXPECT_TRUE(!pict);
        EXPECT_EQ(pict.fault(), c.fault);
        EXPECT_THAT(pict.faultText(), HasSubstr(c.words));
        EXPECT_EQ(pict.xSize(), 0u);
        EXPECT_EQ(pict.ySize(), 0u);
      }
      // Cancels the alarm. If it fires first, SIGALRM ends the whole test program, so a hang
      // cannot go unnoticed.
      alarm(0);
      EXPECT_EQ(dir.listing(), before);
    }
  }
  expectNoRowsLeft();
}

// ---------------------------------------------------------------------------------------------
// Tiny files that claim huge pictures

namespace {

// exitCode is the child's own status, 128 plus the signal number if a signal ended it (142 for
// SIGALRM, 14), or -1 if it could not be started or waited for.
struct childResult_t {
  int exitCode;
  long peakKb;
};

// Runs fn in a child process and gives its exit code and peak resident memory.
childResult_t inChild(const std::function<int()>& fn) {
  // A process's peak memory never falls again, so each measurement needs a process of its own.
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    // _exit skips the exit handlers and the output buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(fn());
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return {-1, 0};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ru.ru_maxrss};
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int sanitized = 1;
#else
constexpr int sanitized = 0;
#endif

struct hugeCase_t {
  std::uint32_t width, height;
  std::uint16_t bits;
  fault_t fault;
  bool incomplete;
};

}  // namespace

TEST(HugeClaims, TinyFilesAreRefusedOrOpenedWithoutGigabytes) {
  // At 65535 x 65535 the rows need about 12.9 GB at 24 bits and 4.3 GB at 8, too large in
  // themselves. At 4 bits (2.1 GB) and 1 bit (537 MB) the refusal is for the missing rows. In the
  // last two cases a row is 8192 bytes: 8000 rows make 62.5 MiB and open, 8200 make just over 64
  // MiB and do not.
  const std::vector<hugeCase_t> cases = {
      {65535, 65535, 24, fault_t::tooLarge_e, false},
      {65535, 65535, 8, fault_t::tooLarge_e, false},
      {65535, 65535, 4, fault_t::truncated_e, false},
      {65535, 65535, 1, fault_t::truncated_e, false},
      {65535, 1, 24, fault_t::none_e, true},
      {1, 65535, 1, fault_t::none_e, true},
      // The largest claim a tiny file still opens with: 62.5 MiB of rows it never fills.
      {2730, 8000, 24, fault_t::none_e, true},
      {2730, 8200, 24, fault_t::truncated_e, false},
  };
  scratch::dir_t dir;
  // A forked child starts with the memory of the test program, so the peak of one that does
  // nothing is subtracted below.
  const long baseline = inChild([] { return 0; }).peakKb;
  for (const hugeCase_t& c : cases) {
    const std::string name =
        std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bits);
    SCOPED_TRACE(name);
    const std::string path = dir / (name + ".bmp");
    scratch::write(
        path,
        fixtures::build({.width = c.width, .height = c.height, .bits = c.bits, .storedRows = 0}));
    // The largest file here is the 8 bit one: 54 header bytes and 256 palette entries of 4 make
    // 1078.
    ASSERT_LT(fs::file_size(path), 2000u);
    const childResult_t r = inChild([&] {
      bmp_t pict(path, bmp_t::in_e, 8);
      // Packs both answers into one exit code: fault 3 with rows missing gives 7, without 6. Fault
      // values must stay below 64, or the code runs into the 128 and up used for signals.
      return static_cast<int>(pict.fault()) * 2 + (pict.incomplete() ? 1 : 0);
    });
    EXPECT_EQ(r.exitCode, static_cast<int>(c.fault) * 2 + (c.incomplete ? 1 : 0));
    // Never more than the rows a tiny file may lack, with room for the allocator's own (under
    // AddressSanitizer every row is a block of its own with guard zones around it, and the
    // decoder's read buffer is freed into a quarantine).
    const long allowedKb =
        static_cast<long>(decode::limits_t{}.missingAllRowsBytes / 1024) * (sanitized ? 4 : 3) / 2;
    // The factor above is multiplied before it is halved, so 3 / 2 is not cut to 1: a limit of 64
    // MiB would allow 98304 kB, or 131072 kB under the sanitizer.
    EXPECT_LT(r.peakKb - baseline, allowedKb) << "peak " << r.peakKb << " kB";
  }
}
