#include "platform/gui/gdi.h"

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <deque>

#include "platform/gui/impl.h"

TRect TRect::operator&(const TRect& o) const {
  TRect r(std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
          std::min(bottom, o.bottom));
  return r.IsEmpty() ? TRect() : r;
}

TColor GetSysColor(int index) {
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

HBRUSH CreateSolidBrush(TColor color) {
  brushes().push_back(color);
  return brushes().size();
}

TColor GetBrushColor(HBRUSH brush) {
  return brush >= 1 && brush <= brushes().size() ? brushes()[brush - 1] : TColor(255, 255, 255);
}

// ---------------------------------------------------------------------------------------------
// TDib

namespace {
// Pictures up to 65535 x 65535 at 4 bytes a pixel; the reader refuses bigger ones by default.
constexpr int allocationLimitMB = 16 * 1024;
}  // namespace

TDib::TDib(const char* name) : Impl(std::make_unique<TImpl>()) {
  QImageReader::setAllocationLimit(allocationLimitMB);
  QImageReader reader(QString::fromLocal8Bit(name ? name : ""), "bmp");
  reader.setAutoDetectImageFormat(false);
  if (!reader.read(&Impl->Image) || Impl->Image.isNull())
    throw TGdiBase::TXGdi(reader.errorString().toStdString());
}

TDib::~TDib() = default;

std::int32_t TDib::Width() const {
  return Impl->Image.width();
}
std::int32_t TDib::Height() const {
  return Impl->Image.height();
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
// Draws `part` of `image` with its top-left corner at `at`. Formats the painter cannot blit
// as they are are converted part by part, never whole.
void drawPart(QPainter& p, QPoint at, const QImage& image, const QRect& part) {
  switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
      p.drawImage(at, image, part);
      break;
    default:
      p.drawImage(at, image.copy(part));
  }
}

// Nearest-pixel stretch of `src` of `image` to w x h.
QImage stretch(const QImage& image, const TRect& src, int w, int h) {
  QImage out(w, h, QImage::Format_RGB32);
  if (out.isNull()) return out;
  std::vector<int> sx(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x)
    sx[static_cast<std::size_t>(x)] =
        src.left + static_cast<int>(std::int64_t{x} * src.Width() / w);
  const bool indexed = image.format() == QImage::Format_Indexed8;
  const QList<QRgb> table = image.colorTable();
  for (int y = 0; y < h; ++y) {
    const int sy = src.top + static_cast<int>(std::int64_t{y} * src.Height() / h);
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    if (indexed) {
      const uchar* in = image.constScanLine(sy);
      for (int x = 0; x < w; ++x) {
        const uchar i = in[sx[static_cast<std::size_t>(x)]];
        line[x] = i < table.size() ? table[i] : 0xff000000u;
      }
    } else {
      for (int x = 0; x < w; ++x) line[x] = image.pixel(sx[static_cast<std::size_t>(x)], sy);
    }
  }
  return out;
}
}  // namespace

bool TDC::SetDIBitsToDevice(const TRect& dest, const TPoint& src, unsigned startScan,
                            unsigned numScans, const TDib& dib) {
  const QImage& image = dib.Impl->Image;
  // The rows given, within the picture, placed at dest.
  const std::int64_t first = std::min<std::int64_t>(startScan, image.height());
  const std::int64_t last = std::min<std::int64_t>(first + numScans, image.height());
  TRect placed(
      dest.left, dest.top, dest.left + std::min(dest.Width(), image.width() - src.x),
      dest.top + std::min<std::int32_t>(dest.Height(), static_cast<std::int32_t>(last - src.y)));
  const TRect visible = placed & Impl->Clip;
  if (visible.IsEmpty()) return true;
  const QRect part(src.x + visible.left - dest.left, src.y + visible.top - dest.top,
                   visible.Width(), visible.Height());
  drawPart(Impl->Painter, QPoint(visible.left, visible.top), image, part);
  return true;
}

bool TDC::StretchDIBits(const TRect& dest, const TRect& src, const TDib& dib, std::uint32_t) {
  TDib::TImpl& d = *dib.Impl;
  const TRect from = src & TRect(0, 0, d.Image.width(), d.Image.height());
  if (dest.IsEmpty() || from.IsEmpty()) return true;
  const TRect visible = dest & Impl->Clip;
  if (visible.IsEmpty()) return true;
  if (d.Stretched.isNull() || d.StretchedSrc != from || d.Stretched.width() != dest.Width() ||
      d.Stretched.height() != dest.Height()) {
    d.Stretched = stretch(d.Image, from, dest.Width(), dest.Height());
    d.StretchedSrc = from;
    if (d.Stretched.isNull()) return false;
  }
  const QRect part(visible.left - dest.left, visible.top - dest.top, visible.Width(),
                   visible.Height());
  Impl->Painter.drawImage(QPoint(visible.left, visible.top), d.Stretched, part);
  return true;
}
