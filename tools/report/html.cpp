/*
 * Builds HTML by appending to one string. Text and attribute values pass through putEscaped, while
 * tags, attribute names, raw code and finished markup are appended as given. Calls return the
 * writer so that they chain, and the caller pairs each open with its close. take() hands the
 * string over and leaves the writer ready for another piece.
 */
#include "report/html.h"

#include "engine/names.h"

namespace balancetool {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

void putEscaped(std::string& out, std::string_view s) {
  for (std::size_t k = 0; k < s.size();) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and miss the test
    // below.
    const auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x80) {
      const std::size_t len = utf8Length(s, k);
      if (len == 0) {
        // One bad byte gives one replacement and the scan resumes at the very next byte, so valid
        // text after it is kept.
        out += replacement;
        ++k;
      } else {
        out.append(s, k, len);
        k += len;
      }
      continue;
    }
    ++k;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Tab and line feed (0x09, 0x0A) are below 0x20 too, so a line break inside text comes out
        // as U+FFFD.
        if (c < 0x20 || c == 0x7F)
          out += replacement;
        else
          out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string htmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  putEscaped(out, s);
  return out;
}

namespace html {

writer_t& writer_t::start(std::string_view tag, const attr_t* attrs, std::size_t n,
                          std::string_view end) {
  std::string& s = M.S;
  s += '<';
  s += tag;
  for (const attr_t* a = attrs; a != attrs + n; ++a) {
    s += ' ';
    s += a->name;
    if (a->bare) continue;
    s += "=\"";
    putEscaped(s, a->value);
    s += '"';
  }
  s += end;
  return *this;
}

writer_t& writer_t::close(std::string_view tag) {
  M.S += "</";
  M.S += tag;
  M.S += '>';
  return *this;
}

writer_t& writer_t::element(std::string_view tag, attrs_t attrs, std::string_view text) {
  return open(tag, attrs).text(text).close(tag);
}

writer_t& writer_t::text(std::string_view text) {
  putEscaped(M.S, text);
  return *this;
}

writer_t& writer_t::charRef(std::string_view name) {
  M.S += '&';
  M.S += name;
  M.S += ';';
  return *this;
}

writer_t& writer_t::line() {
  M.S += '\n';
  return *this;
}

writer_t& writer_t::doctype() {
  return raw("<!DOCTYPE html>");
}

writer_t& writer_t::style(std::string_view css) {
  return open("style").raw(css).close("style");
}

writer_t& writer_t::script(std::string_view code, attrs_t attrs) {
  return open("script", attrs).raw(code).close("script");
}

writer_t& writer_t::put(const markup_t& m) {
  return raw(m.S);
}

writer_t& writer_t::raw(std::string_view code) {
  M.S += code;
  return *this;
}

markup_t writer_t::take() {
  markup_t m = std::move(M);
  // A moved-from string has an unspecified value; clearing it keeps leftovers out of the next
  // piece.
  M.S.clear();
  return m;
}

}  // namespace html

}  // namespace balancetool
