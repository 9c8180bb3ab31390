#include "json_record.hpp"

#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>
#include <streambuf>
#include <utility>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace json {
namespace {

using nlohmann::json;

// Hands the parser the input's bytes, with a small number in place of each
// number too large for a double: the library refuses those outright, even in
// values that are only skipped. The stand-in ends the way the literal does
// (in exponent or in fraction digits), so the text after it cannot extend it
// into a valid number where the literal could not be extended (1e400.5 stays
// invalid as 0e0.5), and it is never an integer, so a field that wants one
// still refuses it. One pass, reading from the source only what the parser
// asks for: a number's bytes are taken together with a look at the byte after
// them, which the parser reads anyway to find the number's end.
class NumberGuard final : public std::streambuf {
 public:
  explicit NumberGuard(std::streambuf& source) : source_(source) {}

  // The literal that the parser's latest number stands in for, or "" when
  // that number is the input's own.
  const std::string& original() const { return original_; }
  // True once the source has reported its end.
  bool reachedEnd() const { return reachedEnd_; }

 protected:
  int_type underflow() override {
    const int_type first = source_.sbumpc();
    if (traits_type::eq_int_type(first, traits_type::eof())) {
      reachedEnd_ = true;
      return first;
    }
    const char c = traits_type::to_char_type(first);
    buffer_.assign(1, c);
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      readNumber();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  static bool numberByte(int_type c) {
    return !traits_type::eq_int_type(c, traits_type::eof()) &&
           std::string_view("+-.0123456789eE").find(traits_type::to_char_type(c)) !=
               std::string_view::npos;
  }

  // True when `t` is exactly one number as JSON writes it.
  static bool isNumber(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
      const std::size_t from = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return i == t.size();
  }

  // The rest of the number-like run that buffer_ begins; text that is not one
  // valid number is passed on as it is, for the parser to refuse.
  void readNumber() {
    int_type next;
    while (numberByte(next = source_.sgetc())) {
      buffer_ += traits_type::to_char_type(source_.sbumpc());
    }
    if (traits_type::eq_int_type(next, traits_type::eof())) reachedEnd_ = true;
    original_.clear();
    if (!isNumber(buffer_) || std::isfinite(std::strtod(buffer_.c_str(), nullptr))) return;
    original_ = std::move(buffer_);
    buffer_ = original_.find_first_of("eE") != std::string::npos ? "0e0" : "0.0";
  }

  std::streambuf& source_;
  std::string buffer_;  // what the parser is being handed
  std::string original_;
  bool inString_ = false;
  bool escaped_ = false;
  bool reachedEnd_ = false;
};

// The bytes of a string, as a stream buffer that only reads them.
class ViewBuffer final : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view s) {
    char* p = const_cast<char*>(s.data());  // the get area is never written
    setg(p, p, p + s.size());
  }
};

// Follows the parser's events with a small state machine, so nesting of any
// depth costs a counter, not stack.
class Handler {
 public:
  Handler(Shape shape, std::span<const Slot> slots, RecordSink& sink, const NumberGuard& guard)
      : shape_(shape), slots_(slots), sink_(sink), guard_(guard) {}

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
    const std::string& shown = guard_.original().empty() ? literal : guard_.original();
    if (!expectField(Type::Integer, shown)) return false;
    if (slot_ >= slots_.size()) return true;
    return typeError("an integer within the signed 64-bit range", shown);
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

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text starts with its own tag, "[json.exception...] ".
    std::string_view what = ex.what();
    if (const auto end = what.find("] "); what.starts_with("[json.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    error_ = "JSON " + std::string(what);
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
  const NumberGuard& guard_;
  std::string error_;
};

// Reads from `guard` as far as the parser needs.
Status run(NumberGuard& guard, Shape shape, Trailing trailing, std::span<const Slot> slots,
           RecordSink& sink) {
  std::istream in(&guard);
  Handler handler(shape, slots, sink, guard);
  try {
    if (json::sax_parse(in, &handler, json::input_format_t::json,
                        trailing == Trailing::Reject)) {
      return {};
    }
  } catch (const std::exception& e) {
    return fail(std::string("JSON ") + e.what());
  }
  return fail(handler.error().empty() ? "JSON decoding failed" : handler.error());
}

constexpr unsigned char kBomLead = 0xEF;
constexpr const char* kBomError = "JSON text must not begin with a byte-order mark";

}  // namespace

Status decode(std::string_view input, Shape shape, Trailing trailing,
              std::span<const Slot> slots, RecordSink& sink) {
  if (!input.empty() && static_cast<unsigned char>(input.front()) == kBomLead) {
    return fail(kBomError);
  }
  ViewBuffer source(input);
  NumberGuard guard(source);
  return run(guard, shape, trailing, slots, sink);
}

Status decode(std::istream& input, Shape shape, Trailing trailing,
              std::span<const Slot> slots, RecordSink& sink) {
  if (input.peek() == kBomLead) return fail(kBomError);
  NumberGuard guard(*input.rdbuf());
  const Status status = run(guard, shape, trailing, slots, sink);
  if (guard.reachedEnd()) input.setstate(std::ios::eofbit);
  return status;
}

}  // namespace json
