#include "json_record.hpp"

#include <algorithm>

#include "text.hpp"

namespace json {
// Follows the reader's events with a small state machine. Nesting of any
// depth within a skipped value costs only a counter.
class RecordReader::Decoder final : public Events {
 public:
  Decoder(Shape shape, std::span<const Slot> slots, RecordSink& sink)
      : shape_(shape), slots_(slots), sink_(sink) {
    // The longest key that can match: each ASCII letter of a table key may
    // be written as a character of up to three bytes (the Kelvin sign).
    for (const Slot& s : slots) maxKey_ = std::max(maxKey_, 3 * s.key.size());
  }

  Status beginObject() override {
    if (skipping() || state_ == State::Value) return startSkipping();
    if ((state_ == State::Top && shape_ == Shape::Object) || state_ == State::Element) {
      sink_.begin();
      state_ = State::Key;
      return {};
    }
    return wrongValue("an object");
  }

  Status endObject() override {
    if (skipping()) return endSkipping();
    state_ = shape_ == Shape::Array ? State::Element : State::Done;
    return {};
  }

  Status beginArray() override {
    if (skipping() || state_ == State::Value) return startSkipping();
    if (state_ == State::Top && shape_ == Shape::Array) {
      state_ = State::Element;
      return {};
    }
    return wrongValue("an array");
  }

  Status endArray() override {
    if (skipping()) return endSkipping();
    state_ = State::Done;
    return {};
  }

  Status keyPart(std::string_view part, bool last) override {
    if (skipping()) return {};
    // A key too long to match any slot is not kept.
    if (key_.size() + part.size() <= maxKey_) {
      key_.append(part);
    } else {
      longKey_ = true;
    }
    if (!last) return {};
    slot_ = slots_.size();
    for (std::size_t i = 0; i < slots_.size() && !longKey_; ++i) {
      if (text::equalFold(key_, slots_[i].key)) {
        slot_ = i;
        break;
      }
    }
    key_.clear();
    longKey_ = false;
    state_ = State::Value;
    return {};
  }

  Status stringPart(std::string_view part, bool last) override {
    if (skipping()) return {};
    if (!inString_) {
      if (Status st = checkScalar(Type::String, "a string"); !st) return st;
      state_ = State::Key;  // the record's next key is due after the value
      inString_ = true;
    }
    if (slot_ < slots_.size()) appendToValue(part);
    if (last) {
      inString_ = false;
      if (slot_ < slots_.size()) sink_.setString(slot_, std::move(value_));
      value_.clear();
    }
    return {};
  }

  Status number(const Number& n) override {
    if (skipping()) return {};
    if (Status st = checkScalar(Type::Integer, n.literal); !st) return st;
    state_ = State::Key;  // the record's next key is due
    if (slot_ >= slots_.size()) return {};
    if (!n.isInt64) return typeError("an integer within the signed 64-bit range", n.literal);
    sink_.setInteger(slot_, n.value);
    return {};
  }

  Status boolean(bool v) override {
    if (skipping()) return {};
    if (Status st = checkScalar(Type::Boolean, v ? "true" : "false"); !st) return st;
    state_ = State::Key;  // the record's next key is due
    if (slot_ < slots_.size()) sink_.setBoolean(slot_, v);
    return {};
  }

  Status null() override {
    if (skipping()) return {};
    switch (state_) {
      case State::Top:
        state_ = State::Done;  // null: no records, or one record of zeros
        if (shape_ == Shape::Object) sink_.begin();
        return {};
      case State::Element:
        sink_.begin();  // a null element is a record of zeros
        return {};
      case State::Value:
        state_ = State::Key;  // null leaves the field as it is
        return {};
      default:
        return wrongValue("null");
    }
  }

 private:
  // Past this length a bounded string value takes room for its bound.
  static constexpr std::size_t kLongString = 64 * 1024;

  enum class State {
    Top,      // before the value
    Element,  // in the top array, before an element
    Key,      // in a record, before a key or the end
    Value,    // in a record, before the value of a key
    Done,     // the value is complete
  };

  bool skipping() const { return skipDepth_ > 0; }

  // Adds `part` to the string value of the current slot, up to one byte past
  // its bound.
  void appendToValue(std::string_view part) {
    const std::size_t bound = slots_[slot_].maxBytes;
    if (bound != kUnbounded) part = part.substr(0, std::min(part.size(), bound + 1 - value_.size()));
    const std::size_t need = value_.size() + part.size();
    if (need > value_.capacity() && need > kLongString && bound != kUnbounded) {
      // A long value takes room for its whole bound at once, so it is never
      // copied to grow. The system backs that room with memory only as it is
      // written.
      value_.reserve(bound + 1);
    }
    value_.append(part);
  }

  static std::string_view named(Type type) {
    switch (type) {
      case Type::String: return "a string";
      case Type::Integer: return "an integer";
      case Type::Boolean: return "true or false";
    }
    return {};
  }

  // A scalar value of `type` begins; `shown` is how an error names it. It
  // must be a key's value, and of its field's type. The value of a key that
  // is not in the table may be anything.
  Status checkScalar(Type type, std::string_view shown) const {
    if (state_ != State::Value) return wrongValue(shown);
    if (slot_ >= slots_.size() || slots_[slot_].type == type) return {};
    return typeError(named(slots_[slot_].type), shown);
  }

  Status typeError(std::string_view want, std::string_view got) const {
    return fail("JSON value for \"" + std::string(slots_[slot_].key) + "\" must be " +
                std::string(want) + ", not " + std::string(got));
  }

  Status wrongValue(std::string_view got) const {
    const bool element = state_ == State::Element;
    const bool object = element || shape_ == Shape::Object;
    return fail(std::string(element ? "JSON array element" : "JSON value") + " must be " +
                (object ? "an object or null" : "an array or null") + ", not " + std::string(got));
  }

  Status startSkipping() {
    if (state_ == State::Value && slot_ < slots_.size()) {
      return typeError(named(slots_[slot_].type), "an object or array");
    }
    if (state_ == State::Value) state_ = State::Key;
    ++skipDepth_;
    return {};
  }

  Status endSkipping() {
    --skipDepth_;
    return {};
  }

  Shape shape_;
  std::span<const Slot> slots_;
  RecordSink& sink_;
  State state_ = State::Top;
  std::size_t slot_ = 0;  // the current key's slot; slots_.size() for none
  std::uint64_t skipDepth_ = 0;  // open arrays and objects of a skipped value
  std::size_t maxKey_ = 0;
  std::string key_;        // the current key, as far as it came
  bool longKey_ = false;   // the current key is too long to match
  bool inString_ = false;  // within a string value
  std::string value_;      // the string value, as far as it is kept
};

RecordReader::RecordReader(Shape shape, After after, std::span<const Slot> slots,
                           RecordSink& sink)
    : decoder_(std::make_unique<Decoder>(shape, slots, sink)), reader_(*decoder_, after) {}

RecordReader::~RecordReader() = default;

std::size_t RecordReader::write(std::string_view piece) { return reader_.write(piece); }
Status RecordReader::finish() { return reader_.finish(); }
bool RecordReader::stopped() const { return reader_.stopped(); }

}  // namespace json
