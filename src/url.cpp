#include "url.hpp"

namespace url {

std::string scheme(std::string_view url) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url[0])) return {};
  while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i == url.size() || url[i] != ':') return {};
  std::string lower(url.substr(0, i));
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return lower;
}

std::string redact(std::string_view url) {
  // Where the user information would begin: after "scheme://" when the text
  // starts with a scheme, else at the start (a URL written without one).
  const auto sep = url.find("://");
  const std::size_t start = sep != url.npos && scheme(url).size() == sep ? sep + 3 : 0;
  // It ends at the last "@", wherever that is: a password may hold "/", "?",
  // "#" or "@" unescaped.
  const auto at = url.rfind('@');
  if (at == url.npos || at < start) return std::string(url);
  const std::string_view info = url.substr(start, at - start);
  const auto colon = info.find(':');
  // Before its ":" a user name holds none of the characters that end or
  // bracket a host, so a "/", "?", "#" or "[" there means that this "@"
  // belongs to a path, a query or a fragment, and there is no password.
  if (colon == info.npos || info.substr(0, colon).find_first_of("/?#[") != info.npos) {
    return std::string(url);
  }
  return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(at));
}

}  // namespace url
