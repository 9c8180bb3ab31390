#include "json_record.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace json {
namespace {

using nlohmann::json;

// Follows the parser's events with a small state machine, so nesting of any
// depth costs a counter, not stack.
class Handler {
 public:
  Handler(Shape shape, std::span<const Slot> slots, RecordSink& sink)
      : shape_(shape), slots_(slots), sink_(sink) {}

  const std::string& error() const { return error_; }

  bool null() {
    if (skipping()) return true;
    switch (state_) {
      case State::Top:
        state_ = State::Done;  // null: no records, or one record of zeros
        if (shape_ == Shape::Object) sink_.begin();
        return true;
      case State::Element:
        sink_.begin();  // a null element is a record of zeros
        return true;
      case State::Value:
        state_ = State::Key;  // null leaves the field as it is
        return true;
      default:
        return wrongValue("null");
    }
  }

  bool boolean(bool v) {
    if (skipping()) return true;
    if (!expectField(Type::Boolean, v ? "true" : "false")) return false;
    if (slot_ < slots_.size()) sink_.setBoolean(slot_, v);
    return true;
  }

  bool number_integer(json::number_integer_t v) {
    if (skipping()) return true;
    if (!expectField(Type::Integer, std::to_string(v))) return false;
    if (slot_ < slots_.size()) sink_.setInteger(slot_, v);
    return true;
  }

  bool number_unsigned(json::number_unsigned_t v) {
    if (skipping()) return true;
    if (!expectField(Type::Integer, std::to_string(v))) return false;
    if (slot_ >= slots_.size()) return true;
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return typeError("an integer within the signed 64-bit range", std::to_string(v));
    }
    sink_.setInteger(slot_, static_cast<std::int64_t>(v));
    return true;
  }

  bool number_float(json::number_float_t, const std::string& literal) {
    if (skipping()) return true;
    if (!expectField(Type::Integer, literal)) return false;
    if (slot_ >= slots_.size()) return true;
    return typeError("an integer within the signed 64-bit range", literal);
  }

  bool string(std::string& v) {
    if (skipping()) return true;
    if (!expectField(Type::String, "a string")) return false;
    if (slot_ < slots_.size()) sink_.setString(slot_, std::move(v));
    return true;
  }

  bool binary(json::binary_t&) { return true; }  // not produced by JSON text

  bool start_object(std::size_t) {
    if (skipping() || state_ == State::Value) return startSkipping();
    if (state_ == State::Top && shape_ == Shape::Object) {
      sink_.begin();
      state_ = State::Key;
      return true;
    }
    if (state_ == State::Element) {
      sink_.begin();
      state_ = State::Key;
      return true;
    }
    return wrongValue("an object");
  }

  bool key(std::string& k) {
    if (skipping()) return true;
    slot_ = slots_.size();  // skipped unless it matches
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (text::equalFold(k, slots_[i].key)) {
        slot_ = i;
        break;
      }
    }
    state_ = State::Value;
    return true;
  }

  bool end_object() {
    if (skipping()) return endSkipping();
    state_ = shape_ == Shape::Array ? State::Element : State::Done;
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping() || state_ == State::Value) return startSkipping();
    if (state_ == State::Top && shape_ == Shape::Array) {
      state_ = State::Element;
      return true;
    }
    return wrongValue("an array");
  }

  bool end_array() {
    if (skipping()) return endSkipping();
    state_ = State::Done;
    return true;
  }

  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& ex) {
    // The library's text starts with its own tag, "[json.exception...] ".
    std::string_view what = ex.what();
    if (const auto end = what.find("] "); what.starts_with("[json.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    // It quotes the token it stopped in, which may be as long as the input:
    // only its start is kept, and the long text is never copied again.
    error_ = "JSON ";
    const auto at = token.size() > kShownToken ? what.find(token) : what.npos;
    if (at != what.npos && at > 0 && what[at - 1] == '\'' && what.substr(at + token.size()).starts_with("'")) {
      error_.append(what.substr(0, at)).append(token, 0, kShownToken).append("…");
      error_.append(what.substr(at + token.size()));
    } else {
      error_.append(what);
    }
    return false;
  }

 private:
  enum class State {
    Top,      // before the value
    Element,  // in the top array, before an element
    Key,      // in a record, before a key or the end
    Value,    // in a record, before the value of a key
    Done,     // the value is complete
  };

  static constexpr std::size_t kShownToken = 32;

  bool skipping() const { return skipDepth_ > 0; }

  // Scalar values reach here only in a record (Value) or where a record was
  // wanted; in a record an unknown key's value is skipped.
  bool expectField(Type type, const std::string& shown) {
    if (state_ != State::Value) return wrongValue(shown);
    state_ = State::Key;
    if (slot_ >= slots_.size() || slots_[slot_].type == type) return true;
    static constexpr const char* kWant[] = {"a string", "an integer", "true or false"};
    return typeError(kWant[static_cast<int>(slots_[slot_].type)], shown);
  }

  bool typeError(const char* want, const std::string& got) {
    error_ = "JSON value for \"" + std::string(slots_[slot_].key) + "\" must be " + want +
             ", not " + got;
    return false;
  }

  bool wrongValue(const std::string& got) {
    const char* want = state_ == State::Element ? "an object or null"
                       : shape_ == Shape::Object ? "an object or null"
                                                 : "an array or null";
    error_ = std::string(state_ == State::Element ? "JSON array element" : "JSON value") +
             " must be " + want + ", not " + got;
    return false;
  }

  bool startSkipping() {
    if (state_ == State::Value && slot_ < slots_.size()) {
      return typeError(slots_[slot_].type == Type::String    ? "a string"
                       : slots_[slot_].type == Type::Integer ? "an integer"
                                                             : "true or false",
                       "an object or array");
    }
    if (state_ == State::Value) state_ = State::Key;
    ++skipDepth_;
    return true;
  }

  bool endSkipping() {
    --skipDepth_;
    return true;
  }

  Shape shape_;
  std::span<const Slot> slots_;
  RecordSink& sink_;
  State state_ = State::Top;
  std::size_t slot_ = 0;
  std::size_t skipDepth_ = 0;
  std::string error_;
};

template <class Input>
Status run(Input&& input, Shape shape, Trailing trailing, std::span<const Slot> slots,
           RecordSink& sink) {
  Handler handler(shape, slots, sink);
  bool ok = false;
  try {
    ok = json::sax_parse(std::forward<Input>(input), &handler, json::input_format_t::json,
                         trailing == Trailing::Reject);
  } catch (const std::exception& e) {
    return fail(std::string("JSON ") + e.what());
  }
  if (!ok) return fail(handler.error().empty() ? "JSON decoding failed" : handler.error());
  return {};
}

constexpr unsigned char kBomLead = 0xEF;
constexpr const char* kBomError = "JSON text must not begin with a byte-order mark";
// The JSON reader takes a NUL byte for the end of the text. No JSON text holds
// one, so where nothing may follow the value, one is an error of its own.
constexpr const char* kNulError = "JSON text must not contain a NUL byte";

}  // namespace

Status decode(std::string_view input, Shape shape, Trailing trailing,
              std::span<const Slot> slots, RecordSink& sink) {
  if (!input.empty() && static_cast<unsigned char>(input.front()) == kBomLead) {
    return fail(kBomError);
  }
  if (trailing == Trailing::Reject && input.find('\0') != input.npos) return fail(kNulError);
  return run(input, shape, trailing, slots, sink);
}

Status decode(std::istream& input, Shape shape, Trailing trailing,
              std::span<const Slot> slots, RecordSink& sink) {
  if (input.peek() == kBomLead) return fail(kBomError);
  Status st = run(input, shape, trailing, slots, sink);
  // Once the value is read in full, the reader has stopped either at the end
  // of the stream or at a NUL byte.
  if (st && trailing == Trailing::Reject && !input.eof()) return fail(kNulError);
  return st;
}

}  // namespace json
