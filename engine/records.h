// One picture's record as the tool gives it: its fields, a --csv line, a --json line, and
// the measures' lines under the text report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "balance/balance.h"
#include "balance/fieldmeasures.h"
#include "balance/measurepicture.h"
#include "engine/digest.h"

namespace balancetool {

// What was measured, once its header was read: its size (after orientation, or the crop's)
// and its format's word (formatWord).
struct pictureInfo_t {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;
};

// One picture's outcome, as the formats print it.
struct record_t {
  std::string file;
  balance_t m;
  std::optional<pictureInfo_t> picture;  // none where the header was not read
  std::optional<fileFacts_t> facts;      // a manifest's: none where the file was not hashed
  fieldMeasures_t field;                 // --measures: those asked for
  // -o: why the result picture could not be written (notSynced_e: written, its folder unsynced)
  problem_t writeError;
  // No record: found in a folder searched and not a picture, or left once the report is lost.
  bool skipped = false;
  // Skipped as a file found in a folder searched that is not a picture: named on stderr.
  bool notPicture = false;
  // Words after the problem on stderr: what the command line or the list may have got wrong.
  std::string hint;
  // --report: the thumbnail's size, or why none was made
  std::uint32_t thumbWidth = 0, thumbHeight = 0;
  std::string thumbProblem;     // made from a picture that could not be read: a line in the page
  std::string thumbWriteError;  // made, but not written: the report cannot be written whole
};

// The one word of a format in the records: BMP, PNG, JPEG, TIFF, WebP, GIF, HEIF, AVIF,
// JPEG2000, JPEGXL or PNM, for a decoder's header_t::formatName; empty for any other.
std::string formatWord(const std::string& formatName);

// The columns of a --csv record. Records of an earlier run resumed keep that run's layout.
enum class csvLayout_t : std::uint8_t {
  sized_e,    // width, height and format after every other column
  unsized_e,  // as written before records held them
};

// With the columns of the measures asked for after our own.
std::string csvHeader(measureSet_t measures = {}, csvLayout_t layout = csvLayout_t::sized_e);
std::string csvLine(const record_t& r, csvLayout_t layout = csvLayout_t::sized_e);
// The status word of a record: measured, undefined or error.
const char* statusWord(const record_t& r);
// A CSV field: quoted where it holds a comma, a quote or a line end.
std::string csvField(const std::string& s);
std::string jsonLine(const record_t& r);

// One key of a --json record and its value: null, text (bytes as given), a figure or a whole
// number. jsonLine writes these; other front ends take the same keys and values from here.
struct field_t {
  const char* key;
  std::variant<std::nullptr_t, std::string, double, std::int64_t> value;
};
std::vector<field_t> recordFields(const record_t& r);

// The measures' names in --csv and --json, in their order, with their figures; empty where
// not defined.
std::vector<std::pair<const char*, std::optional<double>>> fieldFigures(const fieldMeasures_t& f);

// The measures asked for under the text report, one a line.
std::string fieldText(const fieldMeasures_t& f);

}  // namespace balancetool
