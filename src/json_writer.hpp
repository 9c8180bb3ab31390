// Writes JSON text in one compact form: no white space between tokens, no
// line break at the end, integers in plain decimal, strings as
// escape::appendJson writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class Writer {
 public:
  // Each call adds one token; commas and colons are placed as needed. The
  // caller keeps the nesting right: a key before each value of an object,
  // every object and array closed.
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view value);
  Writer& integer(std::int64_t value);
  Writer& integer(const std::optional<std::int64_t>& value);  // null when absent
  Writer& null();

  // The text written so far.
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing in it yet
  bool afterKey_ = false;
};

}  // namespace json
