// A trace of what the program decides on the way, for the benchmark and for
// whoever wants to know why a run went as it did. Off unless the
// environment variable VARNEL_XTEINK_SYNC_TRACE is "1"; then each line goes
// to standard error as "trace: " and the text.
#pragma once

#include <string_view>

namespace trace {

// Whether tracing is on (the environment is read once).
bool enabled();

// Writes "trace: " + `text` and a line feed to standard error, when on.
void line(std::string_view text);

}  // namespace trace
