// Linked into the helper, and into tests of the decoders themselves: the format libraries that
// may end the process are decoded here, in this process.
#include "decode/formats.h"

namespace decode {

namespace {

const inProcess_t openers = {openHeif, openJxl, openJp2};
const bool registered = (setInProcess(&openers), true);

}  // namespace

}  // namespace decode
