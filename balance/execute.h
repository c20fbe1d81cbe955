// The Execute command without a window: what it needs of one comes through executeUi_t.
#pragma once

#include <cstdint>
#include <string>

class bmp_t;
struct balance_t;

// Modal boxes and the wait cursor, provided by the window (and by tests).
class executeUi_t {
 public:
  virtual ~executeUi_t() = default;
  // Shows a modal box with one OK button and returns when it is closed.
  virtual void messageBox(const std::string& text, const std::string& caption) = 0;
  // Shows the wait cursor; endWait puts back the cursor it replaced.
  virtual void beginWait() = 0;
  virtual void endWait() = 0;
  // What was measured and written, told just before the report box: m measured or
  // undefined; failure empty when outPath was written whole, otherwise why not.
  virtual void result(const balance_t& m, const std::string& outPath, const std::string& failure) {
    (void)m, (void)outPath, (void)failure;
  }
};

// Row and column of the last centre of blackness; 0 at start.
extern std::int32_t Ic;
extern std::int32_t Jc;

// Measures VirtPict (null: nothing happens), writes the result picture to outPath and
// reports through ui, in the order the window's Execute command does, all boxes captioned
// "Blackness Balance" and shown under the wait cursor:
// - a picture that cannot be measured (unreadable, incomplete): one box saying why;
//   outPath is not touched;
// - otherwise the report box, or the "not defined" box for a totally black or white
//   picture; outPath appears, complete, only when the result picture has been written
//   (before that its old content, if any, is untouched); when it could not be created,
//   sized or written, a second box says so and why.
// The pieces (measure, reportText, writeResult...) are in balance.h.
void execute(const bmp_t* VirtPict, executeUi_t& ui, const char* outPath = "out.bmp");
