// Finding a file's format by its first bytes: signatures that hold zero bytes count whole.
#include <gtest/gtest.h>

#include <string>

#include "decode/decode.h"

namespace {

struct sniffCase_t {
  const char* name;
  std::string bytes;
  decode::fault_t fault;
  const char* words;  // part of the refusal
};

class sniffTest : public ::testing::TestWithParam<sniffCase_t> {};

TEST_P(sniffTest, NamesWhatTheFileIs) {
  const sniffCase_t& c = GetParam();
  decode::problem_t why;
  const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
  const auto dec = decode::openMemory(data, c.bytes.size(), why, decode::limits_t{});
  EXPECT_EQ(dec, nullptr);
  EXPECT_EQ(why.fault, c.fault) << why.text;
  EXPECT_NE(why.text.find(c.words), std::string::npos) << why.text;
}

using std::string_literals::operator""s;
const sniffCase_t sniffCases[] = {
    {"text", "xxxxxxxxxxxxxxxxxxxx", decode::fault_t::notPicture_e, "not a picture"},
    {"zeros", std::string(20, '\0'), decode::fault_t::notPicture_e, "not a picture"},
    {"jpeg2000SignatureOnly", "\x00\x00\x00\x0CjP  \r\n\x87\n"s, decode::fault_t::truncated_e,
     "incomplete JPEG 2000"},
    {"jpegXr", "II\xBC\x01\x08\x00\x00\x00"s, decode::fault_t::otherFormat_e, "JPEG XR"},
    {"icon", "\x00\x00\x01\x00\x01\x00\x10\x10"s, decode::fault_t::otherFormat_e, "icon"},
    {"mmNotTiff", "MM__xxxxxxxx", decode::fault_t::notPicture_e, "not a picture"},
    {"empty", "", decode::fault_t::notPicture_e, "empty"},
    {"oneByte", "x", decode::fault_t::notPicture_e, "too short to be a picture: 1 byte"},
    {"fiveBytes", "GIF89", decode::fault_t::notPicture_e, "too short to be a picture: 5 bytes"},
    // Text that starts as a raw family's signature does, without the header behind it.
    {"textStartingIIRS", "IIRS is the first word of this line\n", decode::fault_t::notPicture_e,
     "not a picture"},
    {"textStartingIIRO", "IIRO is the first word of this line\n", decode::fault_t::notPicture_e,
     "not a picture"},
    {"textStartingMMOR", "MMORE words on a line\n", decode::fault_t::notPicture_e, "not a picture"},
    {"iiuAndText", "IIU\x00 and then words on a line\n"s, decode::fault_t::notPicture_e,
     "not a picture"},
    {"ftypCrxBoxBeyondTheEnd",
     "\x7F\x00\x00\x00"
     "ftypcrx \x00\x00\x00\x01"s,
     decode::fault_t::notPicture_e, "not a picture"},
    {"fujifilmText", "FUJIFILMCCD-RAW-ish words\n", decode::fault_t::notPicture_e, "not a picture"},
};
INSTANTIATE_TEST_SUITE_P(Sniff, sniffTest, ::testing::ValuesIn(sniffCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
