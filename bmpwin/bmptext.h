// An output stream that draws text into a picture with a built-in 3 x 5 pixel font:
//   ostreamBMP_t s(bmp);
//   s << x_print(10) << y_print(20) << c_print(255) << "text";
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>

#include "bmpwin/bmpw.h"

// Glyphs of codes 32 to 127: five 3-bit groups, group 4 (bits 12-14) the top row, group 0 the
// bottom row; in a group the bit of value 4 is the left pixel.
extern const std::array<std::int16_t, 96> Chars;

// Unbuffered: every character goes straight to overflow() and is drawn at once. The picture
// is not owned and must outlive the buffer.
class streambufBMP_t : public std::streambuf {
 public:
  explicit streambufBMP_t(const bmp_t& bmp);
  ~streambufBMP_t() override = default;

  // Draws ch in the cell at (x, y) and moves x four columns right. Returns the glyph index,
  // never eof, so drawing never fails the stream.
  int_type overflow(int_type ch) override;
  int sync() override;
  // No input side: always eof.
  int_type underflow() override;

  void setx(int x);
  void sety(int y);
  void setc(int c);
  void setm(int m);

 private:
  // Draws a five-bit pattern into one row: bit 4 is column x, bit 0 column x + 4.
  void insertLine(int line, std::uint32_t row);

  const bmp_t& bmp;
  // The glyph occupies columns x+1 to x+3 and rows y-5 to y-1. Unsigned arithmetic: a
  // negative position lies off the left or top edge and its character is drawn clipped.
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  int c = 0;   // colour, low bits used
  int m = -1;  // only the bits set here change in a pixel
};

class ostreamBMP_t : public std::ostream {
 public:
  explicit ostreamBMP_t(const bmp_t& bmp);
  ostreamBMP_t(const ostreamBMP_t&) = delete;
  ostreamBMP_t& operator=(const ostreamBMP_t&) = delete;
  ~ostreamBMP_t() override;

 private:
  std::unique_ptr<streambufBMP_t> Buf;
};

// Set the position, mask or colour of the stream's buffer, then flush. On a stream whose
// buffer is not a streambufBMP_t they change nothing and set failbit.
std::ostream& printX(std::ostream& ostr, int x);
std::ostream& printY(std::ostream& ostr, int y);
std::ostream& printM(std::ostream& ostr, int m);
std::ostream& printC(std::ostream& ostr, int c);

// A manipulator with one argument: inserting it calls f(stream, arg).
template <class T>
struct omanip_t {
  std::ostream& (*f)(std::ostream&, T);
  T arg;

  friend std::ostream& operator<<(std::ostream& ostr, const omanip_t& manip) {
    return manip.f(ostr, manip.arg);
  }
};

inline omanip_t<int> x_print(int c) {
  return {printX, c};
}
inline omanip_t<int> y_print(int c) {
  return {printY, c};
}
inline omanip_t<int> c_print(int c) {
  return {printC, c};
}
