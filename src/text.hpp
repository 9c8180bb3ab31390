// Small text helpers: on UTF-8 byte strings, on Windows paths and on UTF-16
// code units. Pure rules, the same on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// Removes leading and trailing white space: tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. U+FEFF is not white space, and a byte that is not part of valid
// UTF-8 counts as a non-space character.
std::string_view trim(std::string_view s);

// True when `key` equals the ASCII text `ascii` without regard to letter case,
// folding as Unicode simple case folding does: besides A-Z, the Kelvin sign
// U+212A matches k and the long s U+017F matches s. `ascii` must be ASCII.
bool equalFold(std::string_view key, std::string_view ascii);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length in bytes, or length 0 when `s` does not start with a valid
// (shortest-form, non-surrogate) sequence.
struct Utf8Char {
  char32_t code;
  std::size_t length;
};
Utf8Char decodeUtf8(std::string_view s);

// The folder part of a Windows path, with \ or / separators, on any system:
// without the final separator, "" if it has none. A drive's root keeps its
// separator ("C:\", "\\?\C:\"), a bare drive its colon ("C:").
std::string windowsDirectoryOf(std::string_view path);

// How many of the UTF-16 code units `units` go into one piece of at most
// `limit` (at least 2) when text is written in pieces: a piece never ends
// between the two halves of a surrogate pair.
template <class Unit>
std::size_t utf16PieceLength(std::basic_string_view<Unit> units, std::size_t limit) {
  if (units.size() <= limit) return units.size();
  const auto last = static_cast<unsigned long>(units[limit - 1]);
  return last >= 0xD800 && last <= 0xDBFF ? limit - 1 : limit;
}

}  // namespace text
