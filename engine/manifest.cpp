/*
 * Writes the JSON record of a run, reads it back and checks the listed pictures against it.
 * manifestPictures_t turns each entry into text as it is added, with its path rewritten relative
 * to the manifest's folder; manifestText puts the run's details around that text, and
 * writeManifest stores it. readManifest parses the same layout with reader_t and resolves the
 * paths against the manifest's folder, so that verifyManifest can hash the files from another
 * working folder. Writer and reader must change together: the kind word, the layout number, the
 * key names and the time format are shared by both.
 */
#include "engine/manifest.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <variant>

#include "engine/names.h"
#include "platform/replace.h"

namespace balancetool {

namespace {

// What marks a document as one of ours, and its layout.
constexpr const char* kindWord = "vantoril-balance manifest";
// readManifest refuses a document with any other number, so raising it makes existing manifests
// unreadable to this program.
constexpr int layout = 1;

std::string number(std::uint64_t v) {
  return std::to_string(v);
}

// Names relative to the working folder as they are from the manifest's folder. Made once for a
// manifest: most names need no more than a look at their parts.
class fromManifest_t {
 public:
  explicit fromManifest_t(const std::string& manifestPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    Cwd = fs::current_path(ec);
    // Known stays false here, and names are then written as they were given.
    if (ec) return;
    Base = fs::absolute(fs::path(manifestPath), ec).parent_path().lexically_normal();
    Same = !ec && Base == Cwd.lexically_normal();
    Known = !ec;
  }
  std::string operator()(const std::string& file) const {
    namespace fs = std::filesystem;
    if (!Known || file.empty() || file[0] == '/') return file;
    // In the manifest's folder, a name without "." or ".." parts is itself.
    if (Same && file.find("./") == std::string::npos && file.back() != '.') return file;
    // Worked out on the text alone, without touching the disk: with the working folder /w/pics and
    // the manifest in /w/out, "a.png" becomes "../pics/a.png". An empty result means no relative
    // form exists, and the name is kept.
    const fs::path rel = (Cwd / file).lexically_normal().lexically_relative(Base);
    return rel.empty() ? file : rel.string();
  }

 private:
  std::filesystem::path Cwd, Base;
  bool Same = false, Known = false;
};

// A small reader for the documents we write: objects, arrays, strings (with the \udcXX of
// bytes that are not UTF-8), whole numbers, null, true and false.
struct value_t;
using object_t = std::map<std::string, value_t>;
using array_t = std::vector<value_t>;
// Arrays and objects sit behind shared_ptr because value_t is still incomplete where the variant
// names them; copying a value therefore shares its children. A default value is null, the
// variant's first alternative.
struct value_t {
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, std::shared_ptr<array_t>,
               std::shared_ptr<object_t>>
      v;
};

// Recursive descent over S with P as the cursor. A failed step may leave P anywhere, since a
// failure gives up the whole document; nothing is retried. S is held by reference and must outlive
// the reader.
class reader_t {
 public:
  explicit reader_t(const std::string& s) : S(s) {}
  bool document(value_t& out) {
    if (!value(out, 0)) return false;
    space();
    // Anything but white space after the one top-level value makes the document invalid.
    return P == S.size();
  }

 private:
  void space() {
    while (P < S.size() && (S[P] == ' ' || S[P] == '\n' || S[P] == '\r' || S[P] == '\t')) ++P;
  }
  bool take(char c) {
    space();
    if (P < S.size() && S[P] == c) {
      ++P;
      return true;
    }
    return false;
  }
  // Moves P only on a match, so that value can try one word after another at the same place.
  // Unlike take, it skips no space first.
  bool word(const char* w) {
    const std::string t(w);
    if (S.compare(P, t.size(), t) != 0) return false;
    P += t.size();
    return true;
  }
  // Appends code point c as one to four bytes: 0xE9 becomes C3 A9, the upper bits in the lead byte
  // and six bits in each byte that follows.
  static void utf8(std::string& out, unsigned c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  bool hex4(unsigned& c) {
    if (P + 4 > S.size()) return false;
    c = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = S[P++];
      c <<= 4;
      if (h >= '0' && h <= '9')
        c |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        c |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        c |= static_cast<unsigned>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (P < S.size()) {
      const char c = S[P++];
      if (c == '"') return true;
      // Control characters must come escaped; a raw line break inside a string fails the document.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (P >= S.size()) return false;
      const char e = S[P++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned c1 = 0;
          if (!hex4(c1)) return false;
          if (c1 >= 0xDC80 && c1 <= 0xDCFF) {
            out += static_cast<char>(c1 - 0xDC00);  // a byte that is not UTF-8
          } else if (c1 >= 0xD800 && c1 < 0xDC00) {
            unsigned c2 = 0;
            if (!word("\\u") || !hex4(c2) || c2 < 0xDC00 || c2 > 0xDFFF) return false;
            utf8(out, 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00));
          } else {
            utf8(out, c1);
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool value(value_t& out, int depth) {
    // Bounds the recursion, so that a deeply nested document is refused instead of exhausting the
    // stack.
    if (depth > 16) return false;
    space();
    if (P >= S.size()) return false;
    const char c = S[P];
    if (c == '"') {
      std::string s;
      if (!string(s)) return false;
      out.v = std::move(s);
      return true;
    }
    if (c == '{') {
      ++P;
      auto o = std::make_shared<object_t>();
      if (!take('}')) {
        do {
          std::string key;
          value_t v;
          // After a comma another key must follow, so a trailing comma is refused. A key that
          // comes twice keeps its last value.
          if (!string(key) || !take(':') || !value(v, depth + 1)) return false;
          (*o)[key] = std::move(v);
        } while (take(','));
        if (!take('}')) return false;
      }
      out.v = std::move(o);
      return true;
    }
    if (c == '[') {
      ++P;
      auto a = std::make_shared<array_t>();
      if (!take(']')) {
        do {
          value_t v;
          if (!value(v, depth + 1)) return false;
          a->push_back(std::move(v));
        } while (take(','));
        if (!take(']')) return false;
      }
      out.v = std::move(a);
      return true;
    }
    if (word("null")) return out.v = nullptr, true;
    if (word("true")) return out.v = true, true;
    if (word("false")) return out.v = false, true;
    std::size_t end = P;
    if (end < S.size() && S[end] == '-') ++end;
    while (end < S.size() && S[end] >= '0' && S[end] <= '9') ++end;
    // The largest 64-bit signed number has 19 digits. A longer run is refused here; a 19-digit one
    // out of range, or a lone "-", makes stoll throw. In "1.5" the reading stops at the point,
    // which the caller then refuses.
    if (end == P || end - P > 19) return false;
    try {
      out.v = static_cast<std::int64_t>(std::stoll(S.substr(P, end - P)));
    } catch (...) {
      return false;
    }
    P = end;
    return true;
  }

  const std::string& S;
  std::size_t P = 0;
};

const value_t* member(const object_t& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}
// Null both for a missing key and for a value of another type, so "crop":null reads the same as no
// crop at all. whole does likewise for numbers.
const std::string* text(const object_t& o, const char* key) {
  const value_t* v = member(o, key);
  return v ? std::get_if<std::string>(&v->v) : nullptr;
}
const std::int64_t* whole(const object_t& o, const char* key) {
  const value_t* v = member(o, key);
  return v ? std::get_if<std::int64_t>(&v->v) : nullptr;
}

// "2027-01-04T21:53:00.123456789Z" back to seconds and nanoseconds.
bool parseUtc(const std::string& s, std::int64_t& seconds, std::uint32_t& nanoseconds) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  char frac[16] = {};
  // Seven conversions are the six date and time fields and the fraction. The fraction matches at
  // least one digit or fails, so stoul below has something to read.
  if (s.size() != 30 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%9[0-9]Z", &y, &mo, &d, &h,
                                    &mi, &se, frac) != 7)
    return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  seconds = static_cast<std::int64_t>(timegm(&tm));
  nanoseconds = static_cast<std::uint32_t>(std::stoul(frac));
  return true;
}

}  // namespace

#ifndef VANTORIL_VERSION
// Used when the build does not define the version.
#define VANTORIL_VERSION "unknown"
#endif

const char* versionText() {
  return VANTORIL_VERSION;
}

// The inverse of parseUtc, which insists on 30 characters: the fields are padded with zeros, and
// the remainder keeps the fraction to nine digits.
std::string utcText(std::int64_t seconds, std::uint32_t nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                nanoseconds % 1000000000u);
  return buf;
}

std::string utcNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return utcText(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

// Keeps the working folder and the manifest's folder, looked up once, for all the entries added.
struct manifestPictures_t::paths_t {
  explicit paths_t(const std::string& manifestPath) : of(manifestPath) {}
  fromManifest_t of;
};

manifestPictures_t::manifestPictures_t(const std::string& manifestPath)
    : Paths(std::make_unique<paths_t>(manifestPath)) {}
// Defined here, where paths_t is complete, as unique_ptr needs to delete it.
manifestPictures_t::~manifestPictures_t() = default;

void manifestPictures_t::add(const manifestEntry_t& e) {
  std::string& s = Text;
  // The separator goes before each entry, so the text can end after any of them without a stray
  // comma.
  s += Text.empty() ? "\n" : ",\n";
  s += "{\"file\":" + jsonString(e.file) + ",\"path\":" + jsonString(Paths->of(e.file));
  if (e.facts) {
    s += ",\"size\":" + number(e.facts->size) + ",\"modified\":" +
         jsonString(utcText(e.facts->modifiedSeconds, e.facts->modifiedNanoseconds)) +
         ",\"sha256\":" + jsonString(e.facts->sha256);
  } else {
    // readManifest leaves such an entry without facts, and verifyManifest counts it as unhashed.
    s += ",\"size\":null,\"modified\":null,\"sha256\":null";
  }
  s += ",\"status\":" + (e.status.empty() ? std::string("null") : jsonString(e.status)) + "}";
}

std::string manifestText(const manifestRun_t& run, const manifestPictures_t& pictures) {
  std::string s;
  s += "{\"manifest\":" + jsonString(kindWord) + ",\"layout\":" + std::to_string(layout);
  s += ",\n\"version\":" + jsonString(run.version);
  s += ",\n\"command_line\":[";
  for (std::size_t k = 0; k < run.commandLine.size(); ++k)
    s += (k ? "," : "") + jsonString(run.commandLine[k]);
  s += "],\n\"options\":{\"measures\":[";
  for (std::size_t k = 0; k < run.measures.size(); ++k)
    s += (k ? "," : "") + jsonString(run.measures[k]);
  s += "],\"crop\":" + (run.crop.empty() ? std::string("null") : jsonString(run.crop));
  s += ",\"memory\":" + (run.memory ? number(*run.memory) : std::string("null"));
  s += ",\"threads\":" + std::to_string(run.threads);
  s += ",\"shard\":" + (run.shard.empty() ? std::string("null") : jsonString(run.shard)) + "}";
  s += ",\n\"started\":" + jsonString(run.started) + ",\"ended\":" + jsonString(run.ended);
  s += ",\n\"pictures\":[";
  s += pictures.text();
  s += "\n]}\n";
  return s;
}

// manifestPath only sets what the pictures' paths are relative to; nothing is written there.
std::string manifestText(const std::string& manifestPath, const manifestRun_t& run,
                         const std::vector<manifestEntry_t>& entries) {
  manifestPictures_t pictures(manifestPath);
  for (const manifestEntry_t& e : entries) pictures.add(e);
  return manifestText(run, pictures);
}

problem_t writeManifest(const std::string& path, const manifestRun_t& run,
                        const manifestPictures_t& pictures) {
  // Made before the output is opened. Failure to open or to commit comes back as the problem; an
  // empty one means the manifest was written.
  const std::string text = manifestText(run, pictures);
  platform::replaceFile_t out(path);
  if (!out.ok()) return out.problem();
  out.out() << text;
  if (!out.commit()) return out.problem();
  return {};
}

problem_t writeManifest(const std::string& path, const manifestRun_t& run,
                        const std::vector<manifestEntry_t>& entries) {
  platform::replaceFile_t out(path);
  if (!out.ok()) return out.problem();
  out.out() << manifestText(path, run, entries);
  if (!out.commit()) return out.problem();
  return {};
}

// All or nothing: one malformed entry refuses the whole manifest, with the reason in why. The
// version, times, command line, measures and crop are optional and keep their defaults when
// missing; memory, threads and shard are not read back.
std::optional<manifestRead_t> readManifest(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot be read";
    return std::nullopt;
  }
  std::ostringstream all;
  all << in.rdbuf();
  const std::string s = all.str();
  value_t doc;
  // o, and the pointers taken from it below, point into doc, which has to live until the function
  // ends.
  const auto* o =
      (reader_t(s).document(doc)) ? std::get_if<std::shared_ptr<object_t>>(&doc.v) : nullptr;
  const std::string* kind = o ? text(**o, "manifest") : nullptr;
  const std::int64_t* lay = o ? whole(**o, "layout") : nullptr;
  const value_t* pics = o ? member(**o, "pictures") : nullptr;
  const auto* list = pics ? std::get_if<std::shared_ptr<array_t>>(&pics->v) : nullptr;
  if (!kind || *kind != kindWord || !lay || *lay != layout || !list) {
    why = "is not a manifest this program wrote";
    return std::nullopt;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::absolute(fs::path(path), ec).parent_path();
  manifestRead_t r;
  const auto texts = [](const object_t& from, const char* key, std::vector<std::string>& to) {
    const value_t* v = member(from, key);
    const auto* a = v ? std::get_if<std::shared_ptr<array_t>>(&v->v) : nullptr;
    if (a)
      for (const value_t& e : **a)
        if (const auto* t = std::get_if<std::string>(&e.v)) to.push_back(*t);
  };
  if (const std::string* t = text(**o, "version")) r.run.version = *t;
  if (const std::string* t = text(**o, "started")) r.run.started = *t;
  if (const std::string* t = text(**o, "ended")) r.run.ended = *t;
  texts(**o, "command_line", r.run.commandLine);
  if (const value_t* opts = member(**o, "options"))
    if (const auto* oo = std::get_if<std::shared_ptr<object_t>>(&opts->v)) {
      texts(**oo, "measures", r.run.measures);
      if (const std::string* t = text(**oo, "crop")) r.run.crop = *t;
    }
  for (const value_t& v : **list) {
    const auto* e = std::get_if<std::shared_ptr<object_t>>(&v.v);
    const std::string* file = e ? text(**e, "file") : nullptr;
    const std::string* p = e ? text(**e, "path") : nullptr;
    const std::string* status = e ? text(**e, "status") : nullptr;
    if (!file || !p) {
      why = "is not a manifest this program wrote";
      return std::nullopt;
    }
    manifestEntry_t m;
    m.file = *file;
    if (status) m.status = *status;
    const std::int64_t* size = whole(**e, "size");
    const std::string* sha = text(**e, "sha256");
    const std::string* modified = text(**e, "modified");
    // Facts need all three values; with one missing or null the entry is kept without any. When
    // all are there, a negative size, a hash of the wrong length or an unreadable time refuses the
    // manifest.
    if (size && sha && modified) {
      fileFacts_t f;
      f.size = static_cast<std::uint64_t>(*size);
      f.sha256 = *sha;
      if (*size < 0 || sha->size() != 64 ||
          !parseUtc(*modified, f.modifiedSeconds, f.modifiedNanoseconds)) {
        why = "is not a manifest this program wrote";
        return std::nullopt;
      }
      m.facts = f;
    }
    r.entries.push_back(std::move(m));
    // paths runs parallel to entries, and verifyManifest uses one index for both. "../pics/a.png"
    // in a manifest in /w/out becomes "/w/out/../pics/a.png".
    r.paths.push_back(fs::path(*p).is_absolute() ? *p : (base / *p).string());
  }
  return r;
}

// Returns 0 when the checked pictures are as listed, 1 when some differ or are missing, and 2 when
// the check could not be made. Findings go to out, the summary and errors to err.
int verifyManifest(const std::string& path, std::ostream& out, std::ostream& err) {
  std::string why;
  const std::optional<manifestRead_t> m = readManifest(path, why);
  if (!m) {
    err << "vantoril-balance: " << shellQuoted(path) << ": the file " << why << "\n";
    return 2;
  }
  // Asked once up front; otherwise each picture would be reported as unreadable for want of the
  // library.
  if (!canHash()) {
    err << "vantoril-balance: libcrypto.so.3, which hashes the pictures, cannot be loaded\n";
    return 2;
  }
  std::size_t checked = 0, differ = 0, missing = 0, unhashed = 0;
  for (std::size_t k = 0; k < m->entries.size(); ++k) {
    const manifestEntry_t& e = m->entries[k];
    if (!e.facts) {
      ++unhashed;
      continue;
    }
    ++checked;
    problem_t p;
    const std::optional<fileFacts_t> now = hashFile(m->paths[k], p);
    if (!now) {
      // Only a file that does not exist is missing. One that is there but cannot be read, or
      // changes during hashing, counts among those that differ.
      const bool gone = p.fault == fault_t::cannotOpen_e && p.err == ENOENT;
      ++(gone ? missing : differ);
      out << shellQuoted(e.file) << ": " << (gone ? "missing" : "cannot be read: " + p.text)
          << "\n";
      continue;
    }
    // The modification time is not compared, so a copy with the same bytes passes.
    if (now->sha256 != e.facts->sha256 || now->size != e.facts->size) {
      ++differ;
      out << shellQuoted(e.file) << ": differs (" << now->size << " bytes, SHA-256 " << now->sha256
          << "; listed: " << e.facts->size << " bytes, " << e.facts->sha256 << ")\n";
    }
  }
  // checked includes the differing and the missing: 10 checked with 2 differing and 1 missing
  // leaves 7 as listed. Entries without a hash are outside it and do not affect the result.
  err << "vantoril-balance: " << checked << (checked == 1 ? " picture" : " pictures")
      << " checked: " << (checked - differ - missing) << " as listed, " << differ << " differ, "
      << missing << " missing";
  if (unhashed) err << " (" << unhashed << " listed without a hash not checked)";
  err << "\n";
  return differ || missing ? 1 : 0;
}

}  // namespace balancetool
