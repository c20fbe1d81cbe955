// vantoril-balance at the edges of its resources and with hostile names: stdout that takes
// nothing, an address space too small, pictures that do not all fit into memory at once,
// few CPUs, names with control characters and bytes that are not UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "scratch.h"
#include "toolrun.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

// A grey JPEG of `side` x `side` (a multiple of 8) stored turned a quarter (Exif orientation
// 6), so that its decoder holds it whole: side x side x 3 bytes. Every block takes two bits of
// one-bit codes (no change of DC, end of block), all of them zero.
void turnedJpeg(const std::string& path, std::uint32_t side) {
  fixtures::bytes_t b;
  const auto add = [&b](std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  };
  const auto be16 = [&b](std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  add({0xFF, 0xD8, 0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0});
  add({1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0});
  add({0xFF, 0xDB, 0, 0x43, 0});
  for (int k = 0; k < 64; ++k) add({1});
  add({0xFF, 0xC0, 0, 0x0B, 8});
  be16(side);
  be16(side);
  add({1, 1, 0x11, 0});
  for (int table : {0x00, 0x10}) {
    add({0xFF, 0xC4, 0, 0x14, table, 1});
    for (int k = 1; k < 17; ++k) add({0});
  }
  add({0xFF, 0xDA, 0, 0x08, 1, 1, 0x00, 0, 0x3F, 0});
  b.resize(b.size() + std::size_t{side / 8} * (side / 8) / 4, 0);
  add({0xFF, 0xD9});
  scratch::write(path, b);
}

}  // namespace

TEST(ToolLimits, OutputThatCannotBeWrittenIsStatusThreeWithTheReason) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  scratch::dir_t dir;
  const std::string pict = dir / "p.bmp";
  scratch::write(pict, fixtures::build({.width = 4, .height = 3, .pixel = 0x40}));
  const std::string missing = dir / "missing.bmp";
  const std::string writeError =
      std::string("vantoril-balance: write error: ") + std::strerror(ENOSPC) + "\n";
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"help", {"--help"}},
      {"version", {"--version"}},
      {"text report", {pict}},
      {"csv records", {"--csv", pict, pict}},
      {"json records", {"--json", pict}},
      // Records lost come before a picture not read.
      {"csv records and a picture not read", {"--csv", missing, pict}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    const run_t r = runTool(dir, args, how_t().stdoutTo("/dev/full"));
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.err, ::testing::EndsWith(writeError));
  }
  // Bad usage comes before both.
  EXPECT_EQ(runTool(dir, {"--csv", "--json", missing}, how_t().stdoutTo("/dev/full")).status, 2);
}

TEST(ToolLimits, ATightAddressSpaceGivesOutOfMemoryNeverAnAbort) {
  if (underAsan) GTEST_SKIP() << "the address sanitizer needs more address space than this";
  scratch::dir_t dir;
  const std::vector<std::string> pictures = {dir / "big.bmp", dir / "small8.bmp",
                                             dir / "small24.bmp"};
  scratch::write(pictures[0], fixtures::build({.width = 2000, .height = 2000, .pixel = 0x80}));
  scratch::write(pictures[1], fixtures::build({.width = 30, .height = 20, .bits = 8}));
  scratch::write(pictures[2], fixtures::build({.width = 30, .height = 20}));
  // Each of them four times, so that several threads start and compete.
  std::vector<std::string> args = {"--csv"};
  for (int k = 0; k < 4; ++k) args.insert(args.end(), pictures.begin(), pictures.end());
  // From where the program barely loads to where everything fits; each limit a few times,
  // as threads race for what is left.
  for (rlim_t mb : {rlim_t{14}, rlim_t{20}, rlim_t{30}, rlim_t{45}, rlim_t{70}, rlim_t{120}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("address space of " + std::to_string(mb) + " MB");
      const run_t r = runTool(dir, args, how_t().addressSpace(mb << 20));
      if (r.status == 127) continue;  // too small to load the program at all
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
      // Out of memory, or refused before: more than the limit leaves.
      for (const std::string& l : lines(r.err))
        EXPECT_THAT(l, ::testing::AnyOf(HasSubstr("out of memory"),
                                        HasSubstr("too large for this machine's memory")));
      const std::vector<std::string> records = lines(r.out);
      ASSERT_EQ(records.size(), args.size()) << r.out;
      for (std::size_t k = 1; k < args.size(); ++k)
        EXPECT_EQ(records[k].rfind(args[k] + ",", 0), 0u);
    }
  }
}

TEST(ToolLimits, PicturesThatDoNotFitTogetherWaitAndAreAllMeasured) {
  if (underAsan) GTEST_SKIP() << "the address sanitizer needs more address space than this";
  scratch::dir_t dir;
  // Each picture's decoder holds 300 MB; two at once do not fit into 700 MB, one does.
  turnedJpeg(dir / "turned.jpg", 10000);
  std::vector<std::string> args = {"--csv"};
  for (int k = 0; k < 3; ++k) {
    const std::string link = dir / ("link" + std::to_string(k) + ".jpg");
    fs::create_symlink("turned.jpg", link);
    args.push_back(link);
  }
  // Three large turned JPEGs one after another: slow on a loaded machine, but no hang.
  const run_t r = runTool(dir, args, how_t().addressSpace(rlim_t{700} << 20).within(120));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> records = lines(r.out);
  ASSERT_EQ(records.size(), 4u) << r.out;
  for (std::size_t k = 1; k < 4; ++k)
    EXPECT_EQ(records[k].rfind(args[k] + ",measured,", 0), 0u) << records[k];
}

// What runs beside the pictures (a stack and a malloc arena for every thread) is bounded and
// counted: under a limit, a list measures every picture that is measured alone, with or
// without --memory. Pictures whose decoders hold them whole and bitmaps read on several
// threads, more of them than there are CPUs.
TEST(ToolLimits, AListUnderALimitMeasuresWhatEachMeasuresAlone) {
  if (underAsan) GTEST_SKIP() << "the address sanitizer needs more address space than this";
  scratch::dir_t dir;
  turnedJpeg(dir / "turned.jpg", 2400);  // 17 MB held
  scratch::write(dir / "large.bmp", fixtures::build({.width = 2000, .height = 1600}));
  scratch::write(dir / "small.bmp", fixtures::build({.width = 30, .height = 20, .bits = 8}));
  const std::vector<std::string> kinds = {dir / "turned.jpg", dir / "large.bmp", dir / "small.bmp"};
  std::vector<std::string> list;
  for (int k = 0; k < 24; ++k) {
    const std::string link = dir / ("p" + std::to_string(k) + ".bmp");
    fs::create_symlink(kinds[static_cast<std::size_t>(k) % kinds.size()], link);
    list.push_back(link);
  }
  for (rlim_t mb : {rlim_t{90}, rlim_t{150}, rlim_t{300}}) {
    for (const std::vector<std::string>& memory :
         {std::vector<std::string>{}, std::vector<std::string>{"--memory", "1"}}) {
      SCOPED_TRACE("address space of " + std::to_string(mb) + " MB" +
                   (memory.empty() ? "" : ", --memory 1"));
      const how_t limit = how_t().addressSpace(mb << 20);
      for (const std::string& kind : kinds) {
        std::vector<std::string> args = memory;
        args.push_back(kind);
        const run_t alone = runTool(dir, args, limit);
        ASSERT_EQ(alone.status, 0) << kind << ": " << alone.err;
      }
      std::vector<std::string> args = memory;
      args.push_back("--csv");
      args.insert(args.end(), list.begin(), list.end());
      const run_t r = runTool(dir, args, limit);
      EXPECT_EQ(r.status, 0) << r.err;
      const std::vector<std::string> records = lines(r.out);
      ASSERT_EQ(records.size(), list.size() + 1) << r.out;
      for (std::size_t k = 0; k < list.size(); ++k)
        EXPECT_EQ(records[k + 1].rfind(list[k] + ",measured,", 0), 0u) << records[k + 1];
    }
  }
}

TEST(ToolLimits, ThreadsFollowTheCpusTheProcessMayRunOn) {
  const std::string strace = stracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  scratch::dir_t dir;
  std::vector<std::string> args;
  for (int k = 0; k < 6; ++k) {
    args.push_back(dir / ("p" + std::to_string(k) + ".bmp"));
    scratch::write(args.back(), fixtures::build({.width = 600, .height = 600, .pixel = 0x30}));
  }
  const unsigned cpus =
      std::min(2u, std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  for (const char* set : {"0", "01"}) {
    if (std::strlen(set) > cpus) continue;
    SCOPED_TRACE(std::string("CPUs ") + set);
    const std::string log = dir / "threads.log";
    const run_t r = runTool(
        dir, args,
        how_t().runUnder({strace, "-f", "-qq", "-o", log, "-e", "trace=clone,clone3"}).onCpus(set));
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream f(log);
    std::size_t started = 0;
    for (std::string l; std::getline(f, l);)
      if (l.find("clone") != std::string::npos && l.find("resumed") == std::string::npos) ++started;
    // One measuring thread per CPU, each picture on one of them.
    EXPECT_EQ(started, std::strlen(set));
  }
}

TEST(ToolLimits, NamesAreQuotedForTheTerminalKeptApartInJsonAndExactInCsv) {
  struct name_t {
    const char* why;
    std::string name;
    std::string quoted;  // as text output and messages show it
    std::string json;    // between the quotes of "file"
  };
  const std::vector<name_t> cases = {
      {"plain", "plain name.bmp", "plain name.bmp", "plain name.bmp"},
      {"newline", "a\nb.bmp", "'a'$'\\n''b.bmp'", "a\\u000ab.bmp"},
      {"escape sequence", "\033[31mred.bmp", "''$'\\033''[31mred.bmp'", "\\u001b[31mred.bmp"},
      {"apostrophe beside a tab", "it's\t.bmp", "'it'\\''s'$'\\t''.bmp'", "it's\\u0009.bmp"},
      {"byte ff", "x\xff.bmp", "'x'$'\\377''.bmp'", "x\\udcff.bmp"},
      {"byte fe", "x\xfe.bmp", "'x'$'\\376''.bmp'", "x\\udcfe.bmp"},
      {"C1 control", "x\xc2\x9b.bmp", "'x'$'\\302\\233''.bmp'", "x\xc2\x9b.bmp"},
      {"UTF-8 text", "caf\xc3\xa9.bmp", "caf\xc3\xa9.bmp", "caf\xc3\xa9.bmp"},
  };
  scratch::dir_t dir;
  fs::current_path(dir.path());
  const std::string missing = "gone\n.bmp";
  for (const name_t& c : cases) {
    SCOPED_TRACE(c.why);
    scratch::write(c.name, fixtures::build({.width = 3, .height = 2, .pixel = 0x20}));
    const run_t text = runTool(dir, {c.name, c.name, missing});
    EXPECT_EQ(lines(text.out).at(0).rfind(c.quoted + ": X_Balance", 0), 0u) << text.out;
    EXPECT_EQ(text.err, "vantoril-balance: 'gone'$'\\n''.bmp': the file cannot be opened: " +
                            std::string(std::strerror(ENOENT)) + "\n");
    const run_t json = runTool(dir, {"--json", c.name});
    EXPECT_EQ(json.out.rfind("{\"file\":\"" + c.json + "\",", 0), 0u) << json.out;
    const run_t csv = runTool(dir, {"--csv", c.name});
    const std::string field =
        c.name.find('\n') != std::string::npos ? "\"" + c.name + "\"" : c.name;
    EXPECT_THAT(csv.out, HasSubstr("\n" + field + ",measured,"));
    fs::remove(c.name);
  }
  fs::current_path("/");
}
