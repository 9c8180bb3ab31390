// A JSON reader that takes its text in pieces of any size, as they arrive,
// and reports what it meets as events.
//
// It keeps no text of its own. White space and skipped values leave nothing
// behind. Strings and keys go on in parts as they arrive. Numbers are
// reduced to their value as they are read. The reader holds its state and
// one bit per open array or object, so nesting of any depth costs no stack.
//
// The text must be strict JSON (RFC 8259):
//  - strings of valid UTF-8, without raw control characters;
//  - escapes that name whole characters (a surrogate only as half of a pair);
//  - no leading zeros, no NaN or infinity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace json {

// A number as read.
struct Number {
  // True for an integer literal (no fraction, no exponent) within the signed
  // 64-bit range; `value` is then its value.
  bool isInt64 = false;
  std::int64_t value = 0;
  // The literal for messages: its first 32 bytes, then "…" if it was longer.
  std::string_view literal;
};

// What the reader meets, in text order. If an event returns a failure, the
// reading ends with that failure.
class Events {
 public:
  virtual ~Events() = default;
  virtual Status beginObject() = 0;
  virtual Status endObject() = 0;
  virtual Status beginArray() = 0;
  virtual Status endArray() = 0;
  // A key or a string value comes in parts. `part` is the next piece of its
  // text, escapes resolved. `last` is true with the final piece, which may
  // be empty. A key comes only within an object, before its value.
  virtual Status keyPart(std::string_view part, bool last) = 0;
  virtual Status stringPart(std::string_view part, bool last) = 0;
  virtual Status number(const Number& n) = 0;
  virtual Status boolean(bool value) = 0;
  virtual Status null() = 0;
};

class Reader {
 public:
  // What may follow the first value.
  enum class After {
    Nothing,  // only space, tab, CR and LF
    Ignored,  // anything: the reading stops right after the value
  };

  Reader(Events& events, After after);

  // Reads `text`, the next piece of the input. Returns how many of its bytes
  // were read: all of them, unless the reading stopped within the piece.
  std::size_t write(std::string_view text);

  // The input has ended: the outcome of the whole reading. A value that has
  // not ended fails with "JSON text ended at byte …".
  Status finish();

  // True once the reading has stopped: the text has failed, or (with
  // After::Ignored) the first value is complete. What follows is not read.
  bool stopped() const;
  // True once the text has failed. finish() gives the failure.
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State : std::uint8_t {
    // Before the text, and within a byte-order mark at its start.
    Start,
    Bom,
    // Between tokens: white space may come first.
    Value,       // a value is due
    FirstItem,   // after "[": a value or "]"
    FirstKey,    // after "{": a key or "}"
    Key,         // after "," in an object: a key
    Colon,       // after a key
    AfterValue,  // after a value in an array or object: "," or its end
    Done,        // the first value is complete
    // Within a string.
    String,        // its text
    Escape,        // after a backslash
    Hex,           // within the four digits of \u
    LowBackslash,  // after a high surrogate: the "\" of its low half is due
    LowU,          // after that "\": "u" is due
    // Within true, false or null.
    Literal,
    // Within a number.
    IntegerStart,  // the first digit is due (after "-", if any)
    Zero,          // the integer part is "0"
    Digits,        // within the integer part
    Point,         // after "."
    Fraction,      // within the fraction
    Exponent,      // after "e" or "E"
    ExponentSign,  // after the exponent's sign
    ExponentDigits,
    Failed,
  };

  // These read from `p`, which is before the end of the piece. Each returns
  // where it stopped: past what it took, or at the byte that failed or that
  // belongs to what comes next.
  const char* step(const char* p, const char* end);
  const char* readStart(const char* p);
  const char* readBetweenTokens(const char* p, const char* end);
  const char* beginValue(const char* p);
  const char* close(const char* p, bool isObject);
  const char* readString(const char* p, const char* end);
  const char* readEscape(const char* p);
  const char* readHex(const char* p);
  const char* readLowHalf(const char* p);
  const char* readLiteral(const char* p);
  const char* readNumber(const char* p);

  void valueEnded();

  // Strings.
  void beginString(bool isKey);
  bool takeStringByte(unsigned char b);
  bool beginCharacter(unsigned char b);
  void beginHex();
  bool emitString(std::string_view part, bool last);

  // Numbers.
  void beginNumber(bool negative);
  std::optional<State> numberStateAfter(char c) const;
  bool numberCanEnd() const;
  void addDigit(char c);
  void addToNumberText(char c);
  bool endNumber();

  bool emit(Status status);  // an event's outcome; false if it failed
  std::uint64_t position(const char* p) const;  // of `p` in the whole text

  // Each sets the failure.
  const char* failSyntax(const char* p, std::string_view expected);
  const char* failAt(const char* p, std::string text);
  void setFailed(std::string text);
  Status fail(std::string text);

  Events& events_;
  After after_;
  State state_ = State::Start;
  std::uint64_t offset_ = 0;  // bytes read before the current piece
  const char* pieceStart_ = nullptr;
  std::vector<bool> nesting_;  // one entry per open container: true for an object
  Error error_;

  // At the start.
  std::uint8_t bomRead_ = 0;  // bytes of a byte-order mark read

  // Within a string.
  bool inKey_ = false;
  std::uint8_t utf8Left_ = 0;  // continuation bytes still due
  std::uint8_t utf8Low_ = 0x80, utf8High_ = 0xBF;  // the range of the next one
  std::uint8_t hexLeft_ = 0;
  char32_t hex_ = 0;
  char32_t highSurrogate_ = 0;  // waiting for its low half

  // Within true, false or null.
  std::string_view literal_;
  std::size_t literalAt_ = 0;  // bytes of it read

  // Within a number.
  bool negative_ = false;
  bool integer_ = true;  // no fraction or exponent so far
  bool fits_ = true;     // the magnitude fits a signed 64-bit integer
  std::uint64_t magnitude_ = 0;
  std::string numberText_;  // its first bytes, for Number::literal
  bool numberTextCut_ = false;
};

using After = Reader::After;

}  // namespace json
