#include "json_record.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <streambuf>
#include <utility>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace json {
namespace {

using nlohmann::json;

// Follows the parser's events with a small state machine, so nesting of any
// depth costs a counter, not stack.
class Handler {
 public:
  // `delivered`: how many sink calls an earlier reading of the same input has
  // made already; these are not made again.
  Handler(Shape shape, std::span<const Slot> slots, RecordSink& sink, std::size_t delivered)
      : shape_(shape), slots_(slots), sink_(sink), delivered_(delivered) {}

  const std::string& error() const { return error_; }
  // Sink calls this reading has made or passed over as delivered.
  std::size_t calls() const { return calls_; }
  // Set when the reading stopped at a number too large for the library in a
  // value that is skipped anyway: the literal and the offset just after it.
  const std::optional<std::pair<std::string, std::size_t>>& skippedOverflow() const {
    return skippedOverflow_;
  }

  bool null() {
    if (skipping()) return true;
    switch (state_) {
      case State::Top:
        state_ = State::Done;  // null: no records, or one record of zeros
        if (shape_ == Shape::Object && deliver()) sink_.begin();
        return true;
      case State::Element:
        if (deliver()) sink_.begin();  // a null element is a record of zeros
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
    if (slot_ < slots_.size() && deliver()) sink_.setBoolean(slot_, v);
    return true;
  }

  bool number_integer(json::number_integer_t v) {
    if (skipping()) return true;
    if (!expectField(Type::Integer, std::to_string(v))) return false;
    if (slot_ < slots_.size() && deliver()) sink_.setInteger(slot_, v);
    return true;
  }

  bool number_unsigned(json::number_unsigned_t v) {
    if (skipping()) return true;
    if (!expectField(Type::Integer, std::to_string(v))) return false;
    if (slot_ >= slots_.size()) return true;
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return typeError("an integer within the signed 64-bit range", std::to_string(v));
    }
    if (deliver()) sink_.setInteger(slot_, static_cast<std::int64_t>(v));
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
    if (slot_ < slots_.size() && deliver()) sink_.setString(slot_, std::move(v));
    return true;
  }

  bool binary(json::binary_t&) { return true; }  // not produced by JSON text

  bool start_object(std::size_t) {
    if (skipping() || state_ == State::Value) return startSkipping();
    if (state_ == State::Top && shape_ == Shape::Object) {
      if (deliver()) sink_.begin();
      state_ = State::Key;
      return true;
    }
    if (state_ == State::Element) {
      if (deliver()) sink_.begin();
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

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // The library refuses a number beyond the range of double (406) before
    // it reaches us, even where the value would only be skipped.
    if (ex.id == kNumberOverflow) {
      if (skipping() || (state_ == State::Value && slot_ >= slots_.size())) {
        skippedOverflow_.emplace(token, position);
      } else if (state_ == State::Value && slots_[slot_].type == Type::Integer) {
        return typeError("an integer within the signed 64-bit range", token);
      }
    }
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

  static constexpr int kNumberOverflow = 406;

  bool skipping() const { return skipDepth_ > 0; }

  // Counts a sink call; false when an earlier reading has made it already.
  bool deliver() { return calls_++ >= delivered_; }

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
  std::size_t delivered_;
  std::size_t calls_ = 0;
  std::optional<std::pair<std::string, std::size_t>> skippedOverflow_;
  std::string error_;
};

// How many over-large numbers in skipped values are patched before giving
// up; each costs one more reading of the input.
constexpr int kMaxPatches = 16;

// Reads `input` once; true when the whole decode succeeded.
template <class Input>
bool parseOnce(Input& input, Trailing trailing, Handler& handler, std::string& error) {
  try {
    if (json::sax_parse(input, &handler, json::input_format_t::json,
                        trailing == Trailing::Reject)) {
      return true;
    }
    error = handler.error().empty() ? "JSON decoding failed" : handler.error();
  } catch (const std::exception& e) {
    error = std::string("JSON ") + e.what();
  }
  return false;
}

// Replaces the skipped over-large number that ends at `end` in `text` with a
// small one, which is skipped just the same. False when `text` does not hold
// it there. The stand-in ends the way the literal does (in exponent or in
// fraction digits), so the text after it cannot extend it into a valid number
// where the literal could not be extended: 1e400.5 stays invalid as 0e0.5.
bool patchOverflow(std::string& text, const std::pair<std::string, std::size_t>& overflow) {
  const auto& [literal, end] = overflow;
  if (end < literal.size() || end > text.size()) return false;
  if (text.compare(end - literal.size(), literal.size(), literal) != 0) return false;
  const bool exponent = literal.find_first_of("eE") != std::string::npos;
  text.replace(end - literal.size(), literal.size(), exponent ? "0e0" : "0.0");
  return true;
}

// Hands out bytes one at a time, first those of `prefix`, then those of
// `source`, reading nothing from `source` ahead of need; keeps a copy of what
// it hands out.
class Tap final : public std::streambuf {
 public:
  Tap(std::string prefix, std::streambuf* source)
      : prefix_(std::move(prefix)), source_(source) {}

  bool reachedEnd() const { return reachedEnd_; }
  // Everything handed out, and what is left of the prefix.
  std::string takeAll() {
    taken_.append(prefix_, std::min(next_, prefix_.size()));
    return std::move(taken_);
  }

 protected:
  int_type underflow() override {
    if (next_ < prefix_.size()) return traits_type::to_int_type(prefix_[next_]);
    return note(source_->sgetc());
  }
  int_type uflow() override {
    if (next_ < prefix_.size()) {
      taken_ += prefix_[next_];
      return traits_type::to_int_type(prefix_[next_++]);
    }
    const int_type c = note(source_->sbumpc());
    if (!traits_type::eq_int_type(c, traits_type::eof())) taken_ += traits_type::to_char_type(c);
    return c;
  }

 private:
  int_type note(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) reachedEnd_ = true;
    return c;
  }

  std::string prefix_;
  std::size_t next_ = 0;
  std::streambuf* source_;
  std::string taken_;
  bool reachedEnd_ = false;
};

constexpr unsigned char kBomLead = 0xEF;
constexpr const char* kBomError = "JSON text must not begin with a byte-order mark";

}  // namespace

Status decode(std::string_view input, Shape shape, Trailing trailing,
              std::span<const Slot> slots, RecordSink& sink) {
  if (!input.empty() && static_cast<unsigned char>(input.front()) == kBomLead) {
    return fail(kBomError);
  }
  std::string patched;
  std::size_t delivered = 0;
  for (int patches = 0;; ++patches) {
    Handler handler(shape, slots, sink, delivered);
    std::string error;
    if (parseOnce(input, trailing, handler, error)) return {};
    // A skipped value's number was too large for the library: read again
    // with a 0 in its place. What was delivered up to there stays delivered.
    if (!handler.skippedOverflow() || patches == kMaxPatches) return fail(error);
    if (patched.empty()) patched = input;
    if (!patchOverflow(patched, *handler.skippedOverflow())) return fail(error);
    input = patched;
    delivered = handler.calls();
  }
}

Status decode(std::istream& input, Shape shape, Trailing trailing,
              std::span<const Slot> slots, RecordSink& sink) {
  if (input.peek() == kBomLead) return fail(kBomError);
  // As above; the bytes read so far are kept to be read again.
  std::string prefix;
  std::size_t delivered = 0;
  for (int patches = 0;; ++patches) {
    Tap tap(std::move(prefix), input.rdbuf());
    std::istream tapped(&tap);
    Handler handler(shape, slots, sink, delivered);
    std::string error;
    const bool ok = parseOnce(tapped, trailing, handler, error);
    if (tap.reachedEnd()) input.setstate(std::ios::eofbit);
    if (ok) return {};
    if (!handler.skippedOverflow() || patches == kMaxPatches) return fail(error);
    prefix = tap.takeAll();
    if (!patchOverflow(prefix, *handler.skippedOverflow())) return fail(error);
    delivered = handler.calls();
  }
}

}  // namespace json
