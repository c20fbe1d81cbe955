#include "fault/fault.h"

#include <iterator>

namespace {

constexpr const char* codes[] = {
#define FAULT_KIND(name, code) code,
#include "fault/kinds.def"
#undef FAULT_KIND
};

}  // namespace

const char* faultCode(fault_t f) {
  const auto i = static_cast<std::size_t>(f);
  return i < std::size(codes) ? codes[i] : "unknown";
}
