#include "json_writer.hpp"

#include "escape.hpp"

namespace json {

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
  }
}

Writer& Writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  empty_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  empty_.pop_back();
  out_ += bracket;
  return *this;
}

Writer& Writer::beginObject() { return open('{'); }
Writer& Writer::endObject() { return close('}'); }
Writer& Writer::beginArray() { return open('['); }
Writer& Writer::endArray() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  beforeValue();
  escape::appendJson(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  beforeValue();
  escape::appendJson(out_, value);
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::integer(const std::optional<std::int64_t>& value) {
  return value ? integer(*value) : null();
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace json
