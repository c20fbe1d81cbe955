// --resume: a run killed at any point, resumed, gives the records of one --csv run, each
// picture measured once more at most.
#include "engine/resume.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "../balance/testpict.h"
#include "../support/toolcall.h"
#include "balance_tool.h"

using namespace testpict;

using toolcall::result_t;
using toolcall::tool;

namespace {

class Resume : public ::testing::Test {
 protected:
  // Pictures of their own sizes and colours, one not a picture and one whose name needs
  // quoting in CSV (a comma, a quote and a newline).
  void SetUp() override {
    for (std::uint32_t k = 0; k < 40; ++k) {
      const std::string p =
          dir / (k == 5 ? "odd, \"na\nme\".bmp" : "p" + std::to_string(k) + ".bmp");
      if (k == 9) {
        writeText(p, "junk");
      } else {
        write24(p, 200 + k % 13, 300 + k % 7, [k](auto i, auto j) {
          return pixRGB_t{static_cast<std::uint8_t>(i * k), static_cast<std::uint8_t>(j + k),
                          static_cast<std::uint8_t>(i * j)};
        });
      }
      pictures.push_back(p);
    }
    args = {"--csv"};
    args.insert(args.end(), pictures.begin(), pictures.end());
    const result_t one = tool(args);
    ASSERT_EQ(one.status, 1);
    expected = one.out;
    args.insert(args.begin(), {"--resume", records});
  }
  tempDir_t dir;
  std::vector<std::string> pictures, args;
  std::string records = dir / "records.csv", expected;
};

TEST(SplitCsv, QuotedFieldsAndACutRecord) {
  const auto r = balancetool::splitCsv("a,\"b,\"\"c\"\"\nd\",e\nf,,\n\"g\nh");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0], (std::vector<std::string>{"a", "b,\"c\"\nd", "e"}));
  EXPECT_EQ(r.records[1], (std::vector<std::string>{"f", "", ""}));
  EXPECT_EQ(r.complete, 20u);  // "g\nh is cut: its quote never closes
}

// A file cut anywhere (in its header, in a record, in the quoted name, right after a record)
// is completed to exactly the records of one run, in list order; nothing on stdout, and the
// error record already there still counts.
TEST_F(Resume, CutAnywhereCompletesToOneRun) {
  const std::size_t nameAt = expected.find("odd,");
  const std::size_t cuts[] = {0,
                              5,
                              expected.find('\n') + 1,
                              expected.find('\n') + 9,
                              nameAt + 2,
                              nameAt + 12,
                              expected.find('\n', nameAt + 20) + 1,
                              expected.size() - 3,
                              expected.size()};
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    writeText(records, expected.substr(0, cut));
    const result_t r = tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fileText(records), expected);
  }
  // Every record there already: nothing measured, and the unreadable one still counts.
  const result_t again = tool(args);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "");
  fs::remove(records);
  EXPECT_EQ(tool(args).status, 1);
  EXPECT_EQ(fileText(records), expected);
}

// A name listed twice has two records, as one run gives: a single record answers once.
TEST_F(Resume, NameListedTwiceIsMeasuredTwice) {
  const std::vector<std::string> twice = {"--resume", records, "--csv", pictures[0], pictures[0]};
  const std::string one = tool({"--csv", pictures[0], pictures[0]}).out;
  writeText(records, one.substr(0, one.rfind('\n', one.size() - 2) + 1));
  EXPECT_EQ(tool(twice).status, 0);
  EXPECT_EQ(fileText(records), one);
}

// Not ours: refused with exit 2 and left byte for byte.
TEST_F(Resume, RecordsNotOursAreRefused) {
  const std::string header = expected.substr(0, expected.find('\n') + 1);
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> extra;
  } cases[] = {
      {"OtherHeader", "name,size\na.bmp,3\n", {}},
      {"OtherMeasures", expected, {"--measures", "dcm"}},
      {"LongerHeader",
       "file,status,x_balance,y_balance,rect_balance,average_brightness,centre_"
       "row,centre_column,message,reason,more\n",
       {}},
      {"RecordNotOurs", header + "a.bmp,measured,1\n", {}},
      {"UnknownStatus", header + "a.bmp,fine,,,,,,,,\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(records, c.text);
    std::vector<std::string> a = c.extra;
    a.insert(a.end(), args.begin(), args.end());
    const result_t r = tool(a);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("vantoril-balance: " + records + ": not records of this run", 0), 0u)
        << r.err;
    EXPECT_EQ(fileText(records), c.text);
  }
  EXPECT_EQ(tool({"--resume", records, pictures[0]}).status, 2);  // without --csv
  EXPECT_EQ(tool({"--resume", dir.path(), "--csv", pictures[0]}).status, 2);
}

// A FILE begun by a version whose records did not end in the picture's width, height and
// format goes on in that layout: cut anywhere, or with a record removed by hand, it is
// completed to what that version would have written, byte for byte.
TEST_F(Resume, EarlierLayoutGoesOnInThatLayout) {
  const std::string earlierHeader =
      "file,status,x_balance,y_balance,rect_balance,average_brightness,centre_row,centre_column,"
      "message,reason";
  for (const bool withMeasures : {false, true}) {
    SCOPED_TRACE(withMeasures ? "with dcm" : "our figures");
    std::vector<std::string> extra = {"--csv"};
    if (withMeasures) extra.insert(extra.end(), {"--measures", "dcm"});
    std::vector<std::string> one = extra, resumed = {"--resume", records};
    one.insert(one.end(), pictures.begin(), pictures.end());
    resumed.insert(resumed.end(), one.begin(), one.end());
    // The records of one run, each without its last three fields (none holds a comma).
    const std::string now = tool(one).out;
    const balancetool::csvRecords_t split = balancetool::splitCsv(now);
    ASSERT_EQ(split.records.size(), pictures.size() + 1);
    std::string earlier;
    for (std::size_t k = 0, start = 0; k < split.ends.size(); start = split.ends[k++]) {
      std::string line = now.substr(start, split.ends[k] - 1 - start);
      for (int field = 0; field < 3; ++field) line.resize(line.rfind(','));
      earlier += line + "\n";
    }
    ASSERT_EQ(earlier.rfind(earlierHeader + (withMeasures ? ",dcm,dcm_x,dcm_y\n" : "\n"), 0), 0u);
    const std::vector<std::size_t> ends = balancetool::splitCsv(earlier).ends;
    const std::string cuts[] = {
        earlier.substr(0, ends[0]),
        earlier.substr(0, ends[10] + 7),
        earlier.substr(0, ends[10]) + earlier.substr(ends[11]),
    };
    for (const std::string& left : cuts) {
      writeText(records, left);
      EXPECT_EQ(tool(resumed).status, 1);
      EXPECT_EQ(fileText(records), earlier);
    }
    // A header cut by a kill holds no record: the FILE starts again in the new layout.
    writeText(records, earlierHeader.substr(0, 20));
    EXPECT_EQ(tool(resumed).status, 1);
    EXPECT_EQ(fileText(records), now);
  }
}

// The built program, run as a scheduler would: killed at several points, resumed.
std::string programLine(const std::vector<std::string>& args) {
  std::string cmd = std::string("exec '") + VANTORIL_BALANCE_TOOL + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  return cmd;
}

pid_t start(const std::string& cmd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A list of 400 (each picture ten times, so that the kills come while it runs).
TEST_F(Resume, KilledAtSeveralPointsEachPictureOnce) {
  const std::string list = dir / "list";
  std::string names;
  for (int rep = 0; rep < 10; ++rep)
    for (const std::string& p : pictures) names += p + '\0';
  writeText(list, names);
  const result_t one = tool({"--csv", "-0", "--files-from", list});
  const std::vector<std::string> run = {"--resume", records, "--csv", "-0", "--files-from", list};
  for (const std::size_t after : {0u, 2000u, 15000u, 40000u}) {
    SCOPED_TRACE(after);
    fs::remove(records);
    const pid_t pid = start(programLine(run) + " 2>/dev/null");
    struct stat st {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((::stat(records.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) < after) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ::kill(pid, SIGKILL);
    waitFor(pid);
    // What a kill leaves is the start of one run's records, cut at most in its last line.
    const std::string left = fileText(records);
    EXPECT_EQ(one.out.compare(0, left.size(), left), 0);
    EXPECT_EQ(waitFor(start(programLine(run) + " 2>/dev/null")), 1);
    EXPECT_EQ(fileText(records), one.out);
  }
}

// A file that can no longer grow (its size limit here, a full disk elsewhere): exit 3, the file
// ends with its last whole record, and a later run completes it.
TEST_F(Resume, FailedAppendKeepsWholeRecords) {
  const int status = waitFor(
      start("ulimit -f 4; trap '' XFSZ; " + programLine(args) + " 2>'" + (dir / "err") + "'"));
  EXPECT_EQ(status, 3);
  EXPECT_NE(fileText(dir / "err").find(": cannot write the records: File too large"),
            std::string::npos)
      << fileText(dir / "err");
  const std::string left = fileText(records);
  ASSERT_GT(left.size(), 100u);
  ASSERT_LT(left.size(), expected.size());
  EXPECT_EQ(left.back(), '\n');
  EXPECT_EQ(expected.compare(0, left.size(), left), 0);
  EXPECT_EQ(tool(args).status, 1);
  EXPECT_EQ(fileText(records), expected);
}

}  // namespace
