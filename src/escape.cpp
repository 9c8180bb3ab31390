#include "escape.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "text.hpp"

namespace escape {
namespace {

enum class Case { Lower, Upper };

// Appends the low `digits` hexadecimal digits of `v`.
void appendHex(std::string& out, std::uint32_t v, int digits, Case letters = Case::Lower) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) {
    const char c = kHex[(v >> (4 * i)) & 0xF];
    out += letters == Case::Upper && c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

// Characters that are shown escaped: controls, white space other than the
// plain space, format characters, surrogates, private use, noncharacters, and
// the planes where nothing is assigned. (Unassigned code points elsewhere are
// not told apart; they are shown as they are.)
constexpr std::array<std::pair<char32_t, char32_t>, 24> kUnprintable{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
}};

bool isPrintable(char32_t c) {
  for (const auto& [from, to] : kUnprintable) {
    if (c >= from && c <= to) return false;
  }
  if (c >= 0x40000 && c <= 0xE00FF) return false;  // planes 4 to 13, tags
  if (c >= 0xE01F0) return false;                  // after the variation selectors
  return (c & 0xFFFE) != 0xFFFE;  // the noncharacters at the end of each plane
}

}  // namespace

std::string query(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        b == '-' || b == '_' || b == '.' || b == '~') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      appendHex(out, b, 2, Case::Upper);
    }
  }
  return out;
}

void appendJson(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const text::Utf8Char c = text::decodeUtf8(s);
    if (c.length == 0) {  // not valid UTF-8
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    switch (c.code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c.code < 0x20) {
          out += "\\u";
          appendHex(out, c.code, 4);
        } else {
          out += s.substr(0, c.length);
        }
    }
    s.remove_prefix(c.length);
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const text::Utf8Char c = text::decodeUtf8(s);
    if (c.length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view seq = s.substr(0, c.length);
    s.remove_prefix(c.length);
    switch (c.code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(c.code)) {
      out += seq;
    } else if (c.code < 0x80) {
      out += "\\x";
      appendHex(out, c.code, 2);
    } else if (c.code < 0x10000) {
      out += "\\u";
      appendHex(out, c.code, 4);
    } else {
      out += "\\U";
      appendHex(out, c.code, 8);
    }
  }
  return out + "\"";
}

}  // namespace escape
