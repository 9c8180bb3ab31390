#include "text.hpp"

namespace text {

Utf8Char decodeUtf8(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character at the start of `s`, or 0.
std::size_t spaceAt(std::string_view s) {
  const Utf8Char c = decodeUtf8(s);
  return c.length != 0 && isSpace(c.code) ? c.length : 0;
}

// Length of the white-space character that ends `s`, or 0. A UTF-8 sequence
// is at most four bytes long, so only the last four starts need checking.
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const Utf8Char c = decodeUtf8(s.substr(s.size() - len));
    if (c.length == len) return isSpace(c.code) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (const std::size_t n = spaceAt(s)) s.remove_prefix(n);
  while (const std::size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

bool equalFold(std::string_view key, std::string_view ascii) {
  std::size_t i = 0;
  for (const char want : ascii) {
    const Utf8Char c = decodeUtf8(key.substr(i));
    if (c.length == 0) return false;
    i += c.length;
    const char32_t lower = (c.code >= 'A' && c.code <= 'Z') ? c.code + 32 : c.code;
    const char32_t w = (want >= 'A' && want <= 'Z') ? static_cast<char32_t>(want + 32)
                                                   : static_cast<char32_t>(want);
    const bool same = lower == w || (c.code == 0x212A && w == 'k') ||  // Kelvin sign
                      (c.code == 0x017F && w == 's');                  // long s
    if (!same) return false;
  }
  return i == key.size();
}

std::string windowsDirectoryOf(std::string_view path) {
  const auto cut = path.find_last_of("\\/:");
  if (cut == path.npos) return {};
  // Keep the separator of a drive's root ("C:\", "\\?\C:\") or a bare
  // drive ("C:"): a separator right after a colon is a root's.
  if (path[cut] == ':' || (cut > 0 && path[cut - 1] == ':')) {
    return std::string(path.substr(0, cut + 1));
  }
  return std::string(path.substr(0, cut));
}

}  // namespace text
