/*
 * Turns one record into a CSV line, a JSON line or a list of keyed values, and its field measures
 * into text lines. fieldFigures decides from asked alone which measure columns there are, and
 * csvHeader, csvLine and recordFields go through it, so names and figures stay in step. jsonLine
 * writes what recordFields lists, while csvLine builds its own columns, whose order must match
 * csvHeader. message and reason give both formats the same words for a failure.
 */
#include "engine/records.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "engine/names.h"
#include "engine/resultout.h"

namespace balancetool {

namespace {

const char* statusName(balanceStatus_t s) {
  switch (s) {
    case balanceStatus_t::measured_e:
      return "measured";
    case balanceStatus_t::undefined_e:
      return "undefined";
    case balanceStatus_t::unusable_e:
      break;
  }
  return "error";
}

// An unusable picture's own problem comes first, since no result picture is tried for it. A failed
// write leaves the status as it is, so a measured record can carry a message.
std::string message(const record_t& r) {
  if (r.m.status == balanceStatus_t::unusable_e) return r.m.problem;
  if (r.writeError.fault == fault_t::notSynced_e)
    return "the result picture was " + r.writeError.text;
  if (r.writeError) return "the result picture was not written: " + r.writeError.text;
  return {};
}

// The stable code of a record's failure; empty when it has none.
std::string reason(const record_t& r) {
  if (r.m.status == balanceStatus_t::unusable_e) return faultCode(r.m.fault);
  // notSynced_e ends here too: the code is the same as for a picture not written, and message()
  // tells them apart.
  if (r.writeError) return faultCode(fault_t::writeFailed_e);
  return {};
}

// 17 significant digits let a reader get the same double back: 0.1 is written as
// 0.10000000000000001.
std::string figure(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

std::vector<std::pair<const char*, std::optional<double>>> fieldFigures(const fieldMeasures_t& f) {
  std::vector<std::pair<const char*, std::optional<double>>> v;
  if (f.asked.dcm) {
    v.emplace_back("dcm", f.dcm);
    v.emplace_back("dcm_x", f.dcmX);
    v.emplace_back("dcm_y", f.dcmY);
  }
  if (f.asked.axes) v.emplace_back("axes_balance", f.axesBalance);
  if (f.asked.symmetry) v.emplace_back("mirror_symmetry", f.mirrorSymmetry);
  if (f.asked.homogeneity) v.emplace_back("homogeneity", f.homogeneity);
  return v;
}

namespace {

std::string fieldCsv(const fieldMeasures_t& f) {
  std::string s;
  // A measure without a value still adds its comma, so later columns do not shift.
  for (const auto& [name, v] : fieldFigures(f)) s += "," + (v ? figure(*v) : std::string());
  return s;
}

std::string pictureCsv(const record_t& r) {
  if (!r.picture) return ",,,";
  return "," + std::to_string(r.picture->width) + "," + std::to_string(r.picture->height) + "," +
         r.picture->format;
}

}  // namespace

// The match is exact, case included: PGM gives PNM, WebP stays, webp gives an empty word.
std::string formatWord(const std::string& formatName) {
  // The names decoders give that are not words of the list already.
  static const std::pair<const char*, const char*> renamed[] = {
      {"HEIC", "HEIF"}, {"JPEG XL", "JPEGXL"}, {"JPEG 2000", "JPEG2000"},
      {"PBM", "PNM"},   {"PGM", "PNM"},        {"PPM", "PNM"},
      {"PAM", "PNM"}};
  static const char* const words[] = {"BMP", "PNG", "JPEG", "TIFF", "WebP", "GIF", "HEIF", "AVIF"};
  for (const auto& [name, word] : renamed)
    if (formatName == name) return word;
  for (const char* word : words)
    if (formatName == word) return word;
  return {};
}

std::string fieldText(const fieldMeasures_t& f) {
  std::string s;
  const auto shown = [](const std::optional<double>& v) {
    if (!v) return std::string("not defined");
    char buf[40];
    // Six significant digits for reading, where the records' figures carry 17.
    std::snprintf(buf, sizeof buf, "%g", *v);
    return std::string(buf);
  };
  if (f.asked.dcm)
    s += "dcm = " + shown(f.dcm) + ", dcm_x = " + shown(f.dcmX) + ", dcm_y = " + shown(f.dcmY) +
         "\n";
  if (f.asked.axes) s += "axes_balance = " + shown(f.axesBalance) + "\n";
  if (f.asked.symmetry) s += "mirror_symmetry = " + shown(f.mirrorSymmetry) + "\n";
  if (f.asked.homogeneity) s += "homogeneity = " + shown(f.homogeneity) + "\n";
  return s;
}

std::string csvHeader(measureSet_t measures, csvLayout_t layout) {
  // Left without figures: only asked matters, as the names alone are taken.
  fieldMeasures_t names;
  names.asked = measures;
  std::string extra;
  for (const auto& [name, v] : fieldFigures(names)) extra += std::string(",") + name;
  return "file,status,x_balance,y_balance,rect_balance,average_brightness,centre_row,"
         "centre_column,message,reason" +
         extra + (layout == csvLayout_t::sized_e ? ",width,height,format" : "");
}

const char* statusWord(const record_t& r) {
  return statusName(r.m.status);
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    // A quote inside is doubled: a"b becomes "a""b".
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string csvLine(const record_t& r, csvLayout_t layout) {
  std::string line = csvField(r.file) + "," + statusName(r.m.status) + ",";
  if (r.m.status == balanceStatus_t::measured_e) {
    line += figure(r.m.xBalance) + "," + figure(r.m.yBalance) + "," + figure(r.m.rectBalance) +
            "," + figure(r.m.averageBr) + "," + std::to_string(r.m.Ic) + "," +
            std::to_string(r.m.Jc) + ",";
  } else {
    // Three commas pass the empty balances, then three close the brightness and leave row and
    // column empty, so message lands in the same column as in a measured line.
    line += ",,," + (brightnessDefined(r.m) ? figure(r.m.averageBr) : std::string()) + ",,,";
  }
  line += csvField(message(r)) + "," + reason(r) + fieldCsv(r.field);
  return layout == csvLayout_t::sized_e ? line + pictureCsv(r) : line;
}

std::vector<field_t> recordFields(const record_t& r) {
  const bool measured = r.m.status == balanceStatus_t::measured_e;
  using value_t = decltype(field_t::value);
  // Without a measured status the value is null, whatever number the record holds.
  const auto num = [&](double v) { return measured ? value_t(v) : value_t(nullptr); };
  const auto whole = [&](std::int64_t v) { return measured ? value_t(v) : value_t(nullptr); };
  const auto text = [](std::string t) {
    return t.empty() ? value_t(nullptr) : value_t(std::move(t));
  };
  std::vector<field_t> fields = {
      {"file", r.file},
      {"status", std::string(statusName(r.m.status))},
      {"x_balance", num(r.m.xBalance)},
      {"y_balance", num(r.m.yBalance)},
      {"rect_balance", num(r.m.rectBalance)},
      {"average_brightness", brightnessDefined(r.m) ? value_t(r.m.averageBr) : value_t(nullptr)},
      {"centre_row", whole(r.m.Ic)},
      {"centre_column", whole(r.m.Jc)},
      {"message", text(message(r))},
      {"reason", text(reason(r))}};
  for (const auto& [name, v] : fieldFigures(r.field)) {
    fields.emplace_back();
    fields.back().key = name;
    // Otherwise the value stays null, the variant's first alternative.
    if (v) fields.back().value = *v;
  }
  const auto side = [&](std::uint32_t v) {
    return r.picture ? value_t(std::int64_t{v}) : value_t(nullptr);
  };
  // The argument is worked out before side() looks at r.picture, so it needs its own test against
  // an empty optional.
  fields.push_back({"width", side(r.picture ? r.picture->width : 0)});
  fields.push_back({"height", side(r.picture ? r.picture->height : 0)});
  fields.push_back({"format", r.picture ? text(r.picture->format) : value_t(nullptr)});
  return fields;
}

std::string jsonLine(const record_t& r) {
  std::string line = "{";
  for (const field_t& f : recordFields(r)) {
    // A line holding just the opening brace is at its first field, which takes no comma.
    if (line.size() > 1) line += ",";
    line += '"';
    // Keys go in unescaped; recordFields takes them from literals.
    line += f.key;
    line += "\":";
    if (const auto* t = std::get_if<std::string>(&f.value))
      line += jsonString(*t);
    else if (const auto* d = std::get_if<double>(&f.value))
      line += figure(*d);
    else if (const auto* w = std::get_if<std::int64_t>(&f.value))
      line += std::to_string(*w);
    else
      line += "null";
  }
  return line + "}";
}

}  // namespace balancetool
