// URLs as the program shows and checks them, before the HTTP client takes
// them.
#pragma once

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

}  // namespace url
