// The report's markup, made in one place: every element and attribute is written by html::
// writer_t, which always escapes text and attribute values, so that no name a user gives can
// become markup. Only the page's own style and scripts go in as they are.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace balancetool {

// Text for HTML: markup characters escaped, bytes that are not UTF-8 and control characters
// shown as U+FFFD.
std::string htmlText(std::string_view s);

namespace html {

// An attribute: name="value", the value escaped; made with a name alone, a boolean attribute
// (hidden). Holds views: made and used within one call.
struct attr_t {
  attr_t(std::string_view n) : name(n), bare(true) {}
  attr_t(std::string_view n, std::string_view v) : name(n), value(v) {}
  std::string_view name, value;
  bool bare = false;
};
using attrs_t = std::initializer_list<attr_t>;

class writer_t;

// Markup that writer_t made, to be put into other markup or written out.
class markup_t {
 public:
  const std::string& str() const { return S; }
  bool empty() const { return S.empty(); }

 private:
  friend class writer_t;
  std::string S;
};

class writer_t {
 public:
  // <tag a="v">, ended by close(tag).
  writer_t& open(std::string_view tag, attrs_t attrs = {}) { return start(tag, attrs, ">"); }
  writer_t& open(std::string_view tag, const std::vector<attr_t>& attrs) {
    return start(tag, attrs.data(), attrs.size(), ">");
  }
  writer_t& close(std::string_view tag);
  // <tag a="v">text</tag>
  writer_t& element(std::string_view tag, attrs_t attrs, std::string_view text);
  writer_t& element(std::string_view tag, std::string_view text) { return element(tag, {}, text); }
  // <tag a="v">: an element of HTML that has no end (img, meta, input).
  writer_t& single(std::string_view tag, attrs_t attrs) { return start(tag, attrs, ">"); }
  // <tag a="v"/>: an empty element of SVG.
  writer_t& empty(std::string_view tag, attrs_t attrs) { return start(tag, attrs, "/>"); }
  writer_t& text(std::string_view text);
  // &name; where the character is written by its name.
  writer_t& charRef(std::string_view name);
  // A line end between elements.
  writer_t& line();
  writer_t& doctype();
  // The page's own style and scripts, taken as they are; `code` must not hold "</".
  writer_t& style(std::string_view css);
  writer_t& script(std::string_view code, attrs_t attrs = {});
  writer_t& put(const markup_t& m);

  const std::string& str() const { return M.S; }
  // The markup made, the writer left empty.
  markup_t take();

 private:
  writer_t& start(std::string_view tag, const attr_t* attrs, std::size_t n, std::string_view end);
  writer_t& start(std::string_view tag, attrs_t attrs, std::string_view end) {
    return start(tag, attrs.begin(), attrs.size(), end);
  }
  writer_t& raw(std::string_view code);

  markup_t M;
};

}  // namespace html

}  // namespace balancetool
