/*
 * Turns a report's item into one CSV line and back, so that a later run can rebuild pages from the
 * list alone. A line has 13 fixed columns, then one for each figure of the measures asked for. The
 * header tells which measures those are: itemMeasures finds the set from it, and parseItem needs
 * that set to read the lines below. Writer and parser must therefore change together, column for
 * column.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/files.h"
#include "report/report.h"
#include "report/thumbnail.h"

namespace balancetool {

namespace reporting {

// Seventeen significant digits bring any finite double back exactly: 0.1 is written as
// 0.10000000000000001. The longest result has 24 characters, so the buffer is ample.
std::string fullFigure(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace reporting

using reporting::fullFigure;

// Reads the whole file `path` into `text`. 0, or errno.
int readWhole(const std::string& path, std::string& text) {
  // With O_NOFOLLOW a symbolic link as the last part of the path fails with ELOOP instead of being
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    // Zero is the end of the file and leaves err at 0. After a failure, `text` still holds what
    // was read before it.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

namespace {

bool parseFigure(const std::string& text, double& v) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod reports a range error only through errno and does not reset it, so an old value would
  // reject a good figure. The end test refuses trailing characters, as in "1.5x", and isfinite
  // refuses "inf" and "nan", which strtod accepts.
  errno = 0;
  v = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(v);
}

bool parseWhole(const std::string& text, std::uint64_t limit, std::uint64_t& v) {
  // Nineteen digits are at most 9999999999999999999, below 2^64, so stoull cannot throw here;
  // signs and spaces are refused as well.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  v = std::stoull(text);
  return v <= limit;
}

constexpr const char* statusLetters = "mux";  // measured, undefined, unusable

}  // namespace

std::string itemLine(const reportItem_t& item, std::size_t position) {
  const char letter = item.status == balanceStatus_t::measured_e    ? 'm'
                      : item.status == balanceStatus_t::undefined_e ? 'u'
                                                                    : 'x';
  return std::to_string(position) + "," + letter + "," + fullFigure(item.x) + "," +
         fullFigure(item.y) + "," + fullFigure(item.rect) + "," + fullFigure(item.avg) + "," +
         (item.bright ? "1" : "0") + "," + std::to_string(item.thumbWidth) + "," +
         std::to_string(item.thumbHeight) + "," + csvField(item.why) + "," +
         csvField(item.thumbNote) + "," + csvField(item.file) + "," + csvField(item.csv) + [&] {
           // A measure without a value still writes its comma, which keeps the later columns in
           // place.
           std::string m;
           for (const auto& [name, v] : fieldFigures(item.field))
             m += "," + (v ? fullFigure(*v) : std::string());
           return m;
         }();
}

std::string itemHeader(measureSet_t asked) {
  // No values are set: only the names that fieldFigures gives for the asked measures are used.
  fieldMeasures_t names;
  names.asked = asked;
  std::string h = itemColumns;
  for (const auto& [name, v] : fieldFigures(names)) h += std::string(",") + name;
  return h;
}

std::optional<measureSet_t> itemMeasures(const std::vector<std::string>& header) {
  // Names of columns hold no comma: the line is its fields joined. Each set of measures has
  // columns of its own.
  std::string line;
  for (std::size_t k = 0; k < header.size(); ++k) {
    if (header[k].find(',') != std::string::npos) return std::nullopt;
    line += (k == 0 ? "" : ",") + header[k];
  }
  // Four flags make 16 sets, and each one's header is compared with the line; bits 5, for example,
  // sets the first and third flags.
  for (unsigned bits = 0; bits < 16; ++bits) {
    const measureSet_t asked{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    if (itemHeader(asked) == line) return asked;
  }
  return std::nullopt;
}

std::optional<reportItem_t> parseItem(const std::vector<std::string>& f, measureSet_t asked,
                                      std::size_t& position) {
  fieldMeasures_t measures;
  measures.asked = asked;
  const std::size_t extra = fieldFigures(measures).size();
  // The count comes first because the subscripts after it rely on it.
  if (f.size() != 13 + extra || f[1].size() != 1 ||
      std::strchr(statusLetters, f[1][0]) == nullptr || (f[6] != "0" && f[6] != "1") ||
      f[11].empty() || f[12].empty())
    return std::nullopt;
  reportItem_t item;
  std::uint64_t pos = 0, w = 0, h = 0;
  // Positions start at 1. A thumbnail has both sides or neither: 0 by 0 means none, while 0 by 90
  // is refused.
  if (!parseWhole(f[0], std::uint64_t{1} << 62, pos) || pos == 0 ||
      !parseWhole(f[7], thumbSide, w) || !parseWhole(f[8], thumbSide, h) || (w == 0) != (h == 0) ||
      !parseFigure(f[2], item.x) || !parseFigure(f[3], item.y) || !parseFigure(f[4], item.rect) ||
      !parseFigure(f[5], item.avg))
    return std::nullopt;
  position = static_cast<std::size_t>(pos);
  item.status = f[1] == "m"   ? balanceStatus_t::measured_e
                : f[1] == "u" ? balanceStatus_t::undefined_e
                              : balanceStatus_t::unusable_e;
  item.bright = f[6] == "1";
  item.thumbWidth = static_cast<std::uint32_t>(w);
  item.thumbHeight = static_cast<std::uint32_t>(h);
  item.why = f[9];
  item.thumbNote = f[10];
  item.file = f[11];
  item.csv = f[12];
  // The measures in fieldFigures' order; an empty field is one not defined.
  std::optional<double>* const slots[] = {
      &measures.dcm,         &measures.dcmX,           &measures.dcmY,
      &measures.axesBalance, &measures.mirrorSymmetry, &measures.homogeneity};
  const bool on[] = {asked.dcm,  asked.dcm,      asked.dcm,
                     asked.axes, asked.symmetry, asked.homogeneity};
  // Only asked measures have a column, so col moves apart from k. With dcm and symmetry asked,
  // columns 13 to 15 fill the three dcm slots, axes is passed over, and column 16 goes to
  // mirrorSymmetry.
  for (std::size_t k = 0, col = 13; k < 6; ++k) {
    if (!on[k]) continue;
    const std::string& text = f[col++];
    if (text.empty()) continue;
    double v = 0;
    if (!parseFigure(text, v)) return std::nullopt;
    *slots[k] = v;
  }
  item.field = measures;
  return item;
}

}  // namespace balancetool
