// The toolkit's widgets behind our windows, for tests and benchmarks that look at what is on
// the screen. The program itself never includes this file.
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QMenuBar>
#include <QScrollBar>
#include <QWidget>
#include <memory>
#include <string>

#include "platform/gui/modal.h"
#include "platform/gui/window.h"

namespace platform::gui {
// The window's own widget (a frame's main window); null before Create.
QWidget* widgetOf(const TWindow& window);
// Where the window paints: its client area.
QWidget* clientAreaOf(const TWindow& window);
QScrollBar* scrollBarOf(const TWindow& window, Qt::Orientation orientation);
QMenuBar* menuBarOf(const TFrameWindow& frame);

// The toolkit's box and file dialog as the program shows them, not yet shown.
std::unique_ptr<QDialog> makeBox(TWindow* owner, const std::string& text,
                                 const std::string& caption, unsigned type);
std::unique_ptr<QFileDialog> makeFileDialog(TWindow* owner, const fileRequest_t& request);
}  // namespace platform::gui
