// Trace lines on standard error, for measuring the program from outside (the
// benchmark): written only when the environment variable
// VARNEL_XTEINK_SYNC_TRACE is "1", each as "trace: " and a text of the
// caller's. What a run prints on standard output is the same either way.
#pragma once

#include <string_view>

#include "platform.hpp"

namespace trace {

inline constexpr const char* kVariable = "VARNEL_XTEINK_SYNC_TRACE";

// Whether `env` asks for trace lines.
bool wanted(const platform::Env& env);

// Whether this process writes trace lines: wanted() of its environment,
// looked at once.
bool enabled();

// Writes "trace: ", `text` (one line, no line feed) and a line feed to
// standard error when enabled(); nothing otherwise.
void line(std::string_view text);

}  // namespace trace
