#include "platform/gui/gdi.h"

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <vector>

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
// The toolkit's bitmap reader refuses a side longer than this; we read such files ourselves.
constexpr std::uint32_t toolkitMaxSide = 16384;
constexpr std::uint32_t maxSide = 65535;

std::uint32_t le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads an uncompressed bitmap of 1, 4, 8, 24 or 32 bits per pixel whose sides are beyond the
// toolkit's reader. A null image when the file is not such a bitmap or is cut short.
QImage readLargeBitmap(const char* name) {
  std::ifstream f(name, std::ios::binary);
  unsigned char h[54];
  if (!f.read(reinterpret_cast<char*>(h), sizeof h) || h[0] != 'B' || h[1] != 'M') return {};
  const std::uint32_t offset = le(h + 10, 4), infoSize = le(h + 14, 4);
  const auto width = static_cast<std::int32_t>(le(h + 18, 4));
  const auto height = static_cast<std::int32_t>(le(h + 22, 4));
  const std::uint32_t bits = le(h + 28, 2), compression = le(h + 30, 4);
  std::uint32_t colours = le(h + 46, 4);
  if (infoSize < 40 || width <= 0 || height == 0 || height == INT32_MIN || compression != 0)
    return {};
  const std::uint32_t w = static_cast<std::uint32_t>(width);
  const std::uint32_t hgt = static_cast<std::uint32_t>(height < 0 ? -height : height);
  if (w > maxSide || hgt > maxSide || (w <= toolkitMaxSide && hgt <= toolkitMaxSide)) return {};
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return {};
  const std::uint64_t row = (std::uint64_t{w} * bits + 31) / 32 * 4;
  f.seekg(0, std::ios::end);
  const auto fileSize = static_cast<std::uint64_t>(f.tellg());
  if (offset < 14 + infoSize || offset + row * hgt > fileSize) return {};

  QImage image;
  if (bits <= 8) {
    const std::uint32_t most = 1u << bits;
    if (colours == 0 || colours > most) colours = most;
    if (14 + infoSize + 4ull * colours > offset) return {};
    std::vector<unsigned char> pal(4ull * colours);
    f.seekg(14 + infoSize);
    if (!f.read(reinterpret_cast<char*>(pal.data()), static_cast<std::streamsize>(pal.size())))
      return {};
    QList<QRgb> table(static_cast<qsizetype>(most), qRgb(0, 0, 0));
    for (std::uint32_t i = 0; i < colours; ++i)
      table[i] = qRgb(pal[4 * i + 2], pal[4 * i + 1], pal[4 * i]);
    image = QImage(static_cast<int>(w), static_cast<int>(hgt), QImage::Format_Indexed8);
    if (image.isNull()) return {};
    image.setColorTable(table);
  } else {
    image = QImage(static_cast<int>(w), static_cast<int>(hgt),
                   bits == 24 ? QImage::Format_RGB888 : QImage::Format_RGB32);
    if (image.isNull()) return {};
  }
  std::vector<unsigned char> in(row);
  f.seekg(offset);
  for (std::uint32_t r = 0; r < hgt; ++r) {
    if (!f.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(row))) return {};
    uchar* out = image.scanLine(static_cast<int>(height < 0 ? r : hgt - 1 - r));
    switch (bits) {
      case 1:
      case 4:
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::uint32_t bit = x * bits;
          const unsigned byte = in[bit / 8];
          out[x] = static_cast<uchar>(byte >> (8 - bits - bit % 8) & ((1u << bits) - 1));
        }
        break;
      case 8:
        std::copy_n(in.data(), w, out);
        break;
      case 24:
        for (std::uint32_t x = 0; x < w; ++x)  // the file stores blue, green, red
          out[3 * x] = in[3 * x + 2], out[3 * x + 1] = in[3 * x + 1], out[3 * x + 2] = in[3 * x];
        break;
      default:
        std::copy_n(in.data(), 4ull * w, out);
    }
  }
  return image;
}
}  // namespace

TDib::TDib(const char* name) : Impl(std::make_unique<TImpl>()) {
  // Opening a FIFO blocks until something writes to it, and a device may never end: only a
  // regular file is read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name ? name : "", ec))
    throw TGdiBase::TXGdi("not a regular file");
  QImageReader::setAllocationLimit(allocationLimitMB);
  QImageReader reader(QString::fromLocal8Bit(name ? name : ""), "bmp");
  reader.setAutoDetectImageFormat(false);
  // The reader fills the image it is given when size and format fit, and leaves the rows a
  // cut-off file lacks as they were: start from black, not from whatever the memory held.
  if (const QSize size = reader.size();
      size.isValid() && reader.imageFormat() != QImage::Format_Invalid) {
    Impl->Image = QImage(size, reader.imageFormat());
    if (Impl->Image.colorCount() > 0 || Impl->Image.depth() <= 8)
      Impl->Image.fill(0u);
    else
      Impl->Image.fill(QColor(Qt::black));
  }
  if (reader.read(&Impl->Image) && !Impl->Image.isNull()) {
    // A blit copies pixels as they are stored; an alpha channel is not blended.
    if (Impl->Image.hasAlphaChannel())
      Impl->Image = Impl->Image.convertToFormat(QImage::Format_RGB32);
    if (!Impl->Image.isNull()) return;
  }
  const std::string why = reader.errorString().toStdString();
  Impl->Image = readLargeBitmap(name ? name : "");
  if (Impl->Image.isNull()) throw TGdiBase::TXGdi(why);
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
// Draws `part` of the dib's picture with its top-left corner at `at`. Formats the painter
// cannot blit as they are are converted part by part, never whole: the part in view, which
// holds `part`, is converted and kept for the next paints of the same view. It is kept no
// bigger than the view, so that a whole repaint copies its rows with nothing between them to
// skip. False when nothing could be drawn.
bool drawPart(QPainter& p, QPoint at, TDib::TImpl& d, const QRect& part, const QRect& inView) {
  switch (d.Image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
      p.drawImage(at, d.Image, part);
      return true;
    default:
      break;
  }
  if (d.Part.isNull() || d.PartRect != inView) {
    d.Part = d.Image.copy(inView).convertToFormat(QImage::Format_RGB32);
    d.PartRect = inView;
    if (d.Part.isNull()) return false;
  }
  p.drawImage(at, d.Part, part.translated(-inView.topLeft()));
  return true;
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
  TRect inView = placed & Impl->View;
  if ((inView & visible) != visible) inView = visible;
  const auto inPicture = [&](const TRect& r) {
    return QRect(src.x + r.left - dest.left, src.y + r.top - dest.top, r.Width(), r.Height());
  };
  if (!drawPart(Impl->Painter, QPoint(visible.left, visible.top), *dib.Impl, inPicture(visible),
                inPicture(inView)))
    return false;
  Impl->Covered.push_back(visible);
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
  Impl->Covered.push_back(visible);
  return true;
}
