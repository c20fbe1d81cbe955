// The Execute command when "out.bmp" cannot be had: the figures still come, then a box that
// says why, the cursor comes back, the picture's own file and every other file stay as they
// were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "balance/balance.h"
#include "balance/execute.h"
#include "bmpwin/bmpw.h"
#include "fixtures.h"
#include "scratch.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Runs execute() on a sound picture once for every way in the table to spoil the output path, with
// recordingUi_t standing in for the real window. Each outFault_t first prepares the place in a
// scratch directory, then wraps the command so that its fault holds only while the command runs.
// The test measures the same picture beforehand, so the first box has a text to be compared with.
// Afterwards it checks the order of boxes and waits, the directory, the input's bytes and the
// memory still held.
class recordingUi_t : public executeUi_t {
 public:
  void messageBox(const std::string& text, const std::string& caption) override {
    boxes.push_back(text);
    captions.push_back(caption);
    // A box is expected between beginWait() and endWait(). The flag is never cleared, so one box
    // outside a wait shows even if later ones come inside it.
    if (waiting <= 0) boxWithoutWait = true;
  }
  void beginWait() override {
    ++waiting;
    ++begun;
  }
  void endWait() override { --waiting; }

  std::vector<std::string> boxes, captions;
  int waiting = 0, begun = 0;
  bool boxWithoutWait = false;
};

struct outFault_t {
  const char* name;
  // Makes the place "out.bmp" goes to; returns its path.
  std::function<std::string(const scratch::dir_t&)> prepare;
  // Runs the command under the fault.
  std::function<void(const std::function<void()>&)> under;
  // Must appear in the second box, along with the output path.
  std::string why;
  // Root may write despite the permission bits, so the case would not fail for it and is passed
  // over.
  bool notAsRoot = false;
};

void plainly(const std::function<void()>& run) {
  run();
}

// Arms the failure just before the command and disarms it with 0 just after, so that neither the
// test's own setup nor its checks use up the count or meet the failure.
std::function<void(const std::function<void()>&)> failingAllocation(std::int64_t n) {
  return [n](const std::function<void()>& run) {
    platform::memtest::failAllocation(n);
    run();
    platform::memtest::failAllocation(0);
  };
}

std::string inDir(const scratch::dir_t& d) {
  return d / "out.bmp";
}

// The picture measured: 40 x 30 at 8 bits, 30 rows of 40 bytes for "out.bmp" to get.
constexpr std::uint32_t width = 40, height = 30;

const std::vector<outFault_t>& outFaults() {
  static const std::vector<outFault_t> cases = {
      {"full device", inDir,
       [](const std::function<void()>& run) {
         // The 30 rows of 40 bytes alone need 1200 bytes, so 200 cannot hold them. The limit
         // object lives to the end of the lambda, past the run.
         scratch::fileSizeLimit_t full(200);
         run();
       },
       std::string("writing the file failed: ") + std::strerror(EFBIG)},
      {"link to /dev/full",
       [](const scratch::dir_t& d) {
         fs::create_symlink("/dev/full", d / "out.bmp");
         return d / "out.bmp";
       },
       plainly, "it is not a regular file"},
      {"write-protected directory",
       [](const scratch::dir_t& d) {
         fs::create_directory(d / "ro");
         fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
         return d / "ro/out.bmp";
       },
       plainly, std::string("the file cannot be opened: ") + std::strerror(EACCES), true},
      {"no memory for its first row", inDir, failingAllocation(1),
       "out of memory for the picture's rows"},
      {"no memory for a middle row", inDir, failingAllocation(height / 2),
       "out of memory for the picture's rows"},
      {"no memory for its last row", inDir, failingAllocation(height),
       "out of memory for the picture's rows"},
  };
  return cases;
}

}  // namespace

TEST(ExecuteFaults, OutBmpThatCannotBeHadStillShowsTheFiguresThenWhy) {
  for (const outFault_t& c : outFaults()) {
    SCOPED_TRACE(c.name);
    if (c.notAsRoot && scratch::runningAsRoot()) continue;
    scratch::dir_t dir;
    const std::string in = dir / "in.bmp";
    // A gradient, so that the figures are defined.
    fixtures::bytes_t bytes = fixtures::build({.width = width, .height = height, .bits = 8});
    // Pixels start after 14 + 40 bytes of headers and 256 palette entries of 4 bytes, at 1078. A
    // row is 40 bytes with no padding, so each one runs 0, 6, 12 up to 39 * 6 = 234.
    for (std::size_t k = 1078; k < bytes.size(); ++k)
      bytes[k] = static_cast<std::uint8_t>((k - 1078) % 40 * 6);
    scratch::write(in, bytes);
    const std::string out = c.prepare(dir);
    // Taken after prepare(), so that the link or directory it made counts as already there.
    const auto before = dir.listing();

    recordingUi_t ui;
    {
      bmp_t pict(in, bmp_t::in_e, 8);
      ASSERT_FALSE(!pict) << pict.faultText();
      const balance_t m = measure(pict);
      ASSERT_EQ(m.status, balanceStatus_t::measured_e);
      c.under([&] { execute(&pict, ui, out.c_str()); });

      // Stops here on a wrong count, since the lines below index both boxes.
      ASSERT_EQ(ui.boxes.size(), 2u);
      EXPECT_EQ(ui.boxes[0], reportText(m));
      EXPECT_THAT(ui.boxes[1], HasSubstr("could not be written"));
      EXPECT_THAT(ui.boxes[1], HasSubstr(out));
      EXPECT_THAT(ui.boxes[1], HasSubstr(c.why));
    }
    for (const std::string& caption : ui.captions) EXPECT_EQ(caption, "Blackness Balance");
    EXPECT_EQ(ui.begun, 1);
    EXPECT_EQ(ui.waiting, 0);
    EXPECT_FALSE(ui.boxWithoutWait);

    // Nothing but "out.bmp" itself may have come or changed.
    auto after = dir.listing();
    // A link prepared under this name was listed before and must still be there; only where the
    // name was absent may it have appeared.
    if (std::find(before.begin(), before.end(), "out.bmp") == before.end())
      after.erase(std::remove(after.begin(), after.end(), "out.bmp"), after.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(scratch::read(in), bytes);
    if (fs::is_symlink(dir / "out.bmp")) {
      EXPECT_EQ(fs::read_symlink(dir / "out.bmp"), "/dev/full");
    }
    // Asked after the picture's scope has closed, so its own memory is not counted as left over.
    const auto left = platform::memtest::outstanding();
    EXPECT_EQ(left.blocks, 0);
    EXPECT_EQ(left.locks, 0);
  }
}
