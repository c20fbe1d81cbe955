/*
 * Builds a quoted JSON string in one pass over the bytes, escaping what JSON or well-formed UTF-8
 * does not allow.
 */
#include "engine/names.h"

#include <cstddef>
#include <cstdio>

namespace balancetool {

std::string jsonString(const std::string& s) {
  std::string q = "\"";
  for (std::size_t k = 0; k < s.size();) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
      ++k;
      continue;
    }
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      q += buf;
      ++k;
      continue;
    }
    const std::size_t len = utf8Length(s, k);
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\udc%02x", c);
      q += buf;
      ++k;
    } else {
      q.append(s, k, len);
      k += len;
    }
  }
  return q + "\"";
}

}  // namespace balancetool
