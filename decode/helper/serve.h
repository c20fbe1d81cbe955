// The decoding helper's work: pictures one at a time from its client over descriptor 3 (see
// decode/remote.h), decoded in this process by the format libraries.
#pragma once

#include "decode/source.h"

namespace decode::helper {

// Called before each picture is opened and before its rows are decoded (a build of the helper
// for tests acts on marked files there). May be null.
using hook_t = void (*)(source_t& file, bool rows);

// Serves the client until it hangs up; returns the process's exit status.
int serve(hook_t hook);

}  // namespace decode::helper
