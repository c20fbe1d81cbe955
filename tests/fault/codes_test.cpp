// The stable codes are what scripts read from --csv, --json, the report and the Python
// module: each kind keeps its code, byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fault/fault.h"

TEST(FaultCodes, EveryKindKeepsItsCode) {
  const struct {
    fault_t kind;
    const char* code;
  } rows[] = {
      {fault_t::none_e, "none"},
      {fault_t::cannotOpen_e, "cannot_open"},
      {fault_t::notRegular_e, "not_regular"},
      {fault_t::readFailed_e, "read_failed"},
      {fault_t::notPicture_e, "not_picture"},
      {fault_t::otherFormat_e, "other_format"},
      {fault_t::unsupported_e, "unsupported"},
      {fault_t::compression_e, "compression"},
      {fault_t::damaged_e, "damaged"},
      {fault_t::badSize_e, "bad_size"},
      {fault_t::tooLarge_e, "too_large"},
      {fault_t::truncated_e, "truncated"},
      {fault_t::noMemory_e, "no_memory"},
      {fault_t::cancelled_e, "cancelled"},
      {fault_t::notWritable_e, "not_writable"},
      {fault_t::writeFailed_e, "write_failed"},
      {fault_t::internal_e, "internal"},
      {fault_t::notSynced_e, "not_synced"},
  };
  // A kind added to the table needs its row here: its code is a promise to every script.
  ASSERT_EQ(std::size(rows), faultKinds);
  std::set<std::string> seen;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(faultCode(r.kind), r.code);
    EXPECT_TRUE(seen.insert(r.code).second) << "two kinds share a code";
  }
  EXPECT_STREQ(faultCode(static_cast<fault_t>(faultKinds)), "unknown");
}
