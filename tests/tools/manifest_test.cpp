// --manifest and --verify: every picture's SHA-256 as sha256sum gives it, whatever way its
// decoder reads the file, and a later check that names each picture changed or gone.
#include "engine/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "../balance/testpict.h"
#include "engine/digest.h"

using namespace testpict;

namespace {

struct result_t {
  int status;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The built program in a shell (so that pictures of every format, the decoding helper's too,
// are read as a user's run reads them).
result_t shell(const std::string& cmd, const tempDir_t& in) {
  const std::string dir = in.path().string();
  const std::string err = dir + "/stderr";
  const int st = std::system(
      ("cd '" + dir + "' && " + cmd + " >'" + dir + "/stdout' 2>'" + err + "'").c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir + "/stdout"), slurp(err)};
}

const std::string tool = std::string("'") + VANTORIL_BALANCE_TOOL + "'";

// sha256sum's digest of a file.
std::string sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  const std::size_t n = p ? std::fread(buf, 1, 64, p) : 0;
  if (p) ::pclose(p);
  return std::string(buf, n);
}

class Manifest : public ::testing::Test {
 protected:
  void SetUp() override {
    write24(dir / "a.bmp", 300, 200, [](auto i, auto j) {
      return pixRGB_t{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j),
                      static_cast<std::uint8_t>(i ^ j)};
    });
    writeText(dir / "notes.bmp", "not a picture");
    // Other formats where their writers are installed: a JPEG and a PNG read in order, a JPEG
    // XL read by the decoding helper, a PPM.
    const std::string d = dir.path().string();
    const std::string made = "cd '" + d +
                             "' && cjpeg -outfile b.jpg a.bmp && bmptopnm a.bmp >c.ppm 2>/dev/null "
                             "&& pnmtopng c.ppm >d.png 2>/dev/null && cjxl c.ppm e.jxl >/dev/null "
                             "2>&1";
    others = std::system(made.c_str()) == 0;
  }
  std::vector<std::string> pictures() const {
    std::vector<std::string> p = {"a.bmp", "notes.bmp", "gone.bmp"};
    if (others) p.insert(p.end(), {"b.jpg", "c.ppm", "d.png", "e.jxl"});
    return p;
  }
  std::string names() const {
    std::string s;
    for (const std::string& p : pictures()) s += " " + p;
    return s;
  }
  tempDir_t dir;
  bool others = false;
};

TEST_F(Manifest, HashesAsSha256sumAndVerifies) {
  const result_t r = shell(tool + " --csv --manifest m.json" + names(), dir);
  ASSERT_EQ(r.status, 1) << r.err;  // notes.bmp and gone.bmp are errors
  if (!others) std::cerr << "cjpeg, netpbm or cjxl missing: BMP alone\n";
  std::string why;
  const auto m = balancetool::readManifest(dir / "m.json", why);
  ASSERT_TRUE(m) << why;
  ASSERT_EQ(m->entries.size(), pictures().size());
  for (const balancetool::manifestEntry_t& e : m->entries) {
    SCOPED_TRACE(e.file);
    if (e.file == "gone.bmp") {
      EXPECT_FALSE(e.facts);
      EXPECT_EQ(e.status, "error");
      continue;
    }
    ASSERT_TRUE(e.facts);
    EXPECT_EQ(e.facts->sha256, sha256sum(dir / e.file));
    struct stat st {};
    ASSERT_EQ(::stat((dir / e.file).c_str(), &st), 0);
    EXPECT_EQ(e.facts->size, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(e.facts->modifiedNanoseconds, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    EXPECT_EQ(e.status, e.file == "notes.bmp" ? "error" : "measured");
  }
  const std::string doc = slurp(dir / "m.json");
  EXPECT_NE(doc.find("\"command_line\":[\"vantoril-balance\",\"--csv\",\"--manifest\",\"m.json\""),
            std::string::npos);

  // Verified from another folder: names are taken from the manifest's.
  tempDir_t elsewhere;
  result_t v = shell(tool + " --verify '" + (dir / "m.json") + "'", elsewhere);
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_EQ(v.out, "");

  // One byte changed, one picture removed.
  {
    std::fstream f(dir / "a.bmp", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('X');
  }
  if (others) {
    ASSERT_EQ(::unlink((dir / "d.png").c_str()), 0);
  }
  v = shell(tool + " --verify m.json", dir);
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.out.find("a.bmp: differs"), std::string::npos) << v.out;
  if (others) {
    EXPECT_NE(v.out.find("d.png: missing"), std::string::npos) << v.out;
  }

  // Not one of ours.
  v = shell(tool + " --verify a.bmp", dir);
  EXPECT_EQ(v.status, 2);
  EXPECT_NE(v.err.find("not a manifest"), std::string::npos) << v.err;
}

// Reads in order, repeated, out of order and skipped all give the whole file's digest.
TEST(FileDigest, AnyOrderOfReadsGivesTheWholeFile) {
  tempDir_t dir;
  std::string bytes;
  for (int k = 0; k < 300000; ++k) bytes += static_cast<char>(k * 7 % 251);
  writeText(dir / "f", bytes);
  const std::string want = sha256sum(dir / "f");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  struct read_t {
    std::uint64_t at, n;
  };
  const std::vector<std::vector<read_t>> orders = {
      {},                                    // nothing seen: all read at the end
      {{0, 300000}},                         // all in order
      {{0, 16}, {0, 100}, {50, 1000}},       // again, overlapping
      {{0, 16}, {200000, 1000}, {16, 500}},  // out of order, then on
      {{1000, 100}, {0, 10}, {10, 299990}},  // a start past what was seen
  };
  for (const auto& order : orders) {
    balancetool::fileDigest_t d;
    const int fd = ::open((dir / "f").c_str(), O_RDONLY);
    d.opened(fd);
    ::close(fd);
    for (const read_t& r : order) d.seen(r.at, data + r.at, r.n);
    problem_t why;
    const auto facts = d.finish(why);
    ASSERT_TRUE(facts) << why.text;
    EXPECT_EQ(facts->sha256, want);
  }
  // Changed while read: its size or time is not what it was when opened.
  balancetool::fileDigest_t d;
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  d.opened(fd);
  ::close(fd);
  writeText(dir / "f", bytes + "more");
  problem_t why;
  EXPECT_FALSE(d.finish(why));
  EXPECT_EQ(why.text, "the file changed while it was read");
}

TEST_F(Manifest, EachShardWritesItsOwn) {
  for (const char* k : {"1/2", "2/2"}) {
    const result_t r =
        shell(tool + " --csv --shard " + k + " --manifest run.json a.bmp notes.bmp", dir);
    EXPECT_NE(r.status, 2) << r.err;
  }
  std::string why;
  const auto one = balancetool::readManifest(dir / "run.1-of-2.json", why);
  const auto two = balancetool::readManifest(dir / "run.2-of-2.json", why);
  ASSERT_TRUE(one && two) << why;
  ASSERT_EQ(one->entries.size(), 1u);
  ASSERT_EQ(two->entries.size(), 1u);
  EXPECT_EQ(one->entries[0].file, "a.bmp");
  EXPECT_EQ(two->entries[0].file, "notes.bmp");
}

}  // namespace

namespace {

// A run resumed lists every record of FILE: those measured before with the facts of the
// earlier run's manifest.
TEST_F(Manifest, AResumedRunListsEveryRecord) {
  const std::string run = tool + " --csv --resume r.csv --manifest m.json a.bmp notes.bmp";
  ASSERT_EQ(shell(run, dir).status, 1);
  std::string why;
  const auto first = balancetool::readManifest(dir / "m.json", why);
  ASSERT_TRUE(first) << why;
  ASSERT_EQ(shell(run, dir).status, 1);  // nothing left to measure
  const auto again = balancetool::readManifest(dir / "m.json", why);
  ASSERT_TRUE(again) << why;
  ASSERT_EQ(again->entries.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(again->entries[k].facts);
    EXPECT_EQ(again->entries[k].facts->sha256, first->entries[k].facts->sha256);
    EXPECT_EQ(again->entries[k].status, first->entries[k].status);
  }
}

}  // namespace
