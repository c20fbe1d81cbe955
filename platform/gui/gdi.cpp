/*
 * Draws dibs and solid fills through a QPainter and supplies the rectangles, colours and brush
 * handles this needs. Each drawing call of TDC cuts its target to the clip box, paints what is
 * left and adds that rectangle to Covered, which tells where no background is needed. Pixels are
 * pulled row by row from the dib's TDibSource, and the dib keeps the last converted view and the
 * last stretch for later paints. Both are matched by their rectangles and sizes alone, so changed
 * pixels under the same geometry do not refresh them.
 */
#include "platform/gui/gdi.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/gui/impl.h"

TRect TRect::operator&(const TRect& o) const {
  TRect r(std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
          std::min(bottom, o.bottom));
  // Rectangles that miss each other would give crossed edges, such as left 20 and right 10.
  // Returning TRect() makes all empty results compare equal.
  return r.IsEmpty() ? TRect() : r;
}

TColor GetSysColor(int index) {
  // The palette needs a running QGuiApplication; without one, or for another index, the answer is
  // white.
  if (index == COLOR_WINDOW && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    const QColor c = QGuiApplication::palette().color(QPalette::Base);
    return TColor(static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                  static_cast<std::uint8_t>(c.blue()));
  }
  return TColor(255, 255, 255);
}

namespace {
std::deque<TColor>& brushes() {
  static std::deque<TColor> all;
  return all;
}
}  // namespace

// The handle is the brush's position counted from 1, so the first is 1 and 0 stays free to mean
// none. Brushes must not be removed or reordered, or handles already given out would change
// colour.
HBRUSH CreateSolidBrush(TColor color) {
  brushes().push_back(color);
  return brushes().size();
}

TColor GetBrushColor(HBRUSH brush) {
  return brush >= 1 && brush <= brushes().size() ? brushes()[brush - 1] : TColor(255, 255, 255);
}

// ---------------------------------------------------------------------------------------------
// TDib

TDib::TDib(std::unique_ptr<TDibSource> source) : Impl(std::make_unique<TImpl>()) {
  Impl->Source = std::move(source);
  // Must come before the size is read, which would go through the null pointer.
  if (!Impl->Source) throw TGdiBase::TXGdi("no picture");
  // The size is read once and kept, negative values as 0; later clipping relies on it to keep
  // ReadRow within the picture.
  Impl->W = std::max(0, Impl->Source->Width());
  Impl->H = std::max(0, Impl->Source->Height());
}

// Defined here, where impl.h makes TImpl complete, because unique_ptr needs the full type to
// delete it.
TDib::~TDib() = default;

std::int32_t TDib::Width() const {
  return Impl->W;
}
std::int32_t TDib::Height() const {
  return Impl->H;
}
TDibSource& TDib::Source() const {
  return *Impl->Source;
}

// ---------------------------------------------------------------------------------------------
// TDC

TDC::TDC(std::unique_ptr<TImpl> impl) : Impl(std::move(impl)) {}
TDC::~TDC() = default;

void TDC::SelectObject(const TBrush& brush) {
  const TColor c = brush.GetColor();
  Impl->Painter.setBrush(QColor(c.Red(), c.Green(), c.Blue()));
}

TRect TDC::GetClipBox() const {
  return Impl->Clip;
}

namespace {
// Draws `part` of the dib's picture with its top-left corner at `at`. The part in view, which
// holds `part`, is converted from the picture's rows and kept for the next paints of the same
// view; it is no bigger than the view, so a whole repaint copies its rows with nothing between
// them to skip. False when nothing could be drawn.
bool drawPart(QPainter& p, QPoint at, TDib::TImpl& d, const QRect& part, const QRect& inView) {
  // The key is the whole view, not the part being painted, so small repaints within one view share
  // a single conversion.
  if (d.Part.isNull() || d.PartRect != inView) {
    d.Part = QImage(inView.size(), QImage::Format_RGB32);
    d.PartRect = inView;
    if (d.Part.isNull()) return false;
    // ReadRow's 0xFFRRGGBB words are the layout of Format_RGB32, so rows are written straight into
    // the image.
    for (int y = 0; y < inView.height(); ++y)
      d.Source->ReadRow(inView.top() + y, inView.left(), inView.width(),
                        reinterpret_cast<std::uint32_t*>(d.Part.scanLine(y)));
  }
  // part is in picture coordinates, the kept image starts at inView's corner: column 120 in a view
  // starting at 100 is column 20 here.
  p.drawImage(at, d.Part, part.translated(-inView.topLeft()));
  return true;
}

// Nearest-pixel stretch of `src` of the dib's picture to w x h.
QImage stretch(const TDibSource& source, const TRect& src, int w, int h) {
  QImage out(w, h, QImage::Format_RGB32);
  if (out.isNull()) return out;
  // Source columns are worked out once for all rows, relative to src.left: 2 columns stretched to
  // 4 give 0, 0, 1, 1. The 64-bit product cannot overflow, and x < w keeps the result below
  // src.Width().
  std::vector<int> sx(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x)
    sx[static_cast<std::size_t>(x)] = static_cast<int>(std::int64_t{x} * src.Width() / w);
  std::vector<std::uint32_t> in(static_cast<std::size_t>(src.Width()));
  int have = -1;  // the source row in `in`
  for (int y = 0; y < h; ++y) {
    const int sy = src.top + static_cast<int>(std::int64_t{y} * src.Height() / h);
    // When enlarging, neighbouring rows share a source row, which is then read only once.
    if (sy != have) source.ReadRow(sy, src.left, src.Width(), in.data()), have = sy;
    auto* line = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
    for (int x = 0; x < w; ++x)
      line[x] = in[static_cast<std::size_t>(sx[static_cast<std::size_t>(x)])];
  }
  return out;
}
}  // namespace

bool TDC::SetDIBitsToDevice(const TRect& dest, const TPoint& src, unsigned startScan,
                            unsigned numScans, const TDib& dib) {
  const TDib::TImpl& image = *dib.Impl;
  // The rows given, within the picture, placed at dest.
  const std::int64_t first = std::min<std::int64_t>(startScan, image.H);
  // The sum is formed in 64 bits, so a huge numScans cannot wrap before it is cut to the picture's
  // height.
  const std::int64_t last = std::min<std::int64_t>(first + numScans, image.H);
  // The target shrinks to the pixels that exist: for a 300 x 200 picture given whole, src (10, 20)
  // and a 500 x 400 dest, it becomes 290 x 180.
  TRect placed(
      dest.left, dest.top, dest.left + std::min(dest.Width(), image.W - src.x),
      dest.top + std::min<std::int32_t>(dest.Height(), static_cast<std::int32_t>(last - src.y)));
  const TRect visible = placed & Impl->Clip;
  if (visible.IsEmpty()) return true;
  TRect inView = placed & Impl->View;
  // drawPart needs inView to contain visible; if the clip box reaches outside the view, the
  // visible part alone is converted and kept.
  if ((inView & visible) != visible) inView = visible;
  // Moves a rectangle from the context's coordinates to the picture's, where dest's top-left
  // corner is the pixel src.
  const auto inPicture = [&](const TRect& r) {
    return QRect(src.x + r.left - dest.left, src.y + r.top - dest.top, r.Width(), r.Height());
  };
  if (!drawPart(Impl->Painter, QPoint(visible.left, visible.top), *dib.Impl, inPicture(visible),
                inPicture(inView)))
    return false;
  // Recorded only after a successful draw; otherwise the background would be left out where
  // nothing was painted.
  Impl->Covered.push_back(visible);
  return true;
}

// The raster operation is ignored: pixels are always copied.
bool TDC::StretchDIBits(const TRect& dest, const TRect& src, const TDib& dib, std::uint32_t) {
  TDib::TImpl& d = *dib.Impl;
  const TRect from = src & TRect(0, 0, d.W, d.H);
  if (dest.IsEmpty() || from.IsEmpty()) return true;
  const TRect visible = dest & Impl->Clip;
  if (visible.IsEmpty()) return true;
  if (d.Stretched.isNull() || d.StretchedSrc != from || d.Stretched.width() != dest.Width() ||
      d.Stretched.height() != dest.Height()) {
    // The whole of dest is stretched, not just its visible part, so that scrolling can reuse the
    // image. It therefore takes memory for all of dest.
    d.Stretched = stretch(*d.Source, from, dest.Width(), dest.Height());
    d.StretchedSrc = from;
    if (d.Stretched.isNull()) return false;
  }
  // Position within the stretched image: with dest.left at -100 and the visible part starting at
  // 0, drawing begins at column 100.
  const QRect part(visible.left - dest.left, visible.top - dest.top, visible.Width(),
                   visible.Height());
  Impl->Painter.drawImage(QPoint(visible.left, visible.top), d.Stretched, part);
  Impl->Covered.push_back(visible);
  return true;
}

void TDC::FillRect(const TRect& rect, const TBrush& brush) {
  // Clipped before it is recorded, so Covered does not claim area outside the clip box.
  const TRect visible = rect & Impl->Clip;
  if (visible.IsEmpty()) return;
  const TColor c = brush.GetColor();
  Impl->Painter.fillRect(QRect(visible.left, visible.top, visible.Width(), visible.Height()),
                         QColor(c.Red(), c.Green(), c.Blue()));
  Impl->Covered.push_back(visible);
}
