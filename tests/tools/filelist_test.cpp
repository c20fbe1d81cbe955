// vantoril-balance's list of pictures: --files-from, -0, -r and --shard.
#include "engine/filelist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "../balance/testpict.h"
#include "../support/toolcall.h"
#include "balance_tool.h"

using namespace testpict;

using toolcall::result_t;
using toolcall::tool;
using toolcall::toolReading;

namespace {

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The file column of a CSV run, header dropped.
std::vector<std::string> files(const std::string& csv) {
  std::vector<std::string> v;
  std::stringstream s(csv);
  std::string l;
  std::getline(s, l);
  while (std::getline(s, l)) v.push_back(l.substr(0, l.find(',')));
  return v;
}

TEST(Shard, Parse) {
  struct row_t {
    const char* text;
    bool ok;
    std::uint64_t k, n;
  };
  for (const row_t& r :
       {row_t{"1/1", true, 1, 1}, row_t{"3/8", true, 3, 8}, row_t{"8/8", true, 8, 8},
        row_t{"12/1000", true, 12, 1000}, row_t{"0/3", false, 0, 0}, row_t{"4/3", false, 0, 0},
        row_t{"1/0", false, 0, 0}, row_t{"1", false, 0, 0}, row_t{"/3", false, 0, 0},
        row_t{"1/", false, 0, 0}, row_t{"+1/3", false, 0, 0}, row_t{"1/3x", false, 0, 0},
        row_t{"1/99999999999999999999", false, 0, 0}}) {
    const auto s = balancetool::parseShard(r.text);
    ASSERT_EQ(s.has_value(), r.ok) << r.text;
    if (s) {
      EXPECT_EQ(s->k, r.k) << r.text;
      EXPECT_EQ(s->n, r.n) << r.text;
    }
  }
}

class List : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 7; ++k) {
      const std::string p = dir / ("p" + std::to_string(k) + ".bmp");
      write24(p, 4, 3 + static_cast<std::uint32_t>(k), [k](auto i, auto j) {
        return pixRGB_t{static_cast<std::uint8_t>(i * 40), static_cast<std::uint8_t>(j * 30),
                        static_cast<std::uint8_t>(k * 20)};
      });
      pics.push_back(p);
    }
  }
  int fdOf(const std::string& text) {
    const std::string path = dir / ("list" + std::to_string(++lists));
    writeText(path, text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fds.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  tempDir_t dir;
  std::vector<std::string> pics;
  std::vector<int> fds;
  int lists = 0;
};

// Each way of giving names yields the same records as naming the pictures directly.
TEST_F(List, FilesFromAnyWayGivesTheOperandsRecords) {
  const std::string expected = tool({"--csv", pics[2], pics[0], pics[5]}).out;
  const std::string lf = pics[2] + "\n" + pics[0] + "\n\n" + pics[5];  // no final newline
  const std::string nul = pics[2] + '\0' + pics[0] + '\0' + pics[5] + '\0';
  writeText(dir / "names.txt", lf + "\n");
  writeText(dir / "names.nul", nul);
  EXPECT_EQ(tool({"--csv", "--files-from", dir / "names.txt"}).out, expected);
  EXPECT_EQ(tool({"--csv", "--files-from=" + (dir / "names.txt")}).out, expected);
  EXPECT_EQ(tool({"--csv", "-0", "--files-from", dir / "names.nul"}).out, expected);
  EXPECT_EQ(toolReading({"--csv", "--files-from", "-"}, fdOf(lf)).out, expected);
  EXPECT_EQ(toolReading({"--csv", "--files-from", "-", "-0"}, fdOf(nul)).out, expected);
  // Lists and operands keep the order they are given in.
  writeText(dir / "one.txt", pics[0] + "\n");
  EXPECT_EQ(tool({"--csv", pics[2], "--files-from", dir / "one.txt", pics[5]}).out, expected);
  // A name with spaces, commas or a leading dash is taken as it stands.
  const std::string odd = dir / "-a b,c.bmp";
  fs::copy_file(pics[1], odd);
  EXPECT_EQ(toolReading({"--csv", "--files-from", "-"}, fdOf(odd + "\n")).out,
            tool({"--csv", "--", odd}).out);
}

// A list written on Windows or by a spreadsheet: CR LF on every line, perhaps a byte-order mark.
TEST_F(List, FilesFromWindowsListsAreReadAsTheirLines) {
  const std::string expected = tool({"--csv", pics[2], pics[0], pics[5]}).out;
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& text :
       {pics[2] + "\r\n" + pics[0] + "\r\n\r\n" + pics[5] + "\r\n",
        bom + pics[2] + "\r\n" + pics[0] + "\r\n" + pics[5],  // no final line end
        bom + pics[2] + "\r\n" + pics[0] + "\r\n" + pics[5] + "\r",
        bom + pics[2] + "\n" + pics[0] + "\n" + pics[5] + "\n"}) {
    EXPECT_EQ(toolReading({"--csv", "--files-from", "-"}, fdOf(text)).out, expected) << text;
  }
  // Where only some lines end in CR LF, a CR may be part of a name; the message says it is there.
  const result_t mixed = toolReading({"--csv", "--files-from", "-"},
                                     fdOf(pics[2] + "\n" + pics[0] + "\r\n" + pics[5] + "\n"));
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find("No such file or directory (the name ends in a carriage return: some "
                           "lines of the list end in CR LF, others do not)"),
            std::string::npos)
      << mixed.err;
  // A byte-order mark counts only at the start, and lists read with -0 are taken as they are.
  const result_t nul =
      toolReading({"--csv", "-0", "--files-from", "-"}, fdOf(bom + pics[2] + '\0'));
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(files(nul.out).size(), 1u);
}

// A folder of stimuli as other programs leave it: every file named as a picture is a record,
// the rest is skipped and said.
TEST_F(List, RecurseAccountsForEveryFile) {
  const fs::path root = dir.path() / "study";
  fs::create_directories(root);
  fs::copy_file(pics[0], root / "good.bmp");
  fs::copy_file(pics[1], root / "out.bmp");  // the window's result picture is a picture
  writeText((root / "empty.jpg").string(), "");
  writeText((root / "notes.bmp").string(), "these are notes, not a bitmap");
  writeText((root / "notes.txt").string(), "notes");
  writeText((root / "readme.md").string(), "# read me");
  writeText((root / "Thumbs.db").string(), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  writeText((root / ".DS_Store").string(), std::string("\0\0\0\1Bud1", 8));
  // A Mac's metadata beside good.bmp: its own first bytes tell it, whatever its name.
  writeText((root / "._good.bmp").string(), std::string("\0\x05\x16\x07\0\x02\0\0", 8));
  const std::string s = root.string();
  const result_t run = tool({"--csv", "-r", s});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(files(run.out), (std::vector<std::string>{s + "/empty.jpg", s + "/good.bmp",
                                                      s + "/notes.bmp", s + "/out.bmp"}));
  EXPECT_NE(run.out.find("empty.jpg,error,,,,,,,the file is empty,not_picture"), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("vantoril-balance: skipped 5 files that are not pictures: " + s +
                         "/.DS_Store, " + s + "/._good.bmp, " + s + "/Thumbs.db, " + s +
                         "/notes.txt, " + s + "/readme.md\n"),
            std::string::npos)
      << run.err;
  // The report's first page says it too.
  const std::string rep = dir / "report";
  EXPECT_EQ(tool({"--report", rep, "-r", s}).status, 1);
  const std::string html = fileText(rep + "/index.html");
  EXPECT_NE(html.find("skipped 5 files that are not pictures: " + s + "/.DS_Store"),
            std::string::npos);
  // Past ten, the rest are counted.
  for (int k = 0; k < 8; ++k) writeText((root / ("n" + std::to_string(k) + ".txt")).string(), "x");
  EXPECT_NE(tool({"--csv", "-r", s}).err.find(s + "/n6.txt and 3 more\n"), std::string::npos);
}

// A folder named without -r says how folders are searched.
TEST_F(List, AFolderWithoutRecurseSaysHowToSearchIt) {
  const result_t r = tool({"--csv", dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it is a directory, not a file (-r searches a folder)"), std::string::npos)
      << r.err;
}

TEST_F(List, FilesFromFailures) {
  const result_t missing = tool({"--csv", "--files-from", dir / "nope.txt"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "vantoril-balance: " + (dir / "nope.txt") +
                             ": cannot read the list: No such file or directory\n");
  EXPECT_EQ(
      tool({"--files-from", dir.path().string()}).err,
      "vantoril-balance: " + dir.path().string() + ": cannot read the list: Is a directory\n");
  // An empty list measures nothing and is no error: a shard may be empty too.
  writeText(dir / "empty.txt", "");
  const result_t empty = tool({"--csv", "--files-from", dir / "empty.txt"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, balancetool::csvHeader() + "\n");
  // A name in the list that is no picture is an error record, as an operand is.
  writeText(dir / "junk.txt", "hello");
  writeText(dir / "bad.txt", dir / "junk.txt");
  const result_t bad = tool({"--csv", "--files-from", dir / "bad.txt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(files(bad.out), std::vector<std::string>{dir / "junk.txt"});
}

// A folder searched: its pictures in sorted order, depth first; other files passed over;
// links to folders inside it not followed.
TEST_F(List, RecurseFindsPicturesInSortedOrder) {
  const fs::path root = dir.path() / "tree";
  fs::create_directories(root / "b" / "c");
  fs::create_directories(root / "a");
  fs::copy_file(pics[0], root / "z.bmp");
  fs::copy_file(pics[1], root / "b" / "c" / "deep.bmp");
  fs::copy_file(pics[2], root / "b" / "B.dib");  // no extension needed, nor the right one
  fs::copy_file(pics[3], root / "a" / "picture");
  fs::copy_file(pics[4], root / "A.bmp");
  writeText((root / "b" / "notes.txt").string(), "not a picture");
  writeText((root / "empty.bmp").string(), "");
  fs::create_directory_symlink(root / "b", root / "a" / "loop");
  fs::create_symlink(root / "z.bmp", root / "y.bmp");
  const std::string r = root.string();
  // A file named as a picture is a record, an error where it is none (the empty bitmap).
  const std::vector<std::string> expected = {r + "/A.bmp",        r + "/a/picture", r + "/b/B.dib",
                                             r + "/b/c/deep.bmp", r + "/empty.bmp", r + "/y.bmp",
                                             r + "/z.bmp"};
  const result_t run = tool({"--csv", "-r", r});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(files(run.out), expected);
  EXPECT_EQ(files(tool({"--csv", "-r", r + "/"}).out)[0], r + "/A.bmp");
  // The records are those of the pictures measured by name.
  EXPECT_EQ(run.out, tool(std::vector<std::string>{"--csv"} + expected).out);
  // Text reports name their files.
  EXPECT_EQ(tool({"-r", (root / "b" / "c").string()}).out.rfind(r + "/b/c/deep.bmp: X_", 0), 0u);
  // Without -r a folder is an error, as before.
  EXPECT_EQ(tool({"--csv", r}).status, 1);
  // A folder that cannot be searched is an error record; the rest is measured.
  if (::geteuid() != 0) {
    fs::permissions(root / "b" / "c", fs::perms::none);
    const result_t locked = tool({"--csv", "-r", r});
    fs::permissions(root / "b" / "c", fs::perms::owner_all);
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.out.find(r + "/b/c,error,,,,,,,cannot search the folder: Permission denied"),
              std::string::npos)
        << locked.out;
    EXPECT_EQ(files(locked.out).size(), expected.size());
  }
}

// N shards together hold every entry once, each in list order at positions K, K+N...
TEST_F(List, ShardsSplitTheList) {
  std::string names;
  for (const std::string& p : pics) names += p + "\n";
  writeText(dir / "all.txt", names);
  for (std::uint64_t n : {1u, 2u, 3u, 7u, 9u}) {
    for (std::uint64_t k = 1; k <= n; ++k) {
      const std::string shard = std::to_string(k) + "/" + std::to_string(n);
      const result_t r = tool({"--csv", "--shard", shard, "--files-from", dir / "all.txt"});
      EXPECT_EQ(r.status, 0);
      std::vector<std::string> expected;
      for (std::uint64_t pos = k - 1; pos < pics.size(); pos += n) expected.push_back(pics[pos]);
      EXPECT_EQ(files(r.out), expected) << shard;
    }
  }
  // Positions count the list as given: operands and folders searched alike.
  EXPECT_EQ(files(tool({"--csv", "--shard=2/2", pics[6], pics[5], pics[4]}).out),
            std::vector<std::string>{pics[5]});
}

TEST_F(List, UsageErrors) {
  struct row_t {
    std::vector<std::string> args;
    std::string firstLine;
  };
  for (const row_t& r :
       {row_t{{"--shard", "0/3", "x.bmp"}, "--shard takes K/N with K from 1 to N, not '0/3'"},
        row_t{{"--shard"}, "option '--shard' requires an argument"},
        row_t{{"x.bmp", "--files-from"}, "option '--files-from' requires an argument"},
        row_t{{"--files-from="}, "the list's name is empty"},
        row_t{{"-rq", "x.bmp"}, "invalid option -- 'q'"}}) {
    const result_t t = tool(r.args);
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.err, "vantoril-balance: " + r.firstLine +
                         "\nTry 'vantoril-balance --help' for more information.\n");
  }
  // -o takes one picture, also when it comes from a list.
  writeText(dir / "two.txt", pics[0] + "\n" + pics[1] + "\n");
  EXPECT_EQ(tool({"-o", dir / "out.bmp", "--files-from", dir / "two.txt"}).status, 2);
  writeText(dir / "one.txt", pics[0] + "\n");
  EXPECT_EQ(tool({"-o", dir / "out.bmp", "--files-from", dir / "one.txt"}).status, 0);
}

}  // namespace
