// vantoril-balance --report over an earlier report while its writes, syncs and renames fail
// (a library preloaded into the tool makes them fail), on a small disk that fills, and when
// killed: the earlier report stays byte for byte and nothing is left beside it, exit status 3
// with the reason; a report in place whose folder could not be synced says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "../support/reporttree.h"
#include "fixtures.h"
#include "scratch.h"
#include "toolrun.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

using reporttree::tree;

// What is hidden beside the report (temporary folders), the tool's output files apart.
std::vector<std::string> hidden(const scratch::dir_t& d) {
  std::vector<std::string> v;
  for (const std::string& n : d.listing())
    if (n[0] == '.' && n != ".stdout" && n != ".stderr") v.push_back(n);
  return v;
}

enum class after_t { kept, killed, replaced, leftOver };

// Three small pictures; the earlier report holds the third (whose thumbnail the next one
// links to, written again only where links fail).
struct pictures_t {
  explicit pictures_t(const scratch::dir_t& d) {
    for (int k = 0; k < 3; ++k) {
      names.push_back(d / ("p" + std::to_string(k) + ".bmp"));
      scratch::write(names.back(),
                     fixtures::build({.width = 20u + 7u * static_cast<unsigned>(k),
                                      .height = 15,
                                      .pixel = static_cast<std::uint8_t>(0x30 + 0x20 * k)}));
    }
  }
  std::vector<std::string> names;
};

}  // namespace

TEST(ReportFaults, AFailingWriteKeepsTheEarlierReportByteForByte) {
  struct case_t {
    const char* name;
    const char* call;
    const char* path;  // text of the failing file's path; "=" for the report's parent itself
    int err;
    int status;
    std::string words;  // on stderr
    after_t after;
    bool cutPicture = false;  // the second picture cannot be read
  };
  const std::string eio = std::strerror(EIO), enospc = std::strerror(ENOSPC);
  const std::vector<case_t> cases = {
      {"thumbnail not written", "write", "/thumbs/", ENOSPC, 3,
       "cannot write the report: thumbs/1.jpg: " + enospc, after_t::kept},
      {"thumbnail not closed", "close", "/thumbs/", EIO, 3,
       "cannot write the report: thumbs/1.jpg: " + eio, after_t::kept},
      {"thumbnail not made", "open", "/thumbs/", EIO, 3,
       "cannot write the report: thumbs/1.jpg: " + eio, after_t::kept},
      {"page not written", "write", "/index.html", ENOSPC, 3,
       "cannot write the report: index.html: " + enospc, after_t::kept},
      {"records not written", "write", "/balance.csv", EIO, 3,
       "cannot write the report: balance.csv: " + eio, after_t::kept},
      {"thumbnail not synced", "fsync", "/thumbs/", EIO, 3,
       "cannot write the report: thumbs/1.jpg: " + eio, after_t::kept},
      {"marker not written", "write", "/.vantoril-report", ENOSPC, 3,
       "cannot write the report: .vantoril-report: " + enospc, after_t::kept},
      {"swap refused", "rename", ".report.new-", EIO, 3, "cannot put the report in place as ",
       after_t::kept},
      {"no swap on this file system", "exchange", ".report.new-", EINVAL, 0, "", after_t::replaced},
      {"no links on this file system", "link", ".jpg", EXDEV, 0, "", after_t::replaced},
      {"folder not synced after the swap", "fsync", "=", EIO, 3,
       "report: written, but its folder could not be synced: " + eio, after_t::replaced},
      // The earlier report goes after the swap; what could not be removed stays beside it.
      {"earlier report not removed", "unlink", "/thumbs/1.jpg", EIO, 0,
       "the previous report was left in ", after_t::leftOver},
      {"killed writing a thumbnail", "write", "/thumbs/", 0, 128 + SIGKILL, "", after_t::killed},
      {"killed at the swap", "rename", ".report.new-", 0, 128 + SIGKILL, "", after_t::killed},
      // A picture that cannot be read is a line in the page, not a report lost; a report
      // lost comes first.
      {"picture not read", "", "", 0, 1, "the file is incomplete", after_t::replaced, true},
      {"picture not read and a thumbnail not written", "write", "/thumbs/", ENOSPC, 3,
       "cannot write the report: thumbs/1.jpg: " + enospc, after_t::kept, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::dir_t dir;
    const pictures_t pics(dir);
    const std::string out = dir / "report";
    ASSERT_EQ(runTool(dir, {"--report", out, pics.names[2]}).status, 0);
    const auto before = tree(out);
    if (c.cutPicture)
      scratch::write(pics.names[1], fixtures::build({.width = 9, .height = 8, .storedRows = 3}));
    const std::string path = c.path[0] == '=' ? "=" + dir.path().string() : c.path;
    std::vector<std::string> args = {"--report", out};
    args.insert(args.end(), pics.names.begin(), pics.names.end());
    const run_t r = runTool(dir, args, injected(c.call, path, c.err));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.words));
    switch (c.after) {
      case after_t::kept:
        EXPECT_EQ(tree(out), before);
        EXPECT_THAT(hidden(dir), ::testing::IsEmpty());
        EXPECT_EQ(r.out, "");
        break;
      case after_t::killed:
        EXPECT_EQ(tree(out), before);
        break;
      case after_t::replaced:
        EXPECT_TRUE(fs::is_regular_file(out + "/thumbs/3.jpg"));
        EXPECT_EQ(fs::exists(out + "/thumbs/2.jpg"), !c.cutPicture);
        EXPECT_THAT(hidden(dir), ::testing::IsEmpty());  // the earlier report is gone
        EXPECT_EQ(r.out, out + "/index.html\n");
        break;
      case after_t::leftOver:
        EXPECT_TRUE(fs::is_regular_file(out + "/thumbs/3.jpg"));
        ASSERT_EQ(hidden(dir).size(), 1u);
        EXPECT_THAT(r.err, HasSubstr(hidden(dir)[0] + "/thumbs/1.jpg: " + eio));
        EXPECT_TRUE(fs::is_regular_file(dir.path() / hidden(dir)[0] / "thumbs/1.jpg"));
        EXPECT_EQ(r.out, out + "/index.html\n");
        break;
    }
    // The next run, without faults, replaces whatever a failed one left in place.
    const run_t again = runTool(dir, args);
    EXPECT_EQ(again.status, c.cutPicture ? 1 : 0) << again.err;
  }
}

TEST(ReportFaults, AReportLostEndsTheRunWithoutMeasuringTheRest) {
  // Far more pictures than are measured ahead of the first record: the missing one at the
  // end is never reached once the first thumbnail is not written.
  scratch::dir_t dir;
  const pictures_t pics(dir);
  std::vector<std::string> args = {"--report", dir / "report"};
  args.insert(args.end(), 300, pics.names[0]);
  args.push_back(dir / "missing.bmp");
  const run_t r = runTool(dir, args, injected("write", "/thumbs/", ENOSPC));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, std::string("vantoril-balance: cannot write the report: thumbs/1.jpg: ") +
                       std::strerror(ENOSPC) + "\n");
}

TEST(ReportFaults, AResultPictureWhoseFolderCannotBeSyncedIsStatusThree) {
  scratch::dir_t dir;
  const std::string in = dir / "in.bmp", out = dir / "out.bmp";
  scratch::write(in, fixtures::build({.width = 30, .height = 20, .pixel = 0x40}));
  scratch::write(out, fixtures::build({.width = 3, .height = 3, .pixel = 0x11}));
  const run_t r =
      runTool(dir, {"--csv", "-o", out, in}, injected("fsync", "=" + dir.path().string(), EIO));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "vantoril-balance: " + out +
                       ": the result picture was written, but its folder could not be synced: " +
                       std::strerror(EIO) + "\n");
  EXPECT_THAT(r.out, HasSubstr(",measured,"));
  EXPECT_THAT(r.out, HasSubstr("\"the result picture was written, but its folder could not be "
                               "synced: " +
                               std::string(std::strerror(EIO)) + "\",write_failed"));
  // The new picture is in place: rows of 92 bytes.
  EXPECT_EQ(fs::file_size(out), (54u + 92u * 20u + 3) / 4 * 4);
}

TEST(ReportFaults, ASmallDiskThatFillsKeepsTheEarlierReport) {
  // A 1 MiB tmpfs in a mount namespace of the tool's own (as root, or as a user in a user
  // namespace). The pictures are noise, so that their thumbnails do not compress: a dozen fill
  // the disk.
  scratch::dir_t dir;
  std::vector<std::string> pics;
  std::mt19937 noise(7);
  for (int k = 0; k < 24; ++k) {
    fixtures::bytes_t b = fixtures::build({.width = 256, .height = 256});
    for (std::size_t i = 54; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(noise());
    pics.push_back(dir / ("noise" + std::to_string(k) + ".bmp"));
    scratch::write(pics.back(), b);
  }
  fs::create_directory(dir / "disk");
  const std::string script =
      "disk=$1 listing=$2 first=$3; shift 3\n"
      "mount -t tmpfs -o size=1m tmpfs \"$disk\" || exit 90\n"
      "\"$1\" --report \"$disk/report\" \"$first\" >/dev/null 2>&1 || exit 91\n"
      "(cd \"$disk\" && find . -type f -exec md5sum {} + | sort) > \"$listing.before\"\n"
      "\"$@\"; status=$?\n"
      "(cd \"$disk\" && find . -type f -exec md5sum {} + | sort) > \"$listing.after\"\n"
      "ls -A \"$disk\" > \"$listing\"\n"
      "exit $status\n";
  std::vector<std::string> under = mountNamespace();
  if (under.empty()) GTEST_SKIP() << "no mount namespace can be made here (unshare)";
  std::vector<std::string> args = {"--report", dir / "disk/report"};
  args.insert(args.end(), pics.begin(), pics.end());
  under.insert(under.end(), {"sh", "-c", script, "sh", dir / "disk", dir / "listing", pics[0]});
  const run_t r = runTool(dir, args, how_t().runUnder(under));
  if (r.status == 90 || r.status == 127) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_NE(r.status, 91) << "the earlier report did not fit";
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot write the report: "));
  EXPECT_THAT(r.err, HasSubstr(std::strerror(ENOSPC)));
  EXPECT_EQ(scratch::read(dir / "listing.after"), scratch::read(dir / "listing.before"));
  const fixtures::bytes_t listing = scratch::read(dir / "listing");
  EXPECT_EQ(std::string(listing.begin(), listing.end()), "report\n");
}

namespace {

// The earlier report's marker as versions before checksums wrote it: sizes alone.
void sizesOnly(const std::string& report) {
  const std::string path = report + "/.vantoril-report";
  const fixtures::bytes_t b = scratch::read(path);
  std::istringstream in(std::string(b.begin(), b.end()));
  std::string text, line;
  std::getline(in, line);
  text = line + "\n";
  std::getline(in, line);
  text +=
      "It is replaced only while it holds exactly what is listed below (F: a file and its "
      "size in bytes, D: a folder).\n";
  while (std::getline(in, line)) {
    // "F SIZE CRC NAME" loses its CRC.
    if (line.rfind("F ", 0) == 0) line.erase(line.find(' ', 2) + 1, 9);
    text += line + "\n";
  }
  scratch::write(path, fixtures::bytes_t(text.begin(), text.end()));
}

// One byte of the file changed, its size kept.
void flipByte(const std::string& path, std::size_t from) {
  fixtures::bytes_t b = scratch::read(path);
  ASSERT_GT(b.size(), from + 2);
  b[from + (b.size() - from) / 2] ^= 0x01;
  scratch::write(path, b);
}

}  // namespace

TEST(ReportFaults, AFileOfTheEarlierReportChangedAtItsSizeIsNeverRemoved) {
  enum class then_t { refused, keptBeside };
  struct case_t {
    const char* name;
    bool sizesOnly;  // the marker of an earlier version
    std::function<void(const std::string&)> change;
    int status;
    std::string words;
    then_t then;
  };
  const auto none = [](const std::string&) {};
  const std::vector<case_t> cases = {
      {"thumbnail rewritten", false, [](const std::string& d) { flipByte(d + "/thumbs/1.jpg", 0); },
       2, "/report/thumbs/1.jpg has changed since the report there was written", then_t::refused},
      {"page rewritten", false, [](const std::string& d) { flipByte(d + "/index.html", 0); }, 2,
       "/report/index.html has changed since the report there was written", then_t::refused},
      {"records rewritten", false,
       [](const std::string& d) {
         const fixtures::bytes_t b = scratch::read(d + "/balance.csv");
         flipByte(d + "/balance.csv", std::string(b.begin(), b.end()).find('\n') + 20);
       },
       2, "/report/balance.csv has changed since the report there was written", then_t::refused},
      // An earlier version's marker cannot tell such a change: the report it lists is put aside
      // whole instead of removed.
      {"earlier marker", true, none, 0,
       "its marker, of an earlier version, gives no checksums, so a file changed there could go "
       "unseen: nothing of it was removed",
       then_t::keptBeside},
      {"earlier marker, thumbnail rewritten", true,
       [](const std::string& d) { flipByte(d + "/thumbs/1.jpg", 0); }, 0,
       "nothing of it was removed", then_t::keptBeside},
      {"earlier marker, file grown", true,
       [](const std::string& d) {
         fixtures::bytes_t b = scratch::read(d + "/index.html");
         b.push_back('\n');
         scratch::write(d + "/index.html", b);
       },
       2, "/report/index.html has changed since the report there was written", then_t::refused},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::dir_t dir;
    const pictures_t pics(dir);
    const std::string out = dir / "report";
    ASSERT_EQ(runTool(dir, {"--report", out, pics.names[2]}).status, 0);
    if (c.sizesOnly) sizesOnly(out);
    c.change(out);
    const auto before = tree(out);
    std::vector<std::string> args = {"--report", out};
    args.insert(args.end(), pics.names.begin(), pics.names.end());
    const run_t r = runTool(dir, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.words));
    if (c.then == then_t::refused) {
      EXPECT_EQ(tree(out), before);
      EXPECT_THAT(hidden(dir), ::testing::IsEmpty());
      EXPECT_EQ(r.out, "");
      continue;
    }
    // The earlier report byte for byte beside the new one, which is a fresh report's.
    ASSERT_EQ(hidden(dir).size(), 1u);
    EXPECT_THAT(r.err, HasSubstr("the previous report was left in " + (dir / hidden(dir)[0])));
    EXPECT_EQ(tree(dir / hidden(dir)[0]), before);
    EXPECT_EQ(r.out, out + "/index.html\n");
    args[1] = dir / "fresh";
    ASSERT_EQ(runTool(dir, args).status, 0);
    EXPECT_EQ(tree(out), tree(dir / "fresh"));
  }
}
