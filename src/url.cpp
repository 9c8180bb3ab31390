#include "url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace url {

namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return text;
}

// A part of a parsed URL; nothing when it has none.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* got = nullptr;
  if (curl_url_get(u, which, &got, flags) != CURLUE_OK || got == nullptr) return std::nullopt;
  std::string value(got);
  curl_free(got);
  return value;
}

}  // namespace

std::string scheme(std::string_view url) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url[0])) return {};
  while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i == url.size() || url[i] != ':') return {};
  return lowerCase(std::string(url.substr(0, i)));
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

std::optional<Origin> origin(std::string_view url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> scheme = part(u.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = part(u.get(), CURLUPART_HOST);
  const std::optional<std::string> port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  Origin o;
  if (!scheme || !host || !port ||
      std::from_chars(port->data(), port->data() + port->size(), o.port).ec != std::errc{}) {
    return std::nullopt;
  }
  o.scheme = lowerCase(*scheme);
  o.host = lowerCase(*host);
  return o;
}

}  // namespace url
