// The three ways the program writes text in an escaped form: as a URL query
// component, as a JSON string, and quoted for display in a message.
#pragma once

#include <string>
#include <string_view>

namespace escape {

// `s` as a URL query component, byte by byte: A-Z a-z 0-9 - _ . ~ stay, a
// space becomes "+", every other byte becomes %XX (upper-case hex).
std::string query(std::string_view s);

// Appends `s` to `out` as a JSON string in one fixed form: \" \\ \n \r \t,
// \u00XX (lower-case hex) for the other bytes below 0x20, \u003c \u003e
// \u0026 for < > &, \u2028 and \u2029 for those two characters, and \ufffd
// for each byte that is not part of valid UTF-8. Everything else, DEL and
// all other non-ASCII characters included, is written as itself.
void appendJson(std::string& out, std::string_view s);

// `s` between double quotes for a message: \" and \\, \a \b \f \n \r \t \v,
// \xNN for other ASCII controls and for bytes outside valid UTF-8, and \uNNNN
// or \UNNNNNNNN for characters that cannot be printed (white space other
// than the plain space, format characters, surrogates, private use,
// noncharacters, and the planes where nothing is assigned).
std::string quoted(std::string_view s);

}  // namespace escape
