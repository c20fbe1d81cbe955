// Pictures whose format library ends the process that decodes them (a failed assertion, a
// failed check, memory that runs out): the helper that decodes them dies, and that picture is
// an error of its own while the tool measures the rest. The tool runs from a folder of its
// own with the helper built for the tests beside it (dying_helper.cpp).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/jxlfixture.h"
#include "balance/accumulate.h"
#include "decode/decode.h"
#include "newformats.h"
#include "scratch.h"
#include "toolrun.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

#if VANTORIL_HEAP_COUNTED
constexpr bool heapCounted = true;
#else
constexpr bool heapCounted = false;  // under the sanitizer the helper's heap is not counted
#endif

struct dying_t {
  const char* name;
  const char* file;
  std::function<fixtures::bytes_t()> make;
  const char* reason;
  const char* words;
  bool needsCounting = false;
};

const std::vector<dying_t>& dyingPictures() {
  static const std::vector<dying_t> cases = {
      {"HEIF library asserts while reading the boxes", "assert.heic",
       [] { return newformats::heifStart("ABORT-OPEN"); }, "damaged",
       "the HEIF library stopped on this file (signal 6)"},
      {"HEIF library asserts while decoding", "decoding.heic",
       [] { return newformats::heic(40, 30, "ABORT-ROWS"); }, "damaged",
       "the HEIF library stopped on this file (signal 6)"},
      {"JPEG XL check fails", "check.jxl", [] { return newformats::jxlStart("ILL-OPEN"); },
       "damaged", "the JPEG XL library stopped on this file (signal 4)"},
      {"JPEG 2000 library aborts", "abort.jp2", [] { return newformats::jp2Start("ABORT-OPEN"); },
       "damaged", "the JPEG 2000 library stopped on this file (signal 6)"},
      {"JPEG XL dies at its memory limit", "hog.jxl",
       [] { return newformats::jxlStart("HOG-OPEN"); }, "no_memory",
       "there is not enough memory to read the JPEG XL", true},
      {"HEIF dies at its memory limit while decoding", "hog.heic",
       [] { return newformats::heic(40, 30, "HOG-ROWS"); }, "no_memory",
       "there is not enough memory to read the HEIC", true},
  };
  return cases;
}

// A folder holding a copy of the tool and, under the shipped name, the given helper.
std::string programFolder(const scratch::dir_t& dir, const char* helper) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(VANTORIL_BALANCE_TOOL, bin / "vantoril-balance");
  if (helper) fs::copy_file(helper, bin / "vantoril-decode");
  return (bin / "vantoril-balance").string();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string fileText(const std::string& path) {
  const fixtures::bytes_t b = scratch::read(path);
  return std::string(b.begin(), b.end());
}

// The list: a good bitmap, each dying picture, a good HEIC, a good bitmap.
std::vector<std::string> writeList(const scratch::dir_t& dir) {
  std::vector<std::string> list = {dir / "first.bmp"};
  scratch::write(list[0], fixtures::build({.width = 6, .height = 4}));
  for (const dying_t& c : dyingPictures()) {
    if (c.needsCounting && !heapCounted) continue;
    list.push_back(dir / c.file);
    scratch::write(list.back(), c.make());
  }
  list.push_back(dir / "good.heic");
  scratch::write(list.back(), newformats::heic(48, 32));
  list.push_back(dir / "last.bmp");
  scratch::write(list.back(), fixtures::build({.width = 5, .height = 3}));
  return list;
}

}  // namespace

TEST(HelperFaults, EachDyingLibraryIsThatPicturesErrorAndTheRestAreMeasured) {
  scratch::dir_t dir;
  how_t how;
  how.tool = programFolder(dir, VANTORIL_TEST_HELPER);
  const std::vector<std::string> list = writeList(dir);
  std::vector<std::string> args = {"--csv"};
  args.insert(args.end(), list.begin(), list.end());
  const run_t r = runTool(dir, args, how);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), list.size() + 1) << r.out;
  EXPECT_THAT(out[1], HasSubstr(",measured,"));
  std::size_t k = 2;
  for (const dying_t& c : dyingPictures()) {
    if (c.needsCounting && !heapCounted) continue;
    SCOPED_TRACE(c.name);
    // The size columns after the reason, filled where the header was read.
    EXPECT_EQ(out[k].rfind(dir / c.file + ",error,,,,,,," + c.words + "," + c.reason + ",", 0), 0u)
        << out[k];
    EXPECT_THAT(r.err, HasSubstr(c.file + std::string(": ") + c.words));
    ++k;
  }
  // A good picture after them is decoded by a new helper, to the figures of the library in
  // this process.
  const fixtures::bytes_t heic = scratch::read(dir / "good.heic");
  decode::problem_t why;
  std::unique_ptr<decode::decoder_t> dec = decode::openMemory(heic.data(), heic.size(), why, {});
  ASSERT_TRUE(dec) << why.text;
  const balance_t here = measure(*dec);
  char x[64];
  std::snprintf(x, sizeof x, ",measured,%.17g,", here.xBalance);
  EXPECT_THAT(out[k], HasSubstr(x));
  EXPECT_THAT(out[k + 1], HasSubstr(",measured,"));
}

TEST(HelperFaults, ResumeAfterADyingLibraryCompletesTheList) {
  scratch::dir_t dir;
  how_t how;
  how.tool = programFolder(dir, VANTORIL_TEST_HELPER);
  const std::vector<std::string> list = writeList(dir);
  std::vector<std::string> args = {"--csv", "--resume", dir / "resume.csv"};
  args.insert(args.end(), list.begin(), list.end());
  const run_t first = runTool(dir, args, how);
  EXPECT_EQ(first.status, 1) << first.err;
  const std::string records = fileText(dir / "resume.csv");
  const std::vector<std::string> got = lines(records);
  ASSERT_EQ(got.size(), list.size() + 1) << records;
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(got[i + 1].rfind(list[i] + ",", 0), 0u);
  // Run again (a requeued job): nothing is left to measure, and nothing dies again.
  const run_t again = runTool(dir, args, how);
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(fileText(dir / "resume.csv"), records);
}

TEST(HelperFaults, AMissingHelperIsAnErrorOfThosePicturesOnly) {
  scratch::dir_t dir;
  how_t how;
  how.tool = programFolder(dir, nullptr);
  scratch::write(dir / "a.heic", newformats::heic(16, 16));
  scratch::write(dir / "a.bmp", fixtures::build({.width = 4, .height = 4}));
  const run_t r = runTool(dir, {"--csv", dir / "a.heic", dir / "a.bmp"}, how);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_THAT(out[1], HasSubstr((dir.path() / "bin" / "vantoril-decode").string() +
                                " cannot be started: No such file or directory,internal"));
  EXPECT_THAT(out[2], HasSubstr(",measured,"));
}

TEST(HelperFaults, AnInstalledHelperIsFoundInLibexec) {
  scratch::dir_t dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "libexec" / "vantoril");
  fs::copy_file(VANTORIL_BALANCE_TOOL, dir.path() / "bin" / "vantoril-balance");
  fs::copy_file(VANTORIL_HELPER, dir.path() / "libexec" / "vantoril" / "vantoril-decode");
  how_t how;
  how.tool = (dir.path() / "bin" / "vantoril-balance").string();
  scratch::write(dir / "a.heic", newformats::heic(16, 16));
  const run_t r = runTool(dir, {"--csv", dir / "a.heic"}, how);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(",measured,"));
}

// The helper is in a process group of its own, so a terminal's Ctrl-C reaches only the tool;
// whatever ends the tool ends the helper too.
TEST(HelperFaults, TheHelperNeverOutlivesTheTool) {
  for (const int sig : {SIGKILL, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    scratch::dir_t dir;
    const std::string tool = programFolder(dir, VANTORIL_TEST_HELPER);
    const std::string file = dir / "hang.heic";
    scratch::write(file, newformats::heifStart("HANG-OPEN"));
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(tool.c_str(), tool.c_str(), "--csv", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_t helper = 0;
    for (int k = 0; k < 2000 && helper == 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::ifstream in(file + ".pid");
      in >> helper;
    }
    ASSERT_GT(helper, 0);
    EXPECT_EQ(getpgid(helper), helper);
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Gone, or a zombie waiting for whoever took it over.
    const auto alive = [&] {
      std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
      std::string pidText, name, state;
      return stat >> pidText >> name >> state && state != "Z";
    };
    for (int k = 0; k < 1000 && alive(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(alive());
  }
}

// An AVIF whose coded picture is larger than the size its file states is damaged, not cut to
// the stated size (which would also get around the memory it declares). libheif decodes a
// HEIC so stated whole, at its coded size: it is measured whole, as its library gives it.
TEST(HelperFaults, APictureLargerThanItStatesIsDamagedOrMeasuredWhole) {
  scratch::dir_t dir;
  const struct {
    const char* name;
    heif_compression_format codec;
    bool damaged;
  } cases[] = {{"AVIF", heif_compression_AV1, true}, {"HEIC", heif_compression_HEVC, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::bytes_t whole = newformats::heic(24, 16, {}, c.codec);
    ASSERT_FALSE(whole.empty());
    const std::string good = dir / "whole", cut = dir / "stated-smaller";
    scratch::write(good, whole);
    scratch::write(cut, newformats::statedAs(whole, 12, 8));
    const run_t r = runTool(dir, {"--csv", good, cut});
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;
    EXPECT_THAT(out[1], HasSubstr(",measured,"));
    if (c.damaged) {
      EXPECT_THAT(out[2], HasSubstr(",error,"));
      EXPECT_THAT(out[2], HasSubstr("(its picture is larger than it states),damaged"));
    } else {
      EXPECT_EQ(out[2].substr(out[2].find(',')), out[1].substr(out[1].find(',')));
    }
  }
}

namespace {

// A lossless grey JPEG XL of side x side, dark at the bottom: a few KB for a picture whose
// decoding holds hundreds of MB.
fixtures::bytes_t losslessJxl(std::uint32_t side) {
  fixtures::bytes_t px(std::size_t{side} * side);
  for (std::size_t y = 0; y < side; ++y)
    std::fill_n(px.begin() + static_cast<std::ptrdiff_t>(y * side), side,
                static_cast<std::uint8_t>(255 - y * 255 / side));
  return jxlfix::encode(px, {side, side, 1, true});
}

}  // namespace

// A small lossless JPEG XL of 4096 x 4096 under address spaces from below its declared need to
// well above it: refused beforehand as too large, out of memory where its library ran out
// (libjxl ends its process then), or measured; never the end of the run, and the picture after
// it always measured.
TEST(HelperFaults, AJpegXlUnderAnyAddressSpaceIsRefusedOrMeasured) {
  if (underAsan) GTEST_SKIP() << "the address sanitizer needs more address space than this";
  scratch::dir_t dir;
  const fixtures::bytes_t jxl = losslessJxl(4096);
  ASSERT_FALSE(jxl.empty());
  scratch::write(dir / "tall.jxl", jxl);
  scratch::write(dir / "after.bmp", fixtures::build({.width = 5, .height = 3}));
  bool tooLarge = false, measured = false;
  for (rlim_t mb : {rlim_t{300}, rlim_t{400}, rlim_t{500}, rlim_t{2000}}) {
    SCOPED_TRACE(std::to_string(mb) + " MB");
    const run_t r = runTool(dir, {"--csv", dir / "tall.jxl", dir / "after.bmp"},
                            how_t().addressSpace(mb << 20).within(120));
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;
    const bool big = out[1].find(",too_large,") != std::string::npos,
               ok = out[1].find(",measured,") != std::string::npos;
    EXPECT_TRUE(big || ok || out[1].find(",no_memory,") != std::string::npos) << out[1];
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err;
    EXPECT_THAT(out[2], HasSubstr(",measured,"));
    tooLarge = tooLarge || big;
    measured = measured || ok;
  }
  EXPECT_TRUE(tooLarge);
  EXPECT_TRUE(measured);
}

// A damaged JPEG XL is its record's error and one line on stderr: the traces libjxl writes of
// its own failures do not reach the run's stderr between our lines.
TEST(HelperFaults, ALibrarysOwnTracesStayOffStderr) {
  if (underAsan) GTEST_SKIP() << "sanitizer builds keep the helper's stderr for its reports";
  scratch::dir_t dir;
  fixtures::bytes_t jxl = losslessJxl(256);
  ASSERT_GT(jxl.size(), 64u);
  std::vector<std::string> args = {"--csv"};
  for (std::size_t at : {jxl.size() / 3, jxl.size() / 2, jxl.size() * 2 / 3}) {
    fixtures::bytes_t bad = jxl;
    for (std::size_t k = 0; k < 8; ++k) bad[at + k] = k % 2 ? 0 : 0xFF;
    const std::string name = dir / ("flipped-" + std::to_string(at) + ".jxl");
    scratch::write(name, bad);
    args.push_back(name);
  }
  const run_t r = runTool(dir, args);
  for (const std::string& line : lines(r.err))
    EXPECT_EQ(line.rfind("vantoril-balance: ", 0), 0u) << line;
}
