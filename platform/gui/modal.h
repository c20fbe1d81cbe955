// Modal boxes and file dialogs go through one replaceable object, so that tests can answer
// them instead of a user.
#pragma once

#include <optional>
#include <string>

class TWindow;

namespace platform::gui {

struct fileRequest_t {
  bool save = false;
  std::string title;        // "Open" or "Save As"
  std::string nameFilters;  // toolkit form, see nameFilters()
  std::string startFile;    // the file chosen last time, or empty
  std::string startDir;     // where to start when there is no such file
  int filterIndex = 1;      // the filter shown first, from 1; after a choice, the one shown then
};

class modalSeam_t {
 public:
  virtual ~modalSeam_t() = default;
  // Shows a modal box owned by `owner` and returns the button that closed it.
  virtual int messageBox(TWindow* owner, const std::string& text, const std::string& caption,
                         unsigned type) = 0;
  // Asks for a file name; empty when the user cancelled. On a choice, request.filterIndex
  // holds the filter that was shown.
  virtual std::optional<std::string> fileName(TWindow* owner, fileRequest_t& request) = 0;
};

// The seam in use: the toolkit's own boxes unless a test put another one in.
modalSeam_t& modal();
// Puts `seam` in use (null: the toolkit's own again); returns the one it replaces.
modalSeam_t* setModal(modalSeam_t* seam);

}  // namespace platform::gui
