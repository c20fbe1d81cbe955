// vantoril-balance -o over a file that exists, through links, onto what is not a file, on a
// full disk, killed or failing part-way: the target holds either its old bytes or the whole
// result picture, never a part, and no temporary file stays behind a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "bmpwin/bmpw.h"
#include "fixtures.h"
#include "scratch.h"
#include "toolrun.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The picture measured: 700 x 600, so that its result (1.26 MB) takes two writes.
const fixtures::bytes_t& inputPicture() {
  // Built on the first call and then shared by reference, so every row and test measures identical
  // bytes. At 24 bits the result's rows take 700 * 3 = 2100 bytes, which needs no padding, so it
  // is 54 + 2100 * 600 = 1,260,054 bytes long before any rounding.
  static const fixtures::bytes_t b =
      fixtures::build({.width = 700, .height = 600, .bits = 8, .pixel = 0x30});
  return b;
}
// What the target held before.
const fixtures::bytes_t& oldPicture() {
  // Three pixels wide against the result's 700, so an old file that survived cannot pass for a
  // replaced one.
  static const fixtures::bytes_t b = fixtures::build({.width = 3, .height = 3, .pixel = 0x11});
  return b;
}

// Picks the check on the file finally written: kept compares it byte for byte with oldPicture(),
// replaced decodes it and looks for the result's width and depth.
enum class after_t { kept, replaced };

// One row of the table below. Rows are filled by position, so a new field belongs at the end with
// a default, or every row shifts.
struct replaceCase_t {
  const char* name;
  // Makes what the target is; returns the path given to -o and the file finally written.
  std::function<std::pair<std::string, std::string>(const scratch::dir_t&)> place;
  // Goes between strace's fixed options and the tool's command. A row that sets it is skipped
  // where strace is missing.
  std::vector<std::string> inject;  // strace options; empty: none
  // Largest file the tool may write, in bytes; rows with 0 still expect the full 1.26 MB to be
  // written. The 100000 of the full-disk rows is far below that, so the write breaks off with
  // EFBIG.
  rlim_t fileLimit;
  int status;
  // On stderr. strace counts each thread's calls apart, so an injected write failure also
  // hits the main thread's second write (stderr): those rows check no words.
  std::string words;
  after_t after;
  // SIGKILL leaves the process no chance to clean up, so such a row checks the target but not the
  // leftovers.
  bool killed = false;  // a temporary file may stay behind
  bool notUnderAsan = false;
};

// With no link involved, the path given to -o and the file finally written are the same, which
// also turns off the symlink check in the loop.
std::pair<std::string, std::string> oldFile(const scratch::dir_t& d) {
  scratch::write(d / "old.bmp", oldPicture());
  return {d / "old.bmp", d / "old.bmp"};
}

// Leftover temporary files are recognised by a leading dot; the two captures of the tool's output
// have one too and are left out.
std::vector<std::string> hiddenFiles(const scratch::dir_t& d) {
  std::vector<std::string> v;
  for (const std::string& n : d.listing())
    if (n[0] == '.' && n != ".stdout" && n != ".stderr") v.push_back(n);
  return v;
}

}  // namespace

TEST(ReplaceFaults, TheTargetHoldsItsOldBytesOrTheWholeResultPicture) {
  const std::string sys = std::string("writing the file failed: ");
  // The write faults use when=2 so that the first write succeeds and a partial result exists when
  // the fault strikes. The rename row names all three system calls, since the C library may use
  // any of them, and has no when, so each attempt fails.
  const std::vector<replaceCase_t> cases = {
      {"existing file is replaced", oldFile, {}, 0, 0, "", after_t::replaced},
      {"full disk keeps the old file",
       oldFile,
       {},
       100000,
       3,
       sys + std::strerror(EFBIG),
       after_t::kept},
      {"no space on the second write keeps the old file",
       oldFile,
       {"-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=2"},
       0,
       3,
       "",
       after_t::kept,
       false,
       true},
      {"killed part-way keeps the old file",
       oldFile,
       {"-e", "trace=write", "-e", "inject=write:signal=SIGKILL:when=2"},
       0,
       128 + SIGKILL,
       "",
       after_t::kept,
       true},
      {"failing sync keeps the old file",
       oldFile,
       {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"},
       0,
       3,
       sys + std::strerror(EIO),
       after_t::kept},
      {"failing rename keeps the old file",
       oldFile,
       {"-e", "trace=rename,renameat,renameat2", "-e",
        "inject=rename,renameat,renameat2:error=EIO"},
       0,
       3,
       sys + std::strerror(EIO),
       after_t::kept},
      {"dangling link creates the file it names",
       [](const scratch::dir_t& d) {
         // The folder exists but the file does not, so the link dangles. Its relative text is
         // resolved from the link's own folder, not from the working directory.
         fs::create_directory(d / "made");
         fs::create_symlink("made/new.bmp", d / "link.bmp");
         return std::pair{d / "link.bmp", d / "made/new.bmp"};
       },
       {},
       0,
       0,
       "",
       after_t::replaced},
      {"chain of links is replaced at its end",
       [](const scratch::dir_t& d) {
         scratch::write(d / "real.bmp", oldPicture());
         fs::create_symlink("real.bmp", d / "b.bmp");
         // One link of the chain is absolute and the other relative, so both ways of resolving a
         // link are walked before real.bmp is reached.
         fs::create_symlink(d / "b.bmp", d / "a.bmp");
         return std::pair{d / "a.bmp", d / "real.bmp"};
       },
       {},
       0,
       0,
       "",
       after_t::replaced},
      {"link to a full disk keeps the file it names",
       [](const scratch::dir_t& d) {
         scratch::write(d / "real.bmp", oldPicture());
         fs::create_symlink("real.bmp", d / "link.bmp");
         return std::pair{d / "link.bmp", d / "real.bmp"};
       },
       {},
       100000,
       3,
       sys + std::strerror(EFBIG),
       after_t::kept},
  };
  const std::string strace = stracePath();
  for (const replaceCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips by continue because GTEST_SKIP would return from the whole test and drop the remaining
    // rows.
    if (c.notUnderAsan && underAsan) {
      std::cout << "[ SKIPPED  ] " << c.name << ": the sanitizer's own writes take the fault\n";
      continue;
    }
    if (!c.inject.empty() && strace.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": strace is not installed\n";
      continue;
    }
    // A fresh folder for each row, so that hiddenFiles() sees leftovers of this run alone.
    scratch::dir_t dir;
    const std::string in = dir / "in.bmp";
    scratch::write(in, inputPicture());
    const auto [target, final] = c.place(dir);
    std::vector<std::string> under;
    if (!c.inject.empty()) {
      // -f follows the tool's threads and children. -qq and -o /dev/null keep strace's own lines
      // out of stderr, which is compared as a whole below.
      under = {strace, "-f", "-qq", "-o", "/dev/null"};
      under.insert(under.end(), c.inject.begin(), c.inject.end());
    }
    const run_t r = runTool(dir, {"-o", target, in}, how_t().files(c.fileLimit).runUnder(under));
    EXPECT_EQ(r.status, c.status) << r.err;
    // The message has to name the path as given to -o, even when that is a link and the write
    // concerned the file behind it.
    if (!c.words.empty()) {
      EXPECT_EQ(r.err, "vantoril-balance: " + target +
                           ": cannot write the result picture: " + c.words + "\n");
    }
    if (c.after == after_t::kept) {
      EXPECT_EQ(scratch::read(final), oldPicture());
    } else {
      // Decoding without a fault and without missing rows shows the picture is whole; 700 wide
      // tells it from the old file, and 24 bits from the 8-bit input.
      bmp_t back(final, bmp_t::in_e, 8);
      EXPECT_EQ(back.fault(), fault_t::none_e) << back.faultText();
      EXPECT_FALSE(back.incomplete());
      EXPECT_EQ(back.xSize(), 700u);
      EXPECT_EQ(back.bits(), 24u);
    }
    // Renaming a new file onto the link itself would turn the link into a regular file and leave
    // the file it names untouched.
    if (target != final) {
      EXPECT_TRUE(fs::is_symlink(target));
    }
    if (!c.killed) {
      EXPECT_THAT(hiddenFiles(dir), ::testing::IsEmpty());
    }
  }
}

TEST(ReplaceFaults, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  struct refusal_t {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string words;
  };
  const std::vector<refusal_t> cases = {
      {"directory", [](const std::string& p) { fs::create_directory(p); },
       "it is a directory, not a file"},
      {"fifo", [](const std::string& p) { EXPECT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file (a device, FIFO or socket)"},
      {"link to a directory",
       [](const std::string& p) {
         fs::create_directory(p + ".d");
         fs::create_symlink(p + ".d", p);
       },
       "it is a directory, not a file"},
      {"loop of links",
       [](const std::string& p) {
         // The first link dangles until the second is made, which symlink creation permits. After
         // that each names the other, so resolving either ends in ELOOP.
         fs::create_symlink(p + ".other", p);
         fs::create_symlink(p, p + ".other");
       },
       std::string("the file cannot be opened: ") + std::strerror(ELOOP)},
  };
  for (const refusal_t& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::dir_t dir;
    scratch::write(dir / "in.bmp", inputPicture());
    const std::string target = dir / "out.bmp";
    c.make(target);
    // symlink_status looks at the entry itself, so a link replaced by a file would show, and the
    // loop can be examined without following it.
    const auto before = fs::symlink_status(target).type();
    const run_t r = runTool(dir, {"-o", target, dir / "in.bmp"});
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.err, HasSubstr(": cannot write the result picture: " + c.words));
    EXPECT_EQ(fs::symlink_status(target).type(), before);
    EXPECT_THAT(hiddenFiles(dir), ::testing::IsEmpty());
  }
}

TEST(ReplaceFaults, ModeAndOwnerOfTheOldFileAreKept) {
  scratch::dir_t dir;
  scratch::write(dir / "in.bmp", inputPicture());
  const std::string target = dir / "old.bmp";
  scratch::write(target, oldPicture());
  // Set by chmod, which the umask does not touch, so the mode is exactly 0640.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Root can give the file another owner to keep; others keep their own.
  const bool root = scratch::runningAsRoot();
  if (root) {
    // User and group differ, so mixing up the two would be noticed.
    ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  const run_t r = runTool(dir, {"-o", target, dir / "in.bmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 1234u);
  }
}

// Without write permission on the folder, no temporary file can be created there and nothing
// renamed into place. The old file itself must take the new bytes, so here the inode has to stay
// the same, unlike in the test above.
TEST(ReplaceFaults, AWritableFileInAFolderWeMayNotWriteIsWrittenInPlace) {
  scratch::dir_t dir;
  scratch::write(dir / "in.bmp", inputPicture());
  fs::create_directory(dir / "ro");
  const std::string target = dir / "ro/old.bmp";
  // Longer than the result, so that cutting it to length shows.
  scratch::write(target, fixtures::build({.width = 900, .height = 700, .pixel = 0x11}));
  // Root writes into any folder: it runs the tool as an ordinary user that owns the files,
  // from a copy in the scratch folder, since that user may not reach the build folder.
  how_t how;
  if (scratch::runningAsRoot()) {
    constexpr uid_t nobody = 65534;
    how.tool = dir / "vantoril-balance";
    fs::copy_file(VANTORIL_BALANCE_TOOL, how.tool);
    // The iterator visits what is below the scratch folder but not the folder itself, which is why
    // that gets its own chown. The tool's copy was made before, so it changes owner too.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
    how.asUser(nobody);
    // Giving away the scratch folder does not open the folders above it, so whether the user gets
    // through to the copy is tried first.
    if (!userMayRun(nobody, how.tool))
      GTEST_SKIP() << "user " << nobody << " cannot reach " << how.tool
                   << " (is the temporary folder private?)";
  }
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  // Comes after the setup, because an ordinary user could no longer create old.bmp in the folder
  // once its write permission is gone.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  const run_t r = runTool(dir, {"-o", target, dir / "in.bmp"}, how);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  bmp_t back(target, bmp_t::in_e, 8);
  EXPECT_EQ(back.fault(), fault_t::none_e) << back.faultText();
  // 54 + 1,260,000 = 1,260,054, rounded up to a multiple of 4, gives 1,260,056. Bytes left over
  // from the longer old picture would make the file bigger.
  EXPECT_EQ(fs::file_size(target), (54u + 700u * 600u * 3u + 3) / 4 * 4);
  // Directory iteration includes hidden names, so a count of one means old.bmp is alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ro"), {}), 1);
}

TEST(ReplaceFaults, ASmallDiskThatFillsKeepsTheOldFile) {
  // A 1 MiB tmpfs in a mount namespace of the tool's own.
  scratch::dir_t dir;
  scratch::write(dir / "in.bmp", inputPicture());
  scratch::write(dir / "old.bmp", oldPicture());
  fs::create_directory(dir / "disk");
  // The mount is gone once the namespace ends, so the comparison and the listing happen inside the
  // script, and the listing is written outside the disk. The tool's status is saved before cmp
  // overwrites it. Codes 90 to 92 mark the script's own failures, apart from the tool's 3. The
  // 1,048,576 bytes of the disk cannot hold the result of 1.26 MB.
  const std::string script =
      "disk=$1 old=$2 listing=$3; shift 3\n"
      "mount -t tmpfs -o size=1m tmpfs \"$disk\" || exit 90\n"
      "cp \"$old\" \"$disk/old.bmp\" || exit 91\n"
      "\"$@\"; status=$?\n"
      "cmp -s \"$old\" \"$disk/old.bmp\" || exit 92\n"
      "ls -A \"$disk\" > \"$listing\"\n"
      "exit $status\n";
  std::vector<std::string> under = mountNamespace();
  if (under.empty()) GTEST_SKIP() << "no mount namespace can be made here (unshare)";
  // The second sh becomes $0, so the three paths are $1 to $3. After the shift, "$@" is the tool's
  // command that follows this prefix.
  under.insert(under.end(),
               {"sh", "-c", script, "sh", dir / "disk", dir / "old.bmp", dir / "listing"});
  const run_t r =
      runTool(dir, {"-o", dir / "disk/old.bmp", dir / "in.bmp"}, how_t().runUnder(under));
  if (r.status == 90 || r.status == 127) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_NE(r.status, 92) << "the old file was changed";
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "vantoril-balance: " + (dir / "disk/old.bmp") +
                       ": cannot write the result picture: writing the file failed: " +
                       std::strerror(ENOSPC) + "\n");
  // ls -A lists hidden names as well, so this exact text rules out a temporary file left on the
  // full disk.
  const fixtures::bytes_t listing = scratch::read(dir / "listing");
  EXPECT_EQ(std::string(listing.begin(), listing.end()), "old.bmp\n");
}
