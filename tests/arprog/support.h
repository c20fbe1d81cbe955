// What the window's tests share: pictures written on the spot, a seam that answers the
// dialogs, and a running application with its frame and picture window.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arprog/arprcls.h"
#include "platform/gui/modal.h"
#include "platform/gui/qtwidgets.h"

struct rgb_t {
  std::uint8_t r, g, b;
  bool operator==(const rgb_t&) const = default;
};
using pixelFn_t = std::function<rgb_t(int x, int y)>;

// Writes a 24-bit bitmap file of w x h pixels, top row first in pixelFn's terms.
void writeBmp(const std::filesystem::path& path, int w, int h, const pixelFn_t& pixel);

struct box_t {
  std::string text;
  std::string caption;
  unsigned type;
  bool waitCursor;  // the hourglass was showing while the box was up
};

// Answers file dialogs from a queue (an empty queue cancels) and records every box.
class fakeSeam_t final : public platform::gui::modalSeam_t {
 public:
  int messageBox(TWindow*, const std::string& text, const std::string& caption,
                 unsigned type) override;
  std::optional<std::string> fileName(TWindow*, platform::gui::fileRequest_t& r) override;

  std::deque<std::optional<std::string>> answers;
  std::vector<platform::gui::fileRequest_t> requests;
  std::vector<box_t> boxes;
};

bool waitCursorShown();
// A folder of this test process's own under the temporary folder (not made).
std::filesystem::path scratchDir(const std::string& name);
rgb_t rgbAt(const QImage& image, int x, int y);

// A temporary folder made current, the seam in place and the application with its window
// shown, as Run shows it before the message loop.
class windowTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sizes the frame so that the picture window's client area is w x h.
  void resizeClient(int w, int h);
  // Chooses Open Picture with the dialog answering `answer`.
  void openPicture(const std::optional<std::string>& answer);
  // Chooses a menu command as the user would, and waits for a picture it reads.
  void choose(unsigned id);
  // Waits until no picture is being read.
  void settle();
  QAction* action(unsigned id);
  QImage grabClient();
  std::string caption() const { return App->MainWindow->GetCaption(); }

  std::filesystem::path Dir;
  std::filesystem::path OldDir;
  fakeSeam_t Seam;
  platform::gui::modalSeam_t* OldSeam = nullptr;
  std::unique_ptr<TArenaApp> App;
  TArenaWindow* Win = nullptr;
};

// Writes a bitmap file of 1, 4 or 8 bits per pixel with the given palette.
void writeIndexedBmp(const std::filesystem::path& path, int w, int h, int bits,
                     const std::vector<rgb_t>& palette, const std::function<int(int, int)>& index);
