// What lies behind the pointers to implementation of our windows and GDI objects.
#pragma once

#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QWidget>
#include <vector>

#include "platform/gui/gdi.h"
#include "platform/gui/window.h"

struct TDib::TImpl {
  std::unique_ptr<TDibSource> Source;
  int W = 0;
  int H = 0;
  // The last stretch of the picture, kept until another size or part is asked for.
  QImage Stretched;
  TRect StretchedSrc;
  // The part of the picture last in view at natural size, in a format the painter blits as it
  // is, kept for the paints of the same view.
  QImage Part;
  QRect PartRect;
};

struct TDC::TImpl {
  TImpl(QPainter& painter, const TRect& clip, const TRect& view)
      : Painter(painter), Clip(clip), View(view) {}
  QPainter& Painter;
  // In the context's coordinates: the area to paint, and the whole client area around it.
  TRect Clip;
  TRect View;
  std::vector<TRect> Covered;  // drawn opaquely: the background need not be painted there
};

namespace platform::gui {

// The area a window paints in.
class clientArea_t : public QWidget {
 public:
  clientArea_t(TWindow& window, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  TWindow& Window;
};

// A child window: its client area with the scroll bars its style asks for.
class host_t : public QWidget {
 public:
  host_t(TWindow& window, QWidget* parent);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  TWindow& Window;
};

class frame_t : public QMainWindow {
 public:
  explicit frame_t(TFrameWindow& frame);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // The window with its frame inside the screen's available area: a small screen or a large
  // display scale must not put the status bar off it.
  void fitScreen();

  TFrameWindow& Frame;
  bool Shown = false;
  QSize ShownSize;  // after the first fit: a later fit only while nobody resized it
};

}  // namespace platform::gui

struct TWindow::TImpl {
  explicit TImpl(TWindow& self) : Self(self) {}
  void layout();
  void syncScrollBars();
  void paint(QWidget& area, const QRect& rect);
  void sizeEvent(unsigned sizeType);

  TWindow& Self;
  std::string Title;
  QPointer<QWidget> Widget;  // the host, or a frame's main window
  QPointer<QWidget> Area;    // the client area
  QPointer<QScrollBar> HBar;
  QPointer<QScrollBar> VBar;
  bool ShowH = false;
  bool ShowV = false;
  bool Pending = false;  // invalidated and not yet painted
  TRect PendingRect;
  TColor Background{255, 255, 255};
  bool Destroyed = false;
  bool AcceptDrops = false;

  // Frame only: menu and icon resources, the menu's actions by command.
  const TResource* Menu = nullptr;
  const TResource* Icon = nullptr;
  std::vector<std::pair<QAction*, unsigned>> Actions;
  QPointer<QLabel> StatusText;
  QPointer<QProgressBar> StatusProgress;
  std::string Status;
  std::string StatusTail;       // the end of Status that is shortened first (a path)
  std::string StatusWidthHint;  // a line the frame opens wide enough for
};
