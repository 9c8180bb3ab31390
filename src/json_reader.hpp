// A JSON reader that takes its text in pieces of any size, as they arrive,
// and reports what it meets as events.
//
// It keeps no text of its own: nothing for white space or for values that
// its owner skips, strings and keys handed on in parts as they arrive, and
// numbers reduced to their value as they are read. What it holds is its state
// and one bit per open array or object, so nesting of any depth costs no
// stack. The text must be strict JSON (RFC 8259): strings of valid UTF-8
// without raw control characters, escapes that name whole characters (a
// surrogate only as half of a pair), no leading zeros, no NaN or infinity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace json {

// A number as read: whether it is an integer literal (no fraction, no
// exponent) within the signed 64-bit range, and if so its value.
struct Number {
  bool isInt64 = false;
  std::int64_t value = 0;
  std::string_view literal;  // the literal, cut after its first 32 bytes (then ends in "…")
};

// What the reader meets, in text order. A failure returned by any event ends
// the reading with that failure.
class Events {
 public:
  virtual ~Events() = default;
  virtual Status beginObject() = 0;
  virtual Status endObject() = 0;
  virtual Status beginArray() = 0;
  virtual Status endArray() = 0;
  // A key or a string value, in parts: `part` is the next piece of its
  // decoded text (escapes resolved), `last` true with the final piece, which
  // may be empty. A key comes before its value, within an object only.
  virtual Status keyPart(std::string_view part, bool last) = 0;
  virtual Status stringPart(std::string_view part, bool last) = 0;
  virtual Status number(const Number& n) = 0;
  virtual Status boolean(bool value) = 0;
  virtual Status null() = 0;
};

class Reader {
 public:
  enum class After {
    Nothing,  // only space, tab, CR and LF may follow the value
    Ignored,  // the reading stops right after the value; what follows is not read
  };

  Reader(Events& events, After after);

  // Reads `text`, the next piece of the input. Returns how many of its bytes
  // were read: all of them, unless the reading stopped within it (the value
  // ended and what follows is ignored, or the text failed).
  std::size_t write(std::string_view text);

  // The input has ended: the outcome of the whole reading. A value that has
  // not ended fails as "unexpected end of the text".
  Status finish();

  // True once the reading has stopped: the text has failed, or (with
  // After::Ignored) the first value is complete. What follows is not read.
  bool stopped() const;
  // True once the text has failed; finish() gives the failure.
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State : std::uint8_t {
    Start,        // nothing read yet
    Bom,          // read 0xEF, or 0xEF 0xBB, at the very start
    Value,        // a value is due
    FirstItem,    // after "[": a value or "]"
    FirstKey,     // after "{": a key or "}"
    Key,          // after "," in an object: a key
    Colon,        // after a key
    AfterValue,   // after a value within an array or object: "," or its end
    String,       // within a key or string value
    Escape,       // after a backslash in a string
    Hex,          // within the four digits of \u
    LowBackslash, // after a high surrogate: "\" of its low half due
    LowU,         // after that "\": "u" due
    Literal,      // within true, false or null
    Minus,        // after "-"
    Zero,         // the integer part is "0"
    Digits,       // within the integer part
    Point,        // after "."
    Fraction,     // within the fraction
    Exponent,     // after "e" or "E"
    ExponentSign, // after the exponent's sign
    ExponentDigits,
    Done,         // the first value is complete
    Failed,
  };

  // Each reads from `p` (before the end of the piece) in the current state
  // and returns where it stopped: past what it took, or at the byte that
  // failed or that belongs to what follows.
  const char* step(const char* p, const char* end);
  const char* beginValue(const char* p);
  const char* close(const char* p, bool isObject);
  const char* readString(const char* p, const char* end);
  const char* readHex(const char* p);
  const char* readNumber(const char* p);
  const char* surrogate(const char* p);
  const char* syntax(const char* p, std::string_view expected);

  void valueEnded();
  void beginString(bool isKey);
  bool putCodePoint(char32_t c);
  bool emitString(std::string_view part, bool last);
  void show(char c);  // the number's literal goes on with `c`
  bool endNumber();
  bool emit(Status status);  // an event's outcome; false when it failed
  std::uint64_t position(const char* p) const;  // of `p` in the whole text
  void setError(std::string text);
  Status fail(std::string text);

  Events& events_;
  After after_;
  State state_ = State::Start;
  std::uint64_t offset_ = 0;  // bytes read before the current piece
  const char* pieceStart_ = nullptr;
  std::vector<bool> nesting_;  // one entry per open container: true for an object
  Error error_;

  // Within a string.
  bool inKey_ = false;
  std::uint8_t utf8Left_ = 0;  // continuation bytes still due
  std::uint8_t utf8Low_ = 0x80, utf8High_ = 0xBF;  // range of the next one
  std::uint8_t hexLeft_ = 0;
  char32_t hex_ = 0;
  char32_t highSurrogate_ = 0;  // waiting for its low half

  // Within a literal.
  std::string_view literal_;
  std::size_t literalAt_ = 0;

  // Within a number.
  bool negative_ = false;
  bool integer_ = true;
  bool fits_ = true;
  std::uint64_t magnitude_ = 0;
  std::string shown_;  // the literal's first bytes
  bool cut_ = false;
};

using After = Reader::After;

}  // namespace json
