// The picture window when the user chooses what is not a readable picture, or when "out.bmp"
// cannot be written: a box that says so, no hang, the picture on the screen kept.
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <thread>

#include "bmpwin/bmpw.h"
#include "fixtures.h"
#include "newformats.h"
#include "scratch.h"
#include "tests/arprog/support.h"

namespace fs = std::filesystem;

namespace {

// Removes the chosen file just before the dialog hands its name back.
class vanishingSeam_t final : public platform::gui::modalSeam_t {
 public:
  explicit vanishingSeam_t(fakeSeam_t& inner) : inner_(inner) {}
  int messageBox(TWindow* w, const std::string& text, const std::string& caption,
                 unsigned type) override {
    return inner_.messageBox(w, text, caption, type);
  }
  std::optional<std::string> fileName(TWindow* w, platform::gui::fileRequest_t& r) override {
    std::optional<std::string> a = inner_.fileName(w, r);
    if (a) fs::remove(*a);
    return a;
  }

 private:
  fakeSeam_t& inner_;
};

std::atomic<bool> readerStarted{false};
std::atomic<bool> readerStopped{false};
// Reads nothing until the window asks it to stop.
std::unique_ptr<bmp_t> endlessReader(const std::string& path, const loadProgress_t& progress) {
  readerStarted = true;
  while (progress(0, 0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  readerStopped = true;
  return readPicture(path, progress);
}

std::unique_ptr<bmp_t> failingReader(const std::string&, const loadProgress_t&) {
  throw std::bad_alloc();
}

struct choice_t {
  const char* name;
  // Makes what the user chooses in the folder; returns its path.
  std::function<std::string()> make;
  const char* box;  // the first box says this
  bool notAsRoot = false;
};

class windowFaults : public windowTest {
 protected:
  // A good picture on the screen, then `chosen` chosen: one box saying `box`, then the
  // dialog is cancelled, and the good picture is still the one shown and measured.
  void expectRefusedKeepingThePicture(const std::string& chosen, const std::string& box) {
    writeBmp(Dir / "good.bmp", 7, 5, [](int x, int y) {
      return rgb_t{static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 40), 90};
    });
    openPicture((Dir / "good.bmp").string());
    ASSERT_EQ(caption(), "Vantoril - good.bmp");
    const TDib* dib = Win->Dib;
    const bmp_t* virt = Win->VirtPict;

    Seam.answers.push_back(chosen);
    Seam.answers.push_back(std::nullopt);  // cancel when the dialog comes again
    alarm(10);                             // a FIFO or device must not block
    choose(CM_PICTOPEN);
    alarm(0);
    ASSERT_GE(Seam.boxes.size(), 1u);
    EXPECT_NE(Seam.boxes[0].text.find(box), std::string::npos) << Seam.boxes[0].text;
    EXPECT_EQ(Win->Dib, dib);
    EXPECT_EQ(Win->VirtPict, virt);
    EXPECT_EQ(caption(), "Vantoril - good.bmp");
    EXPECT_FALSE(waitCursorShown());

    // The dialog moved the current folder to the chosen file's; "out.bmp" goes back here.
    fs::current_path(Dir);
    Seam.boxes.clear();
    choose(CM_EXECUTE);
    ASSERT_EQ(Seam.boxes.size(), 1u);
    EXPECT_EQ(Seam.boxes[0].text.rfind("X_Balance = ", 0), 0u) << Seam.boxes[0].text;
    EXPECT_TRUE(fs::exists(Dir / "out.bmp"));
  }
};

}  // namespace

TEST_F(windowFaults, WhatIsNotAReadablePictureIsRefusedWithABox) {
  const std::vector<choice_t> choices = {
      {"folder",
       [&] {
         fs::create_directory(Dir / "folder.bmp");
         return (Dir / "folder.bmp").string();
       },
       "This is a folder, not a file."},
      {"fifo",
       [&] {
         EXPECT_EQ(mkfifo((Dir / "pipe.bmp").c_str(), 0600), 0);
         return (Dir / "pipe.bmp").string();
       },
       "Cannot open bitmap file"},
      {"device",
       [&] {
         // The dialog would add ".BMP" to "/dev/zero"; a link with the extension reaches it.
         fs::create_symlink("/dev/zero", Dir / "zero.bmp");
         return (Dir / "zero.bmp").string();
       },
       "Cannot open bitmap file"},
      {"no read permission",
       [&] {
         scratch::write((Dir / "secret.bmp").string(), fixtures::build({}));
         fs::permissions(Dir / "secret.bmp", fs::perms::owner_write);
         return (Dir / "secret.bmp").string();
       },
       "Cannot open bitmap file", true},
      {"not a bitmap",
       [&] {
         std::ofstream(Dir / "junk.bmp") << "junk";
         return (Dir / "junk.bmp").string();
       },
       "Cannot open bitmap file"},
      {"huge claim",
       [&] {
         scratch::write((Dir / "huge.bmp").string(),
                        fixtures::build({.width = 65535, .height = 65535, .storedRows = 0}));
         return (Dir / "huge.bmp").string();
       },
       "Cannot open bitmap file"},
      // The decoding helper beside these tests is the one that ends itself on marked files.
      {"HEIF library asserts",
       [&] {
         scratch::write((Dir / "assert.heic").string(), newformats::heifStart("ABORT-OPEN"));
         return (Dir / "assert.heic").string();
       },
       "Cannot open bitmap file"},
      {"HEIF library asserts while decoding",
       [&] {
         scratch::write((Dir / "decoding.heic").string(), newformats::heic(20, 10, "ABORT-ROWS"));
         return (Dir / "decoding.heic").string();
       },
       "Cannot open bitmap file"},
  };
  for (const choice_t& c : choices) {
    SCOPED_TRACE(c.name);
    if (c.notAsRoot && scratch::runningAsRoot()) continue;
    Seam.boxes.clear();
    Seam.answers.clear();
    expectRefusedKeepingThePicture(c.make(), c.box);
  }
}

TEST_F(windowFaults, FileDeletedWhileTheDialogWasUpIsNotFound) {
  writeBmp(Dir / "soon-gone.bmp", 3, 3, [](int, int) { return rgb_t{1, 2, 3}; });
  vanishingSeam_t vanishing(Seam);
  platform::gui::setModal(&vanishing);
  Seam.answers.push_back((Dir / "soon-gone.bmp").string());
  Seam.answers.push_back(std::nullopt);
  choose(CM_PICTOPEN);
  platform::gui::setModal(&Seam);
  ASSERT_EQ(Seam.boxes.size(), 1u);
  EXPECT_NE(Seam.boxes[0].text.find("not found"), std::string::npos) << Seam.boxes[0].text;
  EXPECT_EQ(Win->Dib, nullptr);
  EXPECT_EQ(Win->VirtPict, nullptr);
  EXPECT_EQ(caption(), "Vantoril");
  EXPECT_FALSE(waitCursorShown());
}

TEST_F(windowFaults, IncompleteFileIsShownButNotMeasured) {
  const fixtures::bytes_t cut = fixtures::build({.width = 9, .height = 8, .storedRows = 3});
  scratch::write((Dir / "cut.bmp").string(), cut);
  openPicture((Dir / "cut.bmp").string());
  if (Win->VirtPict == nullptr) {
    // The display copy was refused: the box said so.
    ASSERT_EQ(Seam.boxes.size(), 1u);
    EXPECT_EQ(Seam.boxes[0].text, "Cannot open bitmap file");
    return;
  }
  Seam.boxes.clear();
  scratch::write((Dir / "out.bmp").string(), {'k', 'e', 'e', 'p'});
  choose(CM_EXECUTE);
  ASSERT_EQ(Seam.boxes.size(), 1u);
  EXPECT_NE(Seam.boxes[0].text.find("incomplete"), std::string::npos) << Seam.boxes[0].text;
  EXPECT_EQ(Seam.boxes[0].caption, "Blackness Balance");
  EXPECT_EQ(scratch::read((Dir / "out.bmp").string()), (fixtures::bytes_t{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(scratch::read((Dir / "cut.bmp").string()), cut);
  EXPECT_FALSE(waitCursorShown());
}

TEST_F(windowFaults, OutBmpLinkedToDevFullGivesTheReportThenWhy) {
  writeBmp(Dir / "p.bmp", 6, 4, [](int x, int) {
    return rgb_t{0, 0, static_cast<std::uint8_t>(x * 40)};
  });
  openPicture((Dir / "p.bmp").string());
  fs::create_symlink("/dev/full", Dir / "out.bmp");
  Seam.boxes.clear();
  choose(CM_EXECUTE);
  ASSERT_EQ(Seam.boxes.size(), 2u);
  EXPECT_EQ(Seam.boxes[0].text.rfind("X_Balance = ", 0), 0u) << Seam.boxes[0].text;
  EXPECT_NE(Seam.boxes[1].text.find("could not be written"), std::string::npos);
  EXPECT_NE(Seam.boxes[1].text.find("not a regular file"), std::string::npos);
  for (const box_t& b : Seam.boxes) {
    EXPECT_EQ(b.caption, "Blackness Balance");
    EXPECT_TRUE(b.waitCursor);
  }
  EXPECT_FALSE(waitCursorShown());
  EXPECT_TRUE(fs::is_symlink(Dir / "out.bmp"));
}

// Closing the program while a picture is read stops the read and waits for it: nothing is
// left running on a window that is gone, and nothing is shown after it.
TEST_F(windowFaults, ClosingWhileAPictureIsReadStopsTheRead) {
  writeBmp(Dir / "p.bmp", 6, 4, [](int, int) { return rgb_t{1, 2, 3}; });
  pictureReader = endlessReader;
  Seam.answers.push_back((Dir / "p.bmp").string());
  action(CM_PICTOPEN)->trigger();
  ASSERT_TRUE(Win->Loading());
  ASSERT_TRUE(QTest::qWaitFor([] { return readerStarted.load(); }, 5000));
  App->MainWindow->PostCommand(CM_EXIT);
  App.reset();
  Win = nullptr;
  EXPECT_TRUE(readerStopped);
  QCoreApplication::processEvents();  // the finished read's report finds no window
  pictureReader = readPicture;
  EXPECT_TRUE(Seam.boxes.empty());
  EXPECT_FALSE(waitCursorShown());
}

// A read that fails with an exception on the worker thread is a picture that cannot be opened:
// the box, the reason below, and the picture shown stays.
TEST_F(windowFaults, ReadFailingOnTheWorkerKeepsThePicture) {
  writeBmp(Dir / "good.bmp", 7, 5, [](int, int) { return rgb_t{9, 9, 9}; });
  writeBmp(Dir / "next.bmp", 3, 3, [](int, int) { return rgb_t{1, 2, 3}; });
  openPicture((Dir / "good.bmp").string());
  const TDib* dib = Win->Dib;
  pictureReader = failingReader;
  openPicture((Dir / "next.bmp").string());
  pictureReader = readPicture;
  ASSERT_EQ(Seam.boxes.size(), 1u);
  EXPECT_EQ(Seam.boxes[0].text, "Cannot open bitmap file");
  EXPECT_EQ(App->MainWindow->GetStatusText().rfind("Cannot open next.bmp: it could not be read", 0),
            0u)
      << App->MainWindow->GetStatusText();
  EXPECT_EQ(Win->Dib, dib);
  EXPECT_EQ(caption(), "Vantoril - good.bmp");
  EXPECT_FALSE(waitCursorShown());
}

// A library that ends the process decoding a picture ends only its helper: the box, the
// library and the signal in the status bar, and the window goes on with the next picture.
TEST_F(windowFaults, ALibraryThatEndsItsProcessIsOneFailedOpen) {
  writeBmp(Dir / "good.bmp", 7, 5, [](int, int) { return rgb_t{9, 9, 9}; });
  openPicture((Dir / "good.bmp").string());
  const TDib* dib = Win->Dib;
  for (const char* marker : {"ABORT-OPEN", "ABORT-ROWS"}) {
    SCOPED_TRACE(marker);
    Seam.boxes.clear();
    scratch::write((Dir / "dying.heic").string(), newformats::heic(20, 10, marker));
    openPicture((Dir / "dying.heic").string());
    ASSERT_EQ(Seam.boxes.size(), 1u);
    EXPECT_EQ(Seam.boxes[0].text, "Cannot open bitmap file");
    EXPECT_NE(
        App->MainWindow->GetStatusText().find("the HEIF library stopped on this file (signal 6)"),
        std::string::npos)
        << App->MainWindow->GetStatusText();
    EXPECT_EQ(Win->Dib, dib);
    EXPECT_EQ(caption(), "Vantoril - good.bmp");
  }
  // A new helper reads the next one.
  Seam.boxes.clear();
  scratch::write((Dir / "fine.heic").string(), newformats::heic(20, 10));
  openPicture((Dir / "fine.heic").string());
  EXPECT_TRUE(Seam.boxes.empty());
  EXPECT_EQ(caption(), "Vantoril - fine.heic");
}
