// A second, plainer reading of the rules by which the program turns JSON into
// records, for the fuzz targets to hold the real decoder against. It builds
// on nlohmann's DOM parser instead of a SAX state machine, and keeps every
// member of a record in text order so that repeated keys can be replayed:
//  - the text must not begin with the byte 0xEF (a byte-order mark);
//  - the text holds no NUL byte (nlohmann's reader would take it for the end);
//  - the top value is one object or null (Shape::Object), or an array of
//    objects and nulls, or null (Shape::Array);
//  - a key matches a field when both are equal after folding ASCII letters to
//    lower case, the Kelvin sign to k and the long s to s;
//  - null changes nothing, a later non-null value replaces an earlier one;
//  - a matched key with a value of the wrong type fails the whole text;
//  - any valid JSON value of a key that is not a field is skipped, a number
//    beyond the range of a double included (nlohmann refuses those, so they
//    are first made into small fractions of the same length: see
//    neutralized()).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace reference {

using nlohmann::json;

enum class FieldType { String, Integer, Boolean };
enum class Shape { Object, Array };

struct FieldRule {
  std::string_view key;
  FieldType type;
};

// One field's decoded value; monostate when it stayed zero.
using Value = std::variant<std::monostate, std::string, std::int64_t, bool>;
using Record = std::vector<Value>;  // one per field, in the table's order

// `text` with every number literal that overflows a double replaced by a
// fraction of the same length ("1e400" becomes "0.000"): nlohmann refuses
// such a literal, while JSON allows it. A fraction fails an integer field
// just as the literal does, and is skipped elsewhere. Strings are left alone.
inline std::string neutralized(std::string text) {
  static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < text.size() && std::string_view("+-.eE0123456789").find(text[end]) != std::string_view::npos) {
      ++end;
    }
    const std::string token = text.substr(i, end - i);
    if (std::regex_match(token, number) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      const std::size_t sign = token[0] == '-' ? 1 : 0;
      text.replace(i + sign, token.size() - sign, "0." + std::string(token.size() - sign - 2, '0'));
    }
    i = end - 1;
  }
  return text;
}

inline std::string fold(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else if (key[i] >= 'A' && key[i] <= 'Z') {
      out += static_cast<char>(key[i] - 'A' + 'a');
    } else {
      out += key[i];
    }
  }
  return out;
}

// Decodes `text` (which must be the whole JSON text) or gives nothing when the
// program's decoder has to fail on it.
inline std::optional<std::vector<Record>> decode(std::string_view text, Shape shape,
                                                 std::span<const FieldRule> fields) {
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) return std::nullopt;
  if (text.find('\0') != text.npos) return std::nullopt;

  struct Member {
    std::string key;
    json value;
    bool nested;  // an object or array
  };
  std::vector<std::vector<Member>> records;
  std::string pendingKey;
  const int depth = shape == Shape::Array ? 2 : 1;  // where a record's members sit
  json::parser_callback_t watch = [&](int d, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (event == E::object_start && d == depth - 1) {
      records.emplace_back();
    } else if (records.empty()) {
      // not inside a record; the shape check below decides
    } else if (event == E::key && d == depth) {
      pendingKey = parsed.get<std::string>();
    } else if (event == E::value && d == depth) {
      records.back().push_back({pendingKey, parsed, false});
    } else if ((event == E::object_start || event == E::array_start) && d == depth) {
      records.back().push_back({pendingKey, nullptr, true});
    }
    return true;
  };
  const json doc = json::parse(neutralized(std::string(text)), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;

  if (shape == Shape::Object) {
    if (doc.is_null()) return std::vector<Record>{Record(fields.size())};
    if (!doc.is_object()) return std::nullopt;
  } else {
    if (doc.is_null()) return std::vector<Record>{};
    if (!doc.is_array()) return std::nullopt;
    // Null elements are records of zeros; they made no object_start event.
    std::size_t objects = 0;
    for (const json& e : doc) {
      if (e.is_object()) {
        ++objects;
      } else if (!e.is_null()) {
        return std::nullopt;
      }
    }
    if (objects != records.size()) return std::nullopt;  // the watch lost track
    std::vector<std::vector<Member>> all;
    std::size_t next = 0;
    for (const json& e : doc) {
      all.push_back(e.is_null() ? std::vector<Member>{} : std::move(records[next++]));
    }
    records = std::move(all);
  }

  std::vector<Record> out;
  for (const std::vector<Member>& members : records) {
    Record r(fields.size());
    for (const Member& m : members) {
      std::size_t f = 0;
      while (f < fields.size() && fold(m.key) != fold(fields[f].key)) ++f;
      if (f == fields.size()) continue;  // not a field: skipped
      if (m.nested) return std::nullopt;
      const json& v = m.value;
      if (v.is_null()) continue;
      switch (fields[f].type) {
        case FieldType::String:
          if (!v.is_string()) return std::nullopt;
          r[f] = v.get<std::string>();
          break;
        case FieldType::Boolean:
          if (!v.is_boolean()) return std::nullopt;
          r[f] = v.get<bool>();
          break;
        case FieldType::Integer:
          if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              return std::nullopt;
            }
            r[f] = static_cast<std::int64_t>(v.get<std::uint64_t>());
          } else if (v.is_number_integer()) {
            r[f] = v.get<std::int64_t>();
          } else {
            return std::nullopt;  // fractions, exponents and non-numbers
          }
          break;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Field values as the program's records hold them: zero when absent.
inline std::string stringOf(const Value& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
}
inline std::int64_t integerOf(const Value& v) {
  return std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : 0;
}
inline bool booleanOf(const Value& v) {
  return std::holds_alternative<bool>(v) && std::get<bool>(v);
}

}  // namespace reference
