#include "trace.hpp"

#include <string>

#include "platform.hpp"

namespace trace {

bool enabled() {
  static const bool on = platform::systemEnv().get("VARNEL_XTEINK_SYNC_TRACE") == "1";
  return on;
}

void line(std::string_view text) {
  if (!enabled()) return;
  platform::writeErr("trace: " + std::string(text) + "\n");
}

}  // namespace trace
