// vantoril-balance, the built program, given what is not a readable picture or a result
// picture it cannot write: exit status 1 (3 for the result picture), one clear line on stderr,
// no hang, no gigabytes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>

#include "fixtures.h"
#include "scratch.h"
#include "toolrun.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

struct badPicture_t {
  const char* name;
  std::function<std::string(const scratch::dir_t&)> make;
  std::string words;
  // Permission bits do not stop root from reading, so the picture would not be unreadable there.
  bool notAsRoot = false;
};

const std::vector<badPicture_t>& badPictures() {
  static const std::vector<badPicture_t> cases = {
      {"directory",
       [](const scratch::dir_t& d) {
         fs::create_directory(d / "folder.bmp");
         return d / "folder.bmp";
       },
       "it is a directory, not a file"},
      {"fifo",
       [](const scratch::dir_t& d) {
         EXPECT_EQ(mkfifo((d / "pipe.bmp").c_str(), 0600), 0);
         return d / "pipe.bmp";
       },
       "it is not a regular file (a device, FIFO or socket)"},
      {"device", [](const scratch::dir_t&) { return std::string("/dev/zero"); },
       "it is not a regular file (a device, FIFO or socket)"},
      {"no read permission",
       [](const scratch::dir_t& d) {
         scratch::write(d / "secret.bmp", fixtures::build({}));
         fs::permissions(d / "secret.bmp", fs::perms::none);
         return d / "secret.bmp";
       },
       std::string("the file cannot be opened: ") + std::strerror(EACCES), true},
      {"deleted",
       [](const scratch::dir_t& d) {
         scratch::write(d / "gone.bmp", fixtures::build({}));
         fs::remove(d / "gone.bmp");
         return d / "gone.bmp";
       },
       std::string("the file cannot be opened: ") + std::strerror(ENOENT)},
      // The tool reads the rows as they come and holds none: a claim beyond the file is a
      // file that ends early, found without memory for the claim.
      {"huge claim",
       [](const scratch::dir_t& d) {
         scratch::write(d / "huge.bmp",
                        fixtures::build({.width = 65535, .height = 65535, .storedRows = 0}));
         return d / "huge.bmp";
       },
       "the file is incomplete: it lacks 65535 of its 65535 rows"},
      {"incomplete",
       [](const scratch::dir_t& d) {
         scratch::write(d / "cut.bmp", fixtures::build({.width = 9, .height = 8, .storedRows = 3}));
         return d / "cut.bmp";
       },
       "the file is incomplete: it lacks 5 of its 8 rows"},
      // Two bytes in common with a camera raw signature are not one.
      {"text starting as a raw signature",
       [](const scratch::dir_t& d) {
         const std::string text = "IIRS is the first word of this line\n";
         scratch::write(d / "notes.orf", fixtures::bytes_t(text.begin(), text.end()));
         return d / "notes.orf";
       },
       "the file is not a picture of a format that is read"},
      // Bytes a terminal would act on, taken from the file into the words: quoted as names are.
      {"pam key of terminal bytes",
       [](const scratch::dir_t& d) {
         const std::string pam = std::string("P7\nK\x1b\x07") + '\0' + "\x80Y 1\nENDHDR\n";
         scratch::write(d / "keys.pam", fixtures::bytes_t(pam.begin(), pam.end()));
         return d / "keys.pam";
       },
       "'K'$'\\033\\a\\000\\200''Y'"},
  };
  return cases;
}

// Peak resident memory allowed for one run of the tool on tiny files.
constexpr long smallPeakKb = 64 * 1024;

}  // namespace

TEST(ToolFaults, EachUnreadablePictureIsOneLineOnStderrAndStatusOne) {
  scratch::dir_t dir;
  for (const badPicture_t& c : badPictures()) {
    SCOPED_TRACE(c.name);
    if (c.notAsRoot && scratch::runningAsRoot()) continue;
    const std::string path = c.make(dir);
    const run_t r = runTool(dir, {path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(r.err.rfind("vantoril-balance: " + path + ": ", 0), 0u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.words));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_LT(r.peakKb, smallPeakKb);
  }
}

TEST(ToolFaults, AllOfThemInOneCsvRunBesideAGoodPicture) {
  scratch::dir_t dir;
  const std::string good = dir / "good.bmp";
  scratch::write(good, fixtures::build({.width = 3, .height = 2, .pixel = 0x20}));
  std::vector<std::string> args = {"--csv", good};
  // Runs in step with args, a skipped row missing from both; the pointers stay good because the
  // table is static.
  std::vector<const badPicture_t*> used;
  for (const badPicture_t& c : badPictures()) {
    if (c.notAsRoot && scratch::runningAsRoot()) continue;
    args.push_back(c.make(dir));
    used.push_back(&c);
  }
  const run_t r = runTool(dir, args);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines;
  std::stringstream s(r.out);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  // A header line, the good picture's line and one for each bad picture. ASSERT, because the lines
  // are indexed below.
  ASSERT_EQ(lines.size(), used.size() + 2);
  EXPECT_EQ(lines[1].rfind(good + ",measured,", 0), 0u) << lines[1];
  for (std::size_t k = 0; k < used.size(); ++k) {
    SCOPED_TRACE(used[k]->name);
    // One offset serves both lists: args begins with --csv and the good picture, lines with the
    // header and the good picture, so the first bad picture is at 2 in each.
    EXPECT_EQ(lines[k + 2].rfind(args[k + 2] + ",error,,,,,,,", 0), 0u) << lines[k + 2];
    EXPECT_THAT(lines[k + 2], HasSubstr(used[k]->words));
  }
  EXPECT_LT(r.peakKb, smallPeakKb);
}

// The figures are still due on stdout when the picture fails, so each row checks both streams as
// well as status 3.
TEST(ToolFaults, AResultPictureThatCannotBeWrittenStillPrintsTheFigures) {
  struct outCase_t {
    const char* name;
    std::function<std::string(const scratch::dir_t&)> place;
    // The result has 20 rows of 92 bytes (90 padded to a multiple of 4) after 54 bytes, so a limit
    // of 1000 stops it part-way. The rows with 0 fail for other reasons.
    rlim_t fileLimit;
    std::string words;
    bool notAsRoot;
  };
  const std::vector<outCase_t> cases = {
      {"full device", [](const scratch::dir_t& d) { return d / "out.bmp"; }, 1000,
       std::string("writing the file failed: ") + std::strerror(EFBIG), false},
      {"link to /dev/full",
       [](const scratch::dir_t& d) {
         // A write to /dev/full fails with ENOSPC, but the words expected here show the device
         // refused for what it is, not for a failed write.
         fs::create_symlink("/dev/full", d / "full.bmp");
         return d / "full.bmp";
       },
       0, "it is not a regular file", false},
      {"write-protected directory",
       [](const scratch::dir_t& d) {
         fs::create_directory(d / "ro");
         // No out.bmp exists in the folder, so there is no old file to write in place, and
         // creating one fails with EACCES.
         fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
         return d / "ro/out.bmp";
       },
       0, std::string("the file cannot be opened: ") + std::strerror(EACCES), true},
  };
  for (const outCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.notAsRoot && scratch::runningAsRoot()) continue;
    scratch::dir_t dir;
    const std::string in = dir / "in.bmp";
    scratch::write(in, fixtures::build({.width = 30, .height = 20, .pixel = 0x40}));
    const std::string out = c.place(dir);
    const run_t r = runTool(dir, {"-o", out, in}, how_t().files(c.fileLimit));
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.out, HasSubstr("X_Balance"));
    EXPECT_EQ(r.err.rfind("vantoril-balance: " + out + ": cannot write the result picture: ", 0),
              0u)
        << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.words));
  }
}

namespace {

// scans/: five small pictures and a file that is no picture (skipped by -r, and said), and the
// records of one --csv run of them, line by line (the header first).
struct resumeList_t {
  explicit resumeList_t(const scratch::dir_t& d)
      : dir(d),
        records(d / "records.csv"),
        skipped("vantoril-balance: skipped 1 file that is not a picture: " +
                (d / "scans/notes.txt") + "\n") {
    fs::create_directory(d / "scans");
    scratch::write(d / "scans/notes.txt", fixtures::bytes_t{'n', 'o', 't', 'e', 's'});
    for (unsigned k = 0; k < 5; ++k) {
      names.push_back(d / ("scans/r" + std::to_string(k) + ".bmp"));
      scratch::write(names.back(), fixtures::build({.width = 10 + k,
                                                    .height = 7,
                                                    .pixel = static_cast<std::uint8_t>(0x20 * k)}));
    }
    const run_t one = runTool(d, {"--csv", "-r", d / "scans"});
    whole = one.out;
    std::istringstream in(whole);
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  }
  // The header, then the records of the pictures at these places (from 1).
  std::string text(const std::vector<int>& places) const {
    std::string t = lines.at(0);
    for (const int k : places) t += lines.at(static_cast<std::size_t>(k));
    return t;
  }
  std::string fileText() const {
    const fixtures::bytes_t b = scratch::read(records);
    return std::string(b.begin(), b.end());
  }
  void give(const std::string& t) const {
    scratch::write(records, fixtures::bytes_t(t.begin(), t.end()));
  }
  // --resume over the folder searched.
  run_t run(const how_t& how = {}) const {
    return runTool(dir, {"--csv", "--resume", records, "-r", dir / "scans"}, how);
  }
  const scratch::dir_t& dir;
  std::vector<std::string> names, lines;
  std::string records;
  std::string skipped;  // the line on stderr that says notes.txt was skipped
  std::string whole;
};

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// A record that no picture of the list asks for would stay in the file or make a picture's
// records two: refused with exit 2, the file left as it is.
TEST(ToolFaults, AResumeFileHoldingARecordTheListDoesNotAskForIsRefused) {
  struct case_t {
    const char* name;
    std::vector<int> records;       // in the file given
    std::vector<std::string> list;  // the arguments after the file; r3 for names[3]...
    std::string words;              // after "FILE: "
  };
  const std::vector<case_t> cases = {
      {"a record twice",
       {1, 2, 2},
       {"r0", "r1"},
       "record 3 (@r1) repeats a record of that picture, which the list holds once"},
      {"a record of a picture not listed",
       {1, 2, 3},
       {"r0", "r2"},
       "record 2 (@r1) is of a picture the list does not hold"},
      {"a picture listed twice, recorded three times",
       {1, 1, 1},
       {"r0", "r0"},
       "record 3 (@r0) repeats a record of that picture, which the list holds 2 times"},
      {"the records of another shard",
       {1, 3, 5},
       {"--shard", "2/2", "r0", "r1", "r2", "r3", "r4"},
       "record 1 (@r0) is of a picture the list does not hold"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::dir_t dir;
    const resumeList_t l(dir);
    const std::string given = l.text(c.records);
    l.give(given);
    std::vector<std::string> args = {"--csv", "--resume", l.records};
    for (const std::string& a : c.list)
      args.push_back(a[0] == 'r' ? l.names.at(static_cast<std::size_t>(a[1] - '0')) : a);
    std::string words = c.words;
    const std::size_t at = words.find('@');
    words.replace(at, 3, l.names.at(static_cast<std::size_t>(words[at + 2] - '0')));
    const run_t r = runTool(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vantoril-balance: " + l.records + ": " + words +
                         ": remove that record, or give the list the records were made for\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(l.fileText(), given);
  }
}

// Records removed (or moved) by hand: the pictures are measured again and the file, once
// complete, holds the records in list order, as one --csv run gives them; a file in order
// already is only appended to.
TEST(ToolFaults, ARecordRemovedByHandIsMeasuredAgainAndTheFileKeptInListOrder) {
  struct case_t {
    const char* name;
    std::vector<int> records;
    bool replaced;  // the file rewritten whole
  };
  const std::vector<case_t> cases = {
      {"first record removed", {2, 3, 4, 5}, true},
      {"a middle record removed", {1, 2, 4, 5}, true},
      {"records removed here and there", {1, 4}, true},
      {"the last record removed", {1, 2, 3, 4}, false},
      {"records moved by hand", {2, 1, 3, 4, 5}, true},
      {"every record in order", {1, 2, 3, 4, 5}, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::dir_t dir;
    const resumeList_t l(dir);
    l.give(l.text(c.records));
    const ino_t before = inodeOf(l.records);
    const run_t r = l.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, l.skipped);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(l.fileText(), l.whole);
    EXPECT_EQ(inodeOf(l.records) != before, c.replaced);
  }
}

// The file put in order through a temporary file beside it: whatever fails or kills the run
// there, the file holds every record, either as they were (out of order) or in order; the run
// after completes it.
TEST(ToolFaults, TheResumeFilePutInOrderIsTheOldOrTheNewWholeWhateverFails) {
  struct case_t {
    const char* name;
    const char* call;
    const char* path;  // text of the failing file's path; "=" for the file's folder
    int err;           // 0: killed there
    int status;
    std::string words;
    bool ordered;  // the new file is in place
  };
  const std::string cannot = ": cannot put the records in list order: writing the file failed: ";
  const std::vector<case_t> cases = {
      {"killed writing the ordered records", "write", "/.records.csv.", 0, 128 + SIGKILL, "",
       false},
      {"killed at the rename", "rename", "/.records.csv.", 0, 128 + SIGKILL, "", false},
      {"no space for the ordered records", "write", "/.records.csv.", ENOSPC, 3,
       cannot + std::strerror(ENOSPC), false},
      {"ordered records not synced", "fsync", "/.records.csv.", EIO, 3, cannot + std::strerror(EIO),
       false},
      {"rename refused", "rename", "/.records.csv.", EIO, 3, cannot + std::strerror(EIO), false},
      {"folder not synced", "fsync", "=", EIO, 3,
       std::string(": the records were put in list order, but their folder could not be "
                   "synced: ") +
           std::strerror(EIO),
       true},
      {"killed syncing the folder", "fsync", "=", 0, 128 + SIGKILL, "", true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::dir_t dir;
    const resumeList_t l(dir);
    l.give(l.text({1, 2, 4, 5}));
    const std::string path = c.path[0] == '=' ? "=" + dir.path().string() : c.path;
    const run_t r = l.run(injected(c.call, path, c.err));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.words.empty()) {
      EXPECT_EQ(r.err, l.skipped + "vantoril-balance: " + l.records + c.words + "\n");
    }
    // The record measured again was appended before the file was put in order.
    EXPECT_EQ(l.fileText(), c.ordered ? l.whole : l.text({1, 2, 4, 5, 3}));
    if (c.err != 0) {
      for (const std::string& n : dir.listing())
        EXPECT_EQ(n.rfind(".records.csv.", 0), std::string::npos) << n;
    }
    const run_t again = l.run();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(l.fileText(), l.whole);
  }
}
