#include "response_head.hpp"

#include <cstddef>
#include <optional>

#include "text.hpp"

namespace http {

namespace {

// Whether `text` is `lower` (ASCII, lower case) in any ASCII letter case.
// Header names and tokens are ASCII: no other letter stands for one of
// theirs, as the Kelvin sign would for k under Unicode case folding.
bool equalsAsciiFold(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower[i]) return false;
  }
  return true;
}

// `value` without the spaces and tabs around it, nor the line's end.
std::string_view trimHeaderSpace(std::string_view value) {
  constexpr std::string_view kAround = " \t\r\n";
  const std::size_t first = value.find_first_not_of(kAround);
  if (first == value.npos) return {};
  return value.substr(first, value.find_last_not_of(kAround) - first + 1);
}

// The value of the header line `line` when its name is `name` (lower case,
// with the colon), in any letter case.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || !equalsAsciiFold(line.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  return line.substr(name.size());
}

// Whether the comma-separated header value `value` holds `token` (lower
// case), in any letter case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (equalsAsciiFold(trimHeaderSpace(value.substr(0, comma)), token)) return true;
    if (comma == value.npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

ResponseHead::Line ResponseHead::take(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    *this = ResponseHead{};
    http10_ = line.starts_with("HTTP/1.0 ");
    return Line::Start;
  }
  if (line == "\r\n" || line == "\n") return Line::End;
  if (const auto location = headerValue(line, "location:")) {
    // libcurl follows the first Location that holds anything but ASCII
    // white space, whatever the 3xx status; it skips the others.
    hasLocation_ = hasLocation_ || location->find_first_not_of(" \t\n\v\f\r") != line.npos;
  } else if (const auto encoding = headerValue(line, "content-encoding:")) {
    encoded_ = !text::trim(*encoding).empty();
  } else if (const auto connection = headerValue(line, "connection:")) {
    // Each line adds its tokens: a later line does not take back an
    // earlier "close".
    saysClose_ = saysClose_ || hasToken(*connection, "close");
    saysKeep_ = saysKeep_ || hasToken(*connection, "keep-alive");
  } else if (headerValue(line, "content-length:") || headerValue(line, "transfer-encoding:")) {
    sized_ = true;
  }
  return Line::Field;
}

bool ResponseHead::interim(long status) const {
  return status / 100 == 1 || (status / 100 == 3 && hasLocation_);
}

bool ResponseHead::closesConnection(long status) const {
  const bool bodyEndsWithConnection = !sized_ && status != 204 && status != 304;
  return saysClose_ || (http10_ && !saysKeep_) || bodyEndsWithConnection;
}

}  // namespace http
