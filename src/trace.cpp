/*
 * Settles the trace switch at the first enabled() call, and line() obeys it from then on.
 */
#include "trace.hpp"

#include <string>

namespace trace {

bool wanted(const platform::Env& env) { return env.get(kVariable) == "1"; }

bool enabled() {
  static const bool on = wanted(platform::systemEnv());
  return on;
}

void line(std::string_view text) {
  if (!enabled()) return;
  // Joined first, so each line is one writeErr call.
  std::string out = "trace: ";
  out += text;
  out += '\n';
  platform::writeErr(out);
}

}  // namespace trace
