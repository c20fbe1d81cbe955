// The Execute command of the picture window: the measurement, with the window's message box
// and wait cursor.
#include "arprog/arprcls.h"
#include "balance/execute.h"

namespace {
class windowUi_t final : public executeUi_t {
 public:
  explicit windowUi_t(TWindow& window) : Window(window) {}
  void messageBox(const std::string& text, const std::string& caption) override {
    Window.MessageBox(text.c_str(), caption.c_str(), MB_OK);
  }
  void beginWait() override { OldCursor = SetCursor(LoadCursor(nullptr, IDC_WAIT)); }
  void endWait() override { SetCursor(OldCursor); }

 private:
  TWindow& Window;
  HCURSOR OldCursor = IDC_ARROW;
};
}  // namespace

void TArenaWindow::CmExecute() {
  windowUi_t ui(*this);
  execute(VirtPict, ui, "out.bmp");
}
