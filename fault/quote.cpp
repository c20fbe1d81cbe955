/*
 * Renders text so that its control characters and malformed bytes cannot act on a terminal. Both
 * public printers first scan with plain and pass such text through unchanged; otherwise they share
 * quote, which differs only in where its output goes. The scan and the quoting both step through
 * the text by escapedAt, so they agree on what needs escaping.
 */
#include "fault/quote.h"

#include <ostream>

namespace {

// A byte a terminal could act on or that is not text: C0 and DEL, a byte outside UTF-8;
// U+0080 to U+009F (C1 controls) count as two such bytes.
bool escapedAt(std::string_view s, std::size_t k, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[k]);
  len = utf8Length(s, k);
  if (len == 0) {
    len = 1;
    return true;
  }
  if (len == 1) return c < 0x20 || c == 0x7F;
  // U+0085 is the bytes C2 85: a length of 1 escapes C2 alone, and 85, which starts no sequence,
  // is escaped on the next step, giving \302\205.
  if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[k + 1]) < 0xA0) {
    len = 1;
    return true;
  }
  return false;
}

bool plain(std::string_view s) {
  for (std::size_t k = 0, len = 0; k < s.size(); k += len)
    if (escapedAt(s, k, len)) return false;
  return true;
}

template <class Put>
void quote(std::string_view s, Put&& put) {
  // At most one of the two quotings is open at a time. For a, newline, b: the newline closes 'a'
  // and opens $', then b closes that and opens a plain quote, giving 'a'$'\n''b'.
  bool inQuote = true, inDollar = false;
  put("'", 1);
  for (std::size_t k = 0, len = 0; k < s.size(); k += len) {
    if (escapedAt(s, k, len)) {
      if (inQuote) put("'", 1);
      inQuote = false;
      if (!inDollar) put("$'", 2);
      inDollar = true;
      const auto c = static_cast<unsigned char>(s[k]);
      const char* named = c == '\a'   ? "\\a"
                          : c == '\b' ? "\\b"
                          : c == '\t' ? "\\t"
                          : c == '\n' ? "\\n"
                          : c == '\v' ? "\\v"
                          : c == '\f' ? "\\f"
                          : c == '\r' ? "\\r"
                                      : nullptr;
      if (named) {
        put(named, 2);
      } else {
        // Three octal digits, high bits first: 0x1B gives 0, 3 and 3, so \033.
        char oct[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                       static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7)),
                       0};
        put(oct, 4);
      }
      continue;
    }
    if (inDollar) put("'", 1);
    inDollar = false;
    if (!inQuote) put("'", 1);
    inQuote = true;
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped apostrophe
    // put, and the quote opened again.
    if (s[k] == '\'')
      put("'\\''", 4);
    else
      put(s.data() + k, len);
  }
  if (inQuote || inDollar) put("'", 1);
}

}  // namespace

std::size_t utf8Length(std::string_view s, std::size_t k) {
  const auto c = static_cast<unsigned char>(s[k]);
  if (c < 0x80) return 1;
  std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
  // A sequence cut off by the end of the text is malformed; this also keeps the loop's reads
  // inside it. A length of 0 skips the loop and is returned as it is.
  if (k + len > s.size()) return 0;
  for (std::size_t t = 1; t < len; ++t) {
    const auto d = static_cast<unsigned char>(s[k + t]);
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    const bool lowOk = t != 1 || !((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) ||
                                   (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F));
    if ((d & 0xC0) != 0x80 || !lowOk) return 0;
  }
  return len;
}

std::string shellQuoted(std::string_view text) {
  if (plain(text)) return std::string(text);
  std::string q;
  quote(text, [&](const char* p, std::size_t n) { q.append(p, n); });
  return q;
}

void putShellQuoted(std::ostream& os, std::string_view text) {
  if (plain(text)) {
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    return;
  }
  quote(text, [&](const char* p, std::size_t n) { os.write(p, static_cast<std::streamsize>(n)); });
}
