// The toolkit's widgets behind our windows, for tests and benchmarks that look at what is on
// the screen. The program itself never includes this file.
#pragma once

#include <QMenuBar>
#include <QScrollBar>
#include <QWidget>

#include "platform/gui/window.h"

namespace platform::gui {
// The window's own widget (a frame's main window); null before Create.
QWidget* widgetOf(const TWindow& window);
// Where the window paints: its client area.
QWidget* clientAreaOf(const TWindow& window);
QScrollBar* scrollBarOf(const TWindow& window, Qt::Orientation orientation);
QMenuBar* menuBarOf(const TFrameWindow& frame);
}  // namespace platform::gui
