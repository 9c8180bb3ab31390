// URLs as the program shows and checks them, before the HTTP client takes
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace url {

// The scheme that `url` begins with ("http" for "HTTP://host"), in lower
// case; "" when it does not begin with one (letters, then letters, digits,
// "+", "-" or ".", then ":").
std::string scheme(std::string_view url);

// `url` with the password of its user information, if any, replaced by ***,
// whatever the form of the URL: with or without a scheme, and with "/", "?",
// "#", "@" or ":" unescaped in the password. Where it is not clear whether a
// ":" begins a password or a port, the text after it up to the last "@" is
// hidden too.
std::string redact(std::string_view url);

// Where a URL leads, as the HTTP client reads it (libcurl's URL parser): its
// scheme and host in lower case, and its port, the scheme's own when none is
// written. User information, path, query and fragment play no part, so
// "HTTP://user@192.168.1.9:80/" leads where "http://192.168.1.9" does. An
// IPv4 host comes in dotted form however it was written, an IPv6 one in
// brackets.
struct Origin {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  bool operator==(const Origin&) const = default;
};

// The origin of `url`; nothing when the client could not use it: it does
// not parse, or it names no host or no scheme of a known port.
std::optional<Origin> origin(std::string_view url);

}  // namespace url
