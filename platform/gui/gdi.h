// Points, rectangles, colours, brushes, device-independent bitmaps and the device context the
// picture window paints with. No GUI toolkit header is seen through this file.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct TPoint {
  TPoint() = default;
  TPoint(std::int32_t _x, std::int32_t _y) : x(_x), y(_y) {}
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct TSize {
  TSize() = default;
  TSize(std::int32_t _cx, std::int32_t _cy) : cx(_cx), cy(_cy) {}
  std::int32_t cx = 0;
  std::int32_t cy = 0;
};

struct TRect {
  TRect() = default;
  TRect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b)
      : left(l), top(t), right(r), bottom(b) {}
  std::int32_t Width() const { return right - left; }
  std::int32_t Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  TRect& Offset(std::int32_t dx, std::int32_t dy) {
    left += dx, right += dx, top += dy, bottom += dy;
    return *this;
  }
  // The common part of both rectangles (empty when they do not meet).
  TRect operator&(const TRect& o) const;
  bool operator==(const TRect&) const = default;

  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// A colour as red, green and blue bytes.
class TColor {
 public:
  TColor() = default;
  TColor(std::uint8_t r, std::uint8_t g, std::uint8_t b)
      : Value(std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16) {}
  std::uint8_t Red() const { return static_cast<std::uint8_t>(Value); }
  std::uint8_t Green() const { return static_cast<std::uint8_t>(Value >> 8); }
  std::uint8_t Blue() const { return static_cast<std::uint8_t>(Value >> 16); }
  bool operator==(const TColor&) const = default;

 private:
  std::uint32_t Value = 0;
};

inline constexpr int COLOR_WINDOW = 5;
// The desktop's colour for a window background.
TColor GetSysColor(int index);

// Brushes handed to a window class; they live as long as the process.
using HBRUSH = std::uintptr_t;
HBRUSH CreateSolidBrush(TColor color);
TColor GetBrushColor(HBRUSH brush);

class TBrush {
 public:
  explicit TBrush(TColor color) : Color(color) {}
  TColor GetColor() const { return Color; }

 private:
  TColor Color;
};

// The class library's GDI exception.
class TGdiBase {
 public:
  class TXGdi : public std::runtime_error {
   public:
    explicit TXGdi(const std::string& what) : std::runtime_error(what) {}
  };
};

inline constexpr std::uint32_t SRCCOPY = 0x00CC0020;
inline constexpr unsigned DIB_RGB_COLORS = 0;

// Where a dib's pixels come from: the rows of a picture held elsewhere. The dib converts them
// for the screen only where it paints, so it holds no copy of the picture.
class TDibSource {
 public:
  virtual ~TDibSource() = default;
  virtual std::int32_t Width() const = 0;
  virtual std::int32_t Height() const = 0;
  // Pixels x to x + n - 1 of row y (0 the top row), each as 0xFFRRGGBB. Only called within
  // the picture.
  virtual void ReadRow(std::int32_t y, std::int32_t x, std::int32_t n,
                       std::uint32_t* out) const = 0;
};

// A device-independent bitmap over the rows of a picture.
class TDib {
 public:
  explicit TDib(std::unique_ptr<TDibSource> source);
  TDib(const TDib&) = delete;
  TDib& operator=(const TDib&) = delete;
  ~TDib();

  std::int32_t Width() const;
  std::int32_t Height() const;
  unsigned Usage() const { return DIB_RGB_COLORS; }
  TDibSource& Source() const;

  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// A device context for painting. The window layer makes one for each paint, with the origin
// moved by the scroller.
class TDC {
 public:
  TDC(const TDC&) = delete;
  TDC& operator=(const TDC&) = delete;
  ~TDC();

  void SelectObject(const TBrush& brush);
  // The area that needs painting, in the context's coordinates.
  TRect GetClipBox() const;
  // Draws the dib's rows from startScan on at its natural size with its top-left pixel `src`
  // at dest's top-left corner. Only what lies inside the clip box is drawn.
  bool SetDIBitsToDevice(const TRect& dest, const TPoint& src, unsigned startScan,
                         unsigned numScans, const TDib& dib);
  // Stretches the dib's `src` rectangle over `dest`. The stretched image is kept with the dib
  // and reused while the rectangles stay the same.
  bool StretchDIBits(const TRect& dest, const TRect& src, const TDib& dib,
                     std::uint32_t rop = SRCCOPY);
  // Fills the rectangle (clipped to the clip box) with the brush's colour.
  void FillRect(const TRect& rect, const TBrush& brush);

  struct TImpl;
  explicit TDC(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> Impl;
};
