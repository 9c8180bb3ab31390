// Decodes JSON text into plain records by a table of keys.
//
// One decoder serves every JSON input the program reads: the config file,
// the device's directory listing and the service's answer. Its rules are the
// same for all of them:
//  - A key matches the table without regard to letter case. Besides A-Z,
//    the Kelvin sign counts as k and the long s as s.
//  - A key that is not in the table is skipped with its value, however
//    deeply nested.
//  - A null value leaves its field as it is. Of two other values of one key,
//    the later counts.
//  - A value of the wrong type for its field fails the whole decode. A string
//    field takes only a string, a boolean field only true or false. An
//    integer field takes only an integer literal (no fraction, no exponent)
//    within the signed 64-bit range.
//  - The text is strict JSON (see json_reader.hpp). A leading UTF-8
//    byte-order mark fails the decode.
// The text may come in pieces. Nothing is kept of white space, of skipped
// keys and values, or of a string past its bound. Memory grows only with
// what the records hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json_reader.hpp"

namespace json {

enum class Type { String, Integer, Boolean };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// A key of the table and the type its value must have.
//
// A string longer than `maxBytes` is kept cut to its first maxBytes + 1
// bytes, so that the record's owner can tell that it was longer. The rest is
// not kept. A bounded string that grows long takes room for its whole bound at
// once, instead of being copied as it grows. The system backs that room with
// memory only as it is written.
struct Slot {
  std::string_view key;
  Type type;
  std::size_t maxBytes = kUnbounded;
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

// Decodes records from JSON text that arrives in pieces, into a sink.
// ObjectReader and ArrayReader below are the usual way to use it.
class RecordReader {
 public:
  RecordReader(Shape shape, After after, std::span<const Slot> slots, RecordSink& sink);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Reads the next piece. Returns how many of its bytes were read: fewer
  // than all once the reading has stopped.
  std::size_t write(std::string_view piece);
  // The text has ended: the outcome. An error says what was wrong and, for
  // syntax errors, where.
  Status finish();
  // True once the reading has stopped: the text has failed, or (with
  // After::Ignored) the value is complete. What follows is not read.
  bool stopped() const;

 private:
  class Decoder;
  std::unique_ptr<Decoder> decoder_;
  Reader reader_;
};

// A field of record R: its JSON key, the member it fills, and for a string
// the bound of Slot::maxBytes. The member's type decides the JSON type.
template <class R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, std::int64_t R::*, bool R::*> member;
  std::size_t maxBytes = kUnbounded;

  constexpr Slot slot() const {
    const Type type = std::visit(
        [](auto m) {
          using M = std::remove_cvref_t<decltype(std::declval<R&>().*m)>;
          if constexpr (std::is_same_v<M, std::string>) return Type::String;
          else if constexpr (std::is_same_v<M, std::int64_t>) return Type::Integer;
          else return Type::Boolean;
        },
        member);
    return {key, type, maxBytes};
  }
};

// Collects the records of a table of fields as the decoder fills them.
template <class R, std::size_t N>
class Records final : public RecordSink {
 public:
  // `filter`, if set, judges each record once it is complete. A record it
  // refuses is dropped at once, so only the records it accepts (and the one
  // being filled) are held.
  explicit Records(const std::array<Field<R>, N>& fields,
                   std::function<bool(const R&)> filter = {})
      : fields_(fields), filter_(std::move(filter)) {
    for (std::size_t i = 0; i < N; ++i) slots_[i] = fields[i].slot();
  }

  std::span<const Slot> slots() const { return slots_; }

  void begin() override {
    filterLast();
    records_.emplace_back();
  }
  void setString(std::size_t slot, std::string value) override { set(slot, std::move(value)); }
  void setInteger(std::size_t slot, std::int64_t value) override { set(slot, value); }
  void setBoolean(std::size_t slot, bool value) override { set(slot, value); }

  // The records, once the decoding is over.
  std::vector<R> take() {
    filterLast();
    return std::move(records_);
  }

  // The one record of a decoded object; zeros for null.
  R takeOne() {
    std::vector<R> all = take();
    return all.empty() ? R{} : std::move(all.front());
  }

 private:
  template <class V>
  void set(std::size_t slot, V value) {
    std::visit(
        [&](auto m) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(records_.back().*m)>, V>) {
            records_.back().*m = std::move(value);
          }
        },
        fields_[slot].member);
  }

  // The last record is complete: drops it if the filter refuses it.
  void filterLast() {
    if (!records_.empty() && filter_ && !filter_(records_.back())) records_.pop_back();
  }

  const std::array<Field<R>, N>& fields_;
  std::array<Slot, N> slots_{};
  std::function<bool(const R&)> filter_;
  std::vector<R> records_;
};

// Decodes exactly one JSON object (or null, giving a record of zeros) with
// nothing but JSON white space around it, from text that arrives in pieces.
template <class R, std::size_t N>
class ObjectReader {
 public:
  explicit ObjectReader(const std::array<Field<R>, N>& fields)
      : record_(fields), reader_(Shape::Object, After::Nothing, record_.slots(), record_) {}

  // Reads the next piece. Returns false once the text has failed: nothing
  // that follows can change the outcome.
  bool take(std::string_view piece) {
    reader_.write(piece);
    return !reader_.stopped();
  }

  // The text has ended: the record, or why the text fails.
  Result<R> finish() {
    if (Status st = reader_.finish(); !st) return std::unexpected(st.error());
    return record_.takeOne();
  }

 private:
  Records<R, N> record_;
  RecordReader reader_;
};

// Decodes the first JSON value of a text that arrives in pieces: an array of
// objects or nulls (or null: no records). What follows the value is not read.
// `filter` judges the records as in Records.
template <class R, std::size_t N>
class ArrayReader {
 public:
  explicit ArrayReader(const std::array<Field<R>, N>& fields,
                       std::function<bool(const R&)> filter = {})
      : records_(fields, std::move(filter)),
        reader_(Shape::Array, After::Ignored, records_.slots(), records_) {}

  // Reads the next piece. Returns false once the value is complete or the
  // text has failed: what follows is not read.
  bool take(std::string_view piece) {
    reader_.write(piece);
    return !reader_.stopped();
  }

  // The text has ended, or reading has stopped: the records, or why the text
  // fails.
  Result<std::vector<R>> finish() {
    if (Status st = reader_.finish(); !st) return std::unexpected(st.error());
    return records_.take();
  }

 private:
  Records<R, N> records_;
  RecordReader reader_;
};

// Decodes the whole of `text` as ObjectReader does.
template <class R, std::size_t N>
Result<R> decodeObject(std::string_view text, const std::array<Field<R>, N>& fields) {
  ObjectReader<R, N> reader(fields);
  reader.take(text);
  return reader.finish();
}

}  // namespace json
