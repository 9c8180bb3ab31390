#include "count_arg.hpp"

#include <charconv>
#include <system_error>

namespace sim {

std::expected<int, std::string> parseCount(const std::string& flag, const std::string& value,
                                           int max) {
  int n = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > max)
    return std::unexpected("bad value for " + flag + ": " + value);
  return n;
}

}  // namespace sim
