// vantoril-balance --report DIR --shard K/N and --report-join DIR: parts in folders of their
// own, written at once by several processes, joined into the report one run would write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <sstream>

#include "../balance/testpict.h"
#include "../support/reporttree.h"
#include "../support/toolcall.h"
#include "balance_tool.h"

using namespace testpict;

extern char** environ;

using toolcall::result_t;
using toolcall::tool;

namespace {

using reporttree::tree;

class Shards : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "pics");
    fs::create_directory(dir / "pics/sub");
    for (std::uint32_t k = 0; k < 11; ++k) {
      // One name holds what CSV must quote: a line break, a quote and a comma.
      const std::string name =
          dir / ("pics/" + std::string(k < 6 ? "" : "sub/") + "p" + std::to_string(k) +
                 (k == 7 ? "\n\"line\", two" : "") + ".bmp");
      write24(name, 12 + k, 9,
              [k](auto i, auto j) { return (i * 3 + j + k) % 4 ? white : blackPix; });
      pictures.push_back(name);
    }
    writeText(dir / "pics/junk.bmp", "not a picture");
    pictures.insert(pictures.begin() + 4, dir / "pics/junk.bmp");
    write24(dir / "pics/white.bmp", 3, 3, [](auto, auto) { return white; });
    pictures.push_back(dir / "pics/white.bmp");
  }
  std::vector<std::string> args(const std::string& report, const std::string& shard) const {
    std::vector<std::string> a = {"--report", report};
    if (!shard.empty()) a.insert(a.end(), {"--shard", shard});
    a.insert(a.end(), pictures.begin(), pictures.end());
    return a;
  }
  tempDir_t dir;
  std::vector<std::string> pictures;
  std::string out = dir / "shards";
};

TEST_F(Shards, JoinedReportEqualsOneRun) {
  ASSERT_EQ(tool(args(dir / "whole", "")).status, 1);  // junk.bmp
  for (const std::string k : {"2", "3", "1"}) {
    const result_t r = tool(args(out, k + "/3"));
    // The last part joins them all; unreadable pictures of other parts are theirs to report.
    EXPECT_EQ(r.status, k == "2" ? 1 : 0) << k << r.err;
    EXPECT_EQ(r.out, k == "1" ? out + "/report/index.html\n" : "") << k;
  }
  EXPECT_EQ(tree(out + "/report"), tree(dir / "whole"));
  EXPECT_TRUE(fs::exists(out + "/report/thumbs/13.jpg"));
  EXPECT_EQ(fileText(out + "/balance.csv"), fileText(dir / "whole/balance.csv"));
  // Joined again from the parts alone, with the pictures gone: the same report.
  fs::remove_all(dir / "pics");
  const result_t again = tool({"--report-join", out});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(again.out, out + "/report/index.html\n");
  EXPECT_EQ(tree(out + "/report"), tree(dir / "whole"));
}

TEST_F(Shards, PartsWrittenAtOnceBySeveralProcesses) {
  // Four parts, and parts 1 and 2 twice more, all at once into one folder.
  std::vector<pid_t> pids;
  for (const std::string k : {"1", "2", "3", "4", "1", "2"}) {
    std::vector<std::string> a = args(out, k + "/4");
    a.insert(a.begin(), VANTORIL_BALANCE_TOOL);
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2,
                                     (dir / ("err" + std::to_string(pids.size()))).c_str(),
                                     O_WRONLY | O_CREAT, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }
  for (std::size_t k = 0; k < pids.size(); ++k) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[k], &status, 0), pids[k]);
    // junk.bmp is at position 5, in part 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (k % 4 == 0 ? 1 : 0))
        << k << " " << status << fileText(dir / ("err" + std::to_string(k)));
  }
  // Each part whole in its own folder, no temporary folder left, the report over all of them.
  std::vector<std::string> top, parts;
  for (const auto& e : fs::directory_iterator(out)) top.push_back(e.path().filename());
  for (const auto& e : fs::directory_iterator(out + "/parts")) parts.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(top, (std::vector<std::string>{"balance.csv", "parts", "report"}));
  EXPECT_EQ(parts, (std::vector<std::string>{"1-of-4", "2-of-4", "3-of-4", "4-of-4"}));
  ASSERT_EQ(tool(args(dir / "whole", "")).status, 1);
  EXPECT_EQ(fileText(out + "/report/balance.csv"), fileText(dir / "whole/balance.csv"));
  EXPECT_EQ(fileText(out + "/report/index.html"), fileText(dir / "whole/index.html"));
}

TEST_F(Shards, JoinWithAPartMissing) {
  for (const std::string k : {"1", "3"}) tool(args(out, k + "/3"));
  EXPECT_FALSE(fs::exists(out + "/report"));
  const result_t r = tool({"--report-join", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, out + "/report/index.html\n");
  EXPECT_NE(r.err.find("Part 2 of 3 is missing"), std::string::npos) << r.err;
  const std::string page = fileText(out + "/report/index.html");
  const std::size_t note = page.find("Part 2 of 3 is missing: the pictures in it are not in this");
  EXPECT_NE(note, std::string::npos);
  EXPECT_LT(note, page.find("<div class=\"plots\">"));  // above the plots
  // The records of parts 1 and 3 in list order: positions 1, 3, 4, 6, 7, 9 ...
  ASSERT_EQ(tool(args(dir / "whole", "")).status, 1);
  std::string expected, record;
  std::size_t n = 0;
  bool quoted = false;
  for (const char c : fileText(dir / "whole/balance.csv")) {
    record += c;
    if (c == '"') quoted = !quoted;
    if (c != '\n' || quoted) continue;
    if (n++ % 3 != 2) expected += record;
    record.clear();
  }
  EXPECT_EQ(fileText(out + "/report/balance.csv"), expected);
  EXPECT_EQ(fileText(out + "/balance.csv"), expected);

  // A part changed since it was written is left out, said so, as if missing.
  fs::remove(out + "/parts/3-of-3/thumbs/3.jpg");
  const result_t changed = tool({"--report-join", out});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.err.find("3-of-3/thumbs/3.jpg, which the report there wrote, is missing"),
            std::string::npos)
      << changed.err;
  EXPECT_NE(fileText(out + "/report/index.html").find("Parts 2 and 3 of 3 are missing"),
            std::string::npos);
}

TEST_F(Shards, FolderSearchedPassesOverTheReportInIt) {
  // The report's folder inside the folder searched: its parts and pages are not pictures, and
  // every shard counts the same list, before and after a join.
  const std::string inside = dir / "pics/shards";
  const std::string expected = tool({"--csv", "-r", dir / "pics"}).out;
  for (int round = 0; round < 2; ++round) {
    for (const std::string k : {"1", "2"})
      tool({"--report", inside, "--shard", k + "/2", "-r", dir / "pics"});
    EXPECT_EQ(fileText(inside + "/report/balance.csv"), expected) << round;
  }
}

TEST_F(Shards, FoldersRefusedAndLeftAsTheyWere) {
  struct case_t {
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<std::string> args;  // after the folder
    const char* says;
  };
  const std::string pic = pictures[0];
  const std::vector<case_t> cases = {
      {"NotOurs",
       [](const std::string& d) { fs::create_directory(d), writeText(d + "/mine.txt", "x"); },
       {"--shard", "1/2", pic},
       "holds mine.txt, which a report of shards does not write"},
      {"WholeReport",
       [&](const std::string& d) {
         tool({"--report", d, pic});
       },
       {"--shard", "1/2", pic},
       "holds .vantoril-report"},
      {"JoinNothing", [](const std::string& d) { fs::create_directory(d); }, {}, "holds no part"},
      {"JoinMixed",
       [&](const std::string& d) {
         tool({"--report", d, "--shard", "1/2", pic});
         tool({"--report", d, "--shard", "1/3", pic});
       },
       {},
       "holds parts of reports in 2, 3 parts"},
  };
  for (const case_t& c : cases) {
    const std::string d = dir / c.name;
    c.make(d);
    const auto before = tree(d);
    std::vector<std::string> a = {c.args.empty() ? "--report-join" : "--report", d};
    a.insert(a.end(), c.args.begin(), c.args.end());
    const result_t r = tool(a);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(tree(d), before) << c.name;
  }
  EXPECT_EQ(tool({"--report-join", out, pic}).status, 2);
  EXPECT_EQ(tool({"--report-join", dir / "absent"}).status, 2);
}

}  // namespace

// With --measures the parts keep them, and the join writes what one run writes; a part of
// other measures than the first is left out, named as missing.
TEST_F(Shards, MeasuresKeptThroughThePartsAndTheirJoin) {
  const auto with = [&](std::vector<std::string> a, const std::string& list) {
    a.insert(a.begin(), {"--measures", list});
    return a;
  };
  ASSERT_EQ(tool(with(args(dir / "whole", ""), "all")).status, 1);
  for (const std::string k : {"2", "1"}) tool(with(args(out, k + "/2"), "all"));
  EXPECT_EQ(tree(out + "/report"), tree(dir / "whole"));
  std::vector<std::string> csv = {"--csv", "--measures", "all"};
  csv.insert(csv.end(), pictures.begin(), pictures.end());
  const result_t records = tool(csv);
  EXPECT_EQ(fileText(out + "/balance.csv"), records.out);

  const std::string other = dir / "other";
  tool(with(args(other, "1/2"), "all"));
  tool(with(args(other, "2/2"), "dcm"));
  const result_t r = tool({"--report-join", other});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("2-of-2 holds other --measures than part 1"), std::string::npos) << r.err;
  EXPECT_NE(fileText(other + "/report/index.html").find("Part 2 of 2 is missing"),
            std::string::npos);
}
