#include "json_reader.hpp"

#include <cstdio>

namespace json {
namespace {

// How many bytes of a number's text a message may quote.
constexpr std::size_t kNumberTextBytes = 32;

constexpr std::uint64_t kInt64Max = 9223372036854775807u;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as an error names it: 'x' for visible ASCII, "byte 0x1F" otherwise.
std::string describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F) return std::string("'") + c + "'";
  char text[16];
  std::snprintf(text, sizeof text, "byte 0x%02X", b);
  return text;
}

// Writes code point `c` (at most U+10FFFF) as UTF-8 to `out`; returns how
// many bytes that took.
std::size_t encodeUtf8(char32_t c, char out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

Reader::Reader(Events& events, After after) : events_(events), after_(after) {}

bool Reader::stopped() const {
  return state_ == State::Failed || (state_ == State::Done && after_ == After::Ignored);
}

std::size_t Reader::write(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  pieceStart_ = p;
  while (p != end && !stopped()) p = step(p, end);
  const auto read = static_cast<std::size_t>(p - text.data());
  offset_ += read;
  return read;
}

Status Reader::finish() {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ == State::Done) return {};
  if (numberCanEnd()) {
    // The number ends with the text.
    if (!endNumber()) return std::unexpected(error_);
    return finish();
  }
  std::string_view expected;
  switch (state_) {
    case State::Bom:
      return fail("JSON syntax error at byte 0: expected a value, not byte 0xEF");
    case State::Start:
    case State::Value: expected = "a value"; break;
    case State::FirstItem: expected = "a value or ']'"; break;
    case State::FirstKey: expected = "a key or '}'"; break;
    case State::Key: expected = "a key"; break;
    case State::Colon: expected = "':'"; break;
    case State::AfterValue: expected = nesting_.back() ? "',' or '}'" : "',' or ']'"; break;
    case State::Literal: expected = literal_; break;
    case State::IntegerStart:
    case State::Point:
    case State::Exponent:
    case State::ExponentSign: expected = "a digit"; break;
    default: expected = "the end of the string"; break;
  }
  return fail("JSON text ended at byte " + std::to_string(offset_) + ": expected " +
              std::string(expected));
}

// Within a token, the state says what the next byte may be. Between tokens,
// white space may come first.
const char* Reader::step(const char* p, const char* const end) {
  switch (state_) {
    case State::Start:
    case State::Bom: return readStart(p);
    case State::String: return readString(p, end);
    case State::Escape: return readEscape(p);
    case State::Hex: return readHex(p);
    case State::LowBackslash:
    case State::LowU: return readLowHalf(p);
    case State::Literal: return readLiteral(p);
    case State::IntegerStart:
    case State::Zero:
    case State::Digits:
    case State::Point:
    case State::Fraction:
    case State::Exponent:
    case State::ExponentSign:
    case State::ExponentDigits: return readNumber(p);
    default: return readBetweenTokens(p, end);
  }
}

// A byte-order mark is no JSON. It is read only to name it in the error.
const char* Reader::readStart(const char* p) {
  if (*p == kBom[bomRead_]) {
    state_ = State::Bom;
    if (++bomRead_ < kBom.size()) return p + 1;
    return failAt(p, "JSON text must not begin with a byte-order mark");
  }
  if (state_ == State::Bom) {
    return failAt(p, "JSON syntax error at byte 0: expected a value, not byte 0xEF");
  }
  state_ = State::Value;
  return p;
}

const char* Reader::readBetweenTokens(const char* p, const char* const end) {
  while (p != end && isSpace(*p)) ++p;
  if (p == end) return p;
  const char c = *p;
  switch (state_) {
    case State::Value:
      return beginValue(p);
    case State::FirstItem:
      return c == ']' ? close(p, false) : beginValue(p);
    case State::FirstKey:
      if (c == '}') return close(p, true);
      [[fallthrough]];
    case State::Key:
      if (c != '"') return failSyntax(p, state_ == State::Key ? "a key" : "a key or '}'");
      beginString(true);
      return p + 1;
    case State::Colon:
      if (c != ':') return failSyntax(p, "':'");
      state_ = State::Value;
      return p + 1;
    case State::AfterValue: {
      const bool inObject = nesting_.back();
      if (c == (inObject ? '}' : ']')) return close(p, inObject);
      if (c != ',') return failSyntax(p, inObject ? "',' or '}'" : "',' or ']'");
      state_ = inObject ? State::Key : State::Value;
      return p + 1;
    }
    default:  // Done: only white space may follow
      return failSyntax(p, "the end of the text");
  }
}

const char* Reader::beginValue(const char* p) {
  switch (*p) {
    case '{':
    case '[': {
      const bool isObject = *p == '{';
      if (!emit(isObject ? events_.beginObject() : events_.beginArray())) return p;
      nesting_.push_back(isObject);
      state_ = isObject ? State::FirstKey : State::FirstItem;
      return p + 1;
    }
    case '"':
      beginString(false);
      return p + 1;
    case 't': literal_ = "true"; break;
    case 'f': literal_ = "false"; break;
    case 'n': literal_ = "null"; break;
    default:
      if (*p != '-' && !isDigit(*p)) {
        return failSyntax(p, state_ == State::FirstItem ? "a value or ']'" : "a value");
      }
      beginNumber(*p == '-');
      if (*p != '-') return readNumber(p);
      addToNumberText(*p);
      return p + 1;
  }
  state_ = State::Literal;
  literalAt_ = 1;
  return p + 1;
}

const char* Reader::close(const char* p, bool isObject) {
  nesting_.pop_back();
  if (!emit(isObject ? events_.endObject() : events_.endArray())) return p;
  valueEnded();
  return p + 1;
}

void Reader::valueEnded() { state_ = nesting_.empty() ? State::Done : State::AfterValue; }

// ---- Strings

void Reader::beginString(bool isKey) {
  state_ = State::String;
  inKey_ = isKey;
  utf8Left_ = 0;
  highSurrogate_ = 0;
}

// Hands on the string's bytes as one part, up to the first byte that is not
// plain text: the closing quote, a backslash, or a byte that fails.
const char* Reader::readString(const char* p, const char* const end) {
  const char* const run = p;
  while (p != end && takeStringByte(static_cast<unsigned char>(*p))) ++p;
  const std::string_view part(run, static_cast<std::size_t>(p - run));
  if (p == end) {
    emitString(part, false);
    return p;
  }
  const auto b = static_cast<unsigned char>(*p);
  const bool brokenUtf8 = utf8Left_ > 0 || b >= 0x80;
  const bool closing = !brokenUtf8 && b == '"';
  if (!emitString(part, closing)) return p;
  if (brokenUtf8) {
    return failAt(p, "JSON string holds invalid UTF-8 at byte " + std::to_string(position(p)));
  }
  if (closing) {
    if (inKey_) {
      state_ = State::Colon;
    } else {
      valueEnded();
    }
    return p + 1;
  }
  if (b == '\\') {
    state_ = State::Escape;
    return p + 1;
  }
  return failSyntax(p, "a character of the string (a control character must be escaped)");
}

// True if `b` is plain text of a string: a byte of a valid UTF-8 character
// other than '"', '\' and the control characters.
bool Reader::takeStringByte(unsigned char b) {
  if (utf8Left_ > 0) {
    if (b < utf8Low_ || b > utf8High_) return false;
    utf8Low_ = 0x80;
    utf8High_ = 0xBF;
    --utf8Left_;
    return true;
  }
  if (b < 0x80) return b >= 0x20 && b != '"' && b != '\\';
  return beginCharacter(b);
}

// True if `b` is the first byte of a character of two to four bytes. Sets
// how many bytes follow, and the range of the next one: that range rules out
// overlong forms, surrogates and code points past U+10FFFF.
bool Reader::beginCharacter(unsigned char b) {
  utf8Low_ = 0x80;
  utf8High_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8Left_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8Left_ = 2;
    if (b == 0xE0) utf8Low_ = 0xA0;
    if (b == 0xED) utf8High_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8Left_ = 3;
    if (b == 0xF0) utf8Low_ = 0x90;
    if (b == 0xF4) utf8High_ = 0x8F;
  } else {
    return false;
  }
  return true;
}

const char* Reader::readEscape(const char* p) {
  static constexpr std::string_view kLetters = "\"\\/bfnrt";
  static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
  if (*p == 'u') {
    beginHex();
    return p + 1;
  }
  const auto at = kLetters.find(*p);
  if (at == kLetters.npos) return failSyntax(p, "an escape letter after '\\'");
  state_ = State::String;
  return emitString(kMeanings.substr(at, 1), false) ? p + 1 : p;
}

void Reader::beginHex() {
  state_ = State::Hex;
  hexLeft_ = 4;
  hex_ = 0;
}

const char* Reader::readHex(const char* p) {
  const int digit = hexValue(*p);
  if (digit < 0) return failSyntax(p, "a hexadecimal digit");
  hex_ = (hex_ << 4) | static_cast<char32_t>(digit);
  if (--hexLeft_ > 0) return p + 1;

  // A whole code unit: a character, or half of a surrogate pair.
  char32_t c = hex_;
  const bool high = c >= 0xD800 && c <= 0xDBFF;
  const bool low = c >= 0xDC00 && c <= 0xDFFF;
  if (low != (highSurrogate_ != 0)) {
    return failAt(p, "JSON string holds half a surrogate pair at byte " +
                         std::to_string(position(p)));
  }
  if (high) {
    highSurrogate_ = c;
    state_ = State::LowBackslash;
    return p + 1;
  }
  if (low) {
    c = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (c - 0xDC00);
    highSurrogate_ = 0;
  }
  state_ = State::String;
  char bytes[4];
  return emitString(std::string_view(bytes, encodeUtf8(c, bytes)), false) ? p + 1 : p;
}

// After a high surrogate, "\u" and the low half must follow.
const char* Reader::readLowHalf(const char* p) {
  const bool backslash = state_ == State::LowBackslash;
  if (*p != (backslash ? '\\' : 'u')) {
    return failSyntax(p, "'\\u' and the second half of a surrogate pair");
  }
  if (backslash) {
    state_ = State::LowU;
  } else {
    beginHex();
  }
  return p + 1;
}

bool Reader::emitString(std::string_view part, bool last) {
  if (part.empty() && !last) return true;
  return emit(inKey_ ? events_.keyPart(part, last) : events_.stringPart(part, last));
}

// ---- true, false and null

const char* Reader::readLiteral(const char* p) {
  if (*p != literal_[literalAt_]) return failSyntax(p, "'" + std::string(literal_) + "'");
  if (++literalAt_ < literal_.size()) return p + 1;
  if (!emit(literal_ == "null" ? events_.null() : events_.boolean(literal_ == "true"))) return p;
  valueEnded();
  return p + 1;
}

// ---- Numbers

void Reader::beginNumber(bool negative) {
  state_ = State::IntegerStart;
  negative_ = negative;
  integer_ = true;
  fits_ = true;
  magnitude_ = 0;
  numberText_.clear();
  numberTextCut_ = false;
}

const char* Reader::readNumber(const char* p) {
  const char c = *p;
  const std::optional<State> next = numberStateAfter(c);
  if (!next) {
    // `c` is not part of the number: the number ends before it, if it may.
    if (!numberCanEnd()) return failSyntax(p, "a digit");
    endNumber();
    return p;
  }
  if (*next == State::Point || *next == State::Exponent) integer_ = false;
  if (isDigit(c) && integer_ && fits_) addDigit(c);
  addToNumberText(c);
  state_ = *next;
  return p + 1;
}

// The state once `c` is added to the number; nothing if `c` cannot go on it.
std::optional<Reader::State> Reader::numberStateAfter(char c) const {
  const bool digit = isDigit(c);
  const bool exponent = c == 'e' || c == 'E';
  switch (state_) {
    case State::IntegerStart:
      if (digit) return c == '0' ? State::Zero : State::Digits;
      break;
    case State::Zero:
    case State::Digits:
      if (digit && state_ == State::Digits) return State::Digits;
      if (c == '.') return State::Point;
      if (exponent) return State::Exponent;
      break;
    case State::Point:
    case State::Fraction:
      if (digit) return State::Fraction;
      if (exponent && state_ == State::Fraction) return State::Exponent;
      break;
    case State::Exponent:
      if (c == '+' || c == '-') return State::ExponentSign;
      [[fallthrough]];
    default:  // ExponentSign, ExponentDigits
      if (digit) return State::ExponentDigits;
      break;
  }
  return std::nullopt;
}

// True if the number read so far is a whole number.
bool Reader::numberCanEnd() const {
  return state_ == State::Zero || state_ == State::Digits || state_ == State::Fraction ||
         state_ == State::ExponentDigits;
}

// Adds a digit to the integer's magnitude, as long as the integer fits a
// signed 64-bit integer (whose magnitude may reach 2^63 when negative).
void Reader::addDigit(char c) {
  const std::uint64_t limit = negative_ ? kInt64Max + 1 : kInt64Max;
  const auto d = static_cast<std::uint64_t>(c - '0');
  if (magnitude_ > (limit - d) / 10) {
    fits_ = false;
  } else {
    magnitude_ = magnitude_ * 10 + d;
  }
}

void Reader::addToNumberText(char c) {
  if (numberText_.size() < kNumberTextBytes) {
    numberText_ += c;
  } else {
    numberTextCut_ = true;
  }
}

bool Reader::endNumber() {
  Number n;
  n.isInt64 = integer_ && fits_;
  if (n.isInt64) {
    n.value = !negative_                    ? static_cast<std::int64_t>(magnitude_)
              : magnitude_ == kInt64Max + 1 ? INT64_MIN
                                            : -static_cast<std::int64_t>(magnitude_);
  }
  if (numberTextCut_) numberText_ += "…";
  n.literal = numberText_;
  if (!emit(events_.number(n))) return false;
  valueEnded();
  return true;
}

// ---- Outcomes

bool Reader::emit(Status status) {
  if (status) return true;
  state_ = State::Failed;
  error_ = std::move(status.error());
  return false;
}

std::uint64_t Reader::position(const char* p) const {
  return offset_ + static_cast<std::uint64_t>(p - pieceStart_);
}

const char* Reader::failSyntax(const char* p, std::string_view expected) {
  return failAt(p, "JSON syntax error at byte " + std::to_string(position(p)) + ": expected " +
                       std::string(expected) + ", not " + describe(*p));
}

const char* Reader::failAt(const char* p, std::string text) {
  setFailed(std::move(text));
  return p;
}

void Reader::setFailed(std::string text) {
  state_ = State::Failed;
  error_ = Error{.text = std::move(text), .kind = Error::Kind::Other, .addresses = {}};
}

Status Reader::fail(std::string text) {
  setFailed(std::move(text));
  return std::unexpected(error_);
}

}  // namespace json
