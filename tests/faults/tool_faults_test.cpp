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
  ASSERT_EQ(lines.size(), used.size() + 2);
  EXPECT_EQ(lines[1].rfind(good + ",measured,", 0), 0u) << lines[1];
  for (std::size_t k = 0; k < used.size(); ++k) {
    SCOPED_TRACE(used[k]->name);
    EXPECT_EQ(lines[k + 2].rfind(args[k + 2] + ",error,,,,,,,", 0), 0u) << lines[k + 2];
    EXPECT_THAT(lines[k + 2], HasSubstr(used[k]->words));
  }
  EXPECT_LT(r.peakKb, smallPeakKb);
}

TEST(ToolFaults, AResultPictureThatCannotBeWrittenStillPrintsTheFigures) {
  struct outCase_t {
    const char* name;
    std::function<std::string(const scratch::dir_t&)> place;
    rlim_t fileLimit;
    std::string words;
    bool notAsRoot;
  };
  const std::vector<outCase_t> cases = {
      {"full device", [](const scratch::dir_t& d) { return d / "out.bmp"; }, 1000,
       std::string("writing the file failed: ") + std::strerror(EFBIG), false},
      {"link to /dev/full",
       [](const scratch::dir_t& d) {
         fs::create_symlink("/dev/full", d / "full.bmp");
         return d / "full.bmp";
       },
       0, "it is not a regular file", false},
      {"write-protected directory",
       [](const scratch::dir_t& d) {
         fs::create_directory(d / "ro");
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
