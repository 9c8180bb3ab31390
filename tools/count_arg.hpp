// Reading a tool's numeric options: shared by the simulators and raw-sync,
// which is also built for Windows and so cannot take the simulators' server
// code with it.

#pragma once

#include <expected>
#include <string>

namespace sim {

// The whole of `value` read as a decimal integer from 0 to `max`; otherwise
// the complaint "bad value for FLAG: VALUE", for the caller's usage message.
std::expected<int, std::string> parseCount(const std::string& flag, const std::string& value,
                                           int max);

}  // namespace sim
