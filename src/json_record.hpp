// Decodes JSON text into plain records by a table of keys.
//
// One decoder serves every JSON input the program reads (the config file,
// the device's directory listing, the service's answer). The rules are the
// same everywhere:
//  - Keys match the table without regard to letter case (A-Z, and the Kelvin
//    sign and long s as k and s). Keys that are not in the table are skipped
//    with whatever value they hold, however deeply nested.
//  - A null value leaves its field unchanged; of two non-null values of one
//    key, the later counts.
//  - A value of the wrong type for its field fails the whole decode: a string
//    field takes only a string, a boolean field only true or false, an integer
//    field only an integer literal (no fraction, no exponent) within the
//    signed 64-bit range.
//  - A leading UTF-8 byte-order mark fails the decode.
// Nesting depth is not limited and does not use the call stack.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "error.hpp"

namespace json {

enum class Type { String, Integer, Boolean };

// A key of the table and the type its value must have.
struct Slot {
  std::string_view key;
  Type type;
};

// Receives decoded records, one field at a time.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void begin() = 0;  // a new record, all fields zero
  virtual void setString(std::size_t slot, std::string value) = 0;
  virtual void setInteger(std::size_t slot, std::int64_t value) = 0;
  virtual void setBoolean(std::size_t slot, bool value) = 0;
};

enum class Shape {
  Object,  // the value is one object (or null: one record of zeros)
  Array,   // the value is an array of objects or nulls (or null: no records)
};

enum class Trailing {
  Reject,  // only space, tab, CR and LF may follow the value (a NUL byte may not)
  Ignore,  // reading stops right after the value; what follows is not read
};

// Decodes `input` into `sink`. On failure the error text says what was wrong
// and, for syntax errors, where.
Status decode(std::string_view input, Shape shape, Trailing trailing,
              std::span<const Slot> slots, RecordSink& sink);
Status decode(std::istream& input, Shape shape, Trailing trailing,
              std::span<const Slot> slots, RecordSink& sink);

// A field of record R: its JSON key and the member it fills.
template <class R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, std::int64_t R::*, bool R::*> member;
};

namespace detail {

template <class R, std::size_t N>
std::array<Slot, N> slotsOf(const std::array<Field<R>, N>& fields) {
  std::array<Slot, N> slots{};
  for (std::size_t i = 0; i < N; ++i) {
    slots[i] = {fields[i].key, static_cast<Type>(fields[i].member.index())};
  }
  return slots;
}

template <class R, std::size_t N>
class Collector final : public RecordSink {
 public:
  // `keep`, if set, judges each record once it is complete; a record it
  // refuses is dropped at once, so only kept records (and one more) are held.
  Collector(const std::array<Field<R>, N>& fields, std::function<bool(const R&)> keep)
      : fields_(fields), keep_(std::move(keep)) {}

  void begin() override {
    settle();
    records_.emplace_back();
  }
  void setString(std::size_t slot, std::string value) override {
    records_.back().*std::get<0>(fields_[slot].member) = std::move(value);
  }
  void setInteger(std::size_t slot, std::int64_t value) override {
    records_.back().*std::get<1>(fields_[slot].member) = value;
  }
  void setBoolean(std::size_t slot, bool value) override {
    records_.back().*std::get<2>(fields_[slot].member) = value;
  }

  std::vector<R> take() {
    settle();
    return std::move(records_);
  }

 private:
  void settle() {
    if (!records_.empty() && keep_ && !keep_(records_.back())) records_.pop_back();
  }

  const std::array<Field<R>, N>& fields_;
  std::function<bool(const R&)> keep_;
  std::vector<R> records_;
};

}  // namespace detail

// Decodes exactly one JSON object (or null, giving a record of zeros) with
// nothing but JSON white space around it.
template <class R, std::size_t N>
Result<R> decodeObject(std::string_view input, const std::array<Field<R>, N>& fields) {
  const auto slots = detail::slotsOf(fields);
  detail::Collector<R, N> sink(fields, {});
  if (auto st = decode(input, Shape::Object, Trailing::Reject, slots, sink); !st) {
    return std::unexpected(st.error());
  }
  std::vector<R> records = sink.take();
  return records.empty() ? R{} : std::move(records.front());
}

// Decodes the first JSON value of `input`, an array of objects (null elements
// give records of zeros) or null (no records), and reads nothing after it.
// Only the records that `keep` accepts are returned (all, when it is empty).
template <class R, std::size_t N>
Result<std::vector<R>> decodeArrayPrefix(std::istream& input,
                                         const std::array<Field<R>, N>& fields,
                                         const std::function<bool(const R&)>& keep = {}) {
  const auto slots = detail::slotsOf(fields);
  detail::Collector<R, N> sink(fields, keep);
  if (auto st = decode(input, Shape::Array, Trailing::Ignore, slots, sink); !st) {
    return std::unexpected(st.error());
  }
  return sink.take();
}

}  // namespace json
