#include "json_reader.hpp"

#include <cstdio>

namespace json {
namespace {

// How much of a number's literal an error may quote.
constexpr std::size_t kShownLiteral = 32;

constexpr std::uint64_t kInt64Max = 9223372036854775807u;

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
  std::string_view expected;
  switch (state_) {
    case State::Failed: return std::unexpected(error_);
    case State::Done: return {};
    case State::Zero:
    case State::Digits:
    case State::Fraction:
    case State::ExponentDigits:
      // A number ends with the text.
      if (!endNumber()) return std::unexpected(error_);
      return finish();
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
    case State::Minus:
    case State::Point:
    case State::Exponent:
    case State::ExponentSign: expected = "a digit"; break;
    default: expected = "the end of the string"; break;
  }
  return fail("JSON text ended at byte " + std::to_string(offset_) + ": expected " +
              std::string(expected));
}

const char* Reader::step(const char* p, const char* const end) {
  switch (state_) {
    case State::String:
      return readString(p, end);
    case State::Start:
      if (static_cast<unsigned char>(*p) == 0xEF) {
        state_ = State::Bom;
        literalAt_ = 1;
        return p + 1;
      }
      state_ = State::Value;
      return p;
    case State::Bom: {
      // Only to name it: a byte-order mark is no JSON.
      const unsigned char want = literalAt_ == 1 ? 0xBB : 0xBF;
      if (static_cast<unsigned char>(*p) != want) {
        setError("JSON syntax error at byte 0: expected a value, not byte 0xEF");
        return p;
      }
      if (++literalAt_ == 3) {
        setError("JSON text must not begin with a byte-order mark");
        return p;
      }
      return p + 1;
    }
    case State::Escape: {
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      if (*p == 'u') {
        state_ = State::Hex;
        hexLeft_ = 4;
        hex_ = 0;
        return p + 1;
      }
      const auto at = kFrom.find(*p);
      if (at == kFrom.npos) return syntax(p, "an escape letter after '\\'");
      state_ = State::String;
      return emitString(kTo.substr(at, 1), false) ? p + 1 : p;
    }
    case State::Hex:
      return readHex(p);
    case State::LowBackslash:
    case State::LowU:
      if (*p != (state_ == State::LowBackslash ? '\\' : 'u')) {
        return syntax(p, "'\\u' and the second half of a surrogate pair");
      }
      if (state_ == State::LowBackslash) {
        state_ = State::LowU;
      } else {
        state_ = State::Hex;
        hexLeft_ = 4;
        hex_ = 0;
      }
      return p + 1;
    case State::Literal:
      if (*p != literal_[literalAt_]) return syntax(p, std::string("'") + std::string(literal_) + "'");
      if (++literalAt_ < literal_.size()) return p + 1;
      if (!emit(literal_ == "null" ? events_.null() : events_.boolean(literal_ == "true"))) return p;
      valueEnded();
      return p + 1;
    case State::Minus:
    case State::Zero:
    case State::Digits:
    case State::Point:
    case State::Fraction:
    case State::Exponent:
    case State::ExponentSign:
    case State::ExponentDigits:
      return readNumber(p);
    default:
      break;
  }

  // Between tokens: white space, then what the state wants.
  while (p != end && isSpace(*p)) ++p;
  if (p == end) return p;
  const char c = *p;
  switch (state_) {
    case State::Value:
      return beginValue(p);
    case State::FirstItem:
      if (c == ']') return close(p, false);
      return beginValue(p);
    case State::FirstKey:
      if (c == '}') return close(p, true);
      [[fallthrough]];
    case State::Key:
      if (c != '"') return syntax(p, state_ == State::Key ? "a key" : "a key or '}'");
      beginString(true);
      return p + 1;
    case State::Colon:
      if (c != ':') return syntax(p, "':'");
      state_ = State::Value;
      return p + 1;
    case State::AfterValue:
      if (nesting_.back()) {
        if (c == '}') return close(p, true);
        if (c != ',') return syntax(p, "',' or '}'");
        state_ = State::Key;
      } else {
        if (c == ']') return close(p, false);
        if (c != ',') return syntax(p, "',' or ']'");
        state_ = State::Value;
      }
      return p + 1;
    default:  // Done: only white space may follow
      return syntax(p, "the end of the text");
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
      if (*p != '-' && !isDigit(*p)) return syntax(p, "a value");
      negative_ = false;
      integer_ = true;
      fits_ = true;
      magnitude_ = 0;
      shown_.clear();
      cut_ = false;
      state_ = State::Minus;  // readNumber() takes the first byte too
      if (*p != '-') return readNumber(p);
      negative_ = true;
      show(*p);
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

void Reader::beginString(bool isKey) {
  state_ = State::String;
  inKey_ = isKey;
  utf8Left_ = 0;
  highSurrogate_ = 0;
}

const char* Reader::readString(const char* p, const char* const end) {
  const char* run = p;  // the bytes not handed on yet
  while (p != end) {
    const auto b = static_cast<unsigned char>(*p);
    if (utf8Left_ > 0) {
      if (b < utf8Low_ || b > utf8High_) break;
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
      --utf8Left_;
      ++p;
      continue;
    }
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++p;
      continue;
    }
    if (b == '"') {
      if (!emitString(std::string_view(run, static_cast<std::size_t>(p - run)), true)) return p;
      if (inKey_) {
        state_ = State::Colon;
      } else {
        valueEnded();
      }
      return p + 1;
    }
    if (b == '\\') {
      if (!emitString(std::string_view(run, static_cast<std::size_t>(p - run)), false)) return p;
      state_ = State::Escape;
      return p + 1;
    }
    if (b < 0x20) {
      if (emitString(std::string_view(run, static_cast<std::size_t>(p - run)), false)) {
        syntax(p, "a character of the string (a control character must be escaped)");
      }
      return p;
    }
    // The lead byte of a multi-byte character: what may follow it.
    if (b >= 0xC2 && b <= 0xDF) {
      utf8Left_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8Left_ = 2;
      utf8Low_ = b == 0xE0 ? 0xA0 : 0x80;
      utf8High_ = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8Left_ = 3;
      utf8Low_ = b == 0xF0 ? 0x90 : 0x80;
      utf8High_ = b == 0xF4 ? 0x8F : 0xBF;
    } else {
      break;
    }
    ++p;
  }
  if (p != end) {  // a byte that breaks UTF-8
    if (emitString(std::string_view(run, static_cast<std::size_t>(p - run)), false)) {
      setError("JSON string holds invalid UTF-8 at byte " + std::to_string(position(p)));
    }
    return p;
  }
  emitString(std::string_view(run, static_cast<std::size_t>(p - run)), false);
  return p;
}

const char* Reader::readHex(const char* p) {
  const int digit = hexValue(*p);
  if (digit < 0) return syntax(p, "a hexadecimal digit");
  hex_ = (hex_ << 4) | static_cast<char32_t>(digit);
  if (--hexLeft_ > 0) return p + 1;
  const char32_t c = hex_;
  const bool high = c >= 0xD800 && c <= 0xDBFF;
  const bool low = c >= 0xDC00 && c <= 0xDFFF;
  if (highSurrogate_ != 0) {
    if (!low) return surrogate(p);
    const char32_t pair = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (c - 0xDC00);
    highSurrogate_ = 0;
    state_ = State::String;
    return putCodePoint(pair) ? p + 1 : p;
  }
  if (low) return surrogate(p);
  if (high) {
    highSurrogate_ = c;
    state_ = State::LowBackslash;
    return p + 1;
  }
  state_ = State::String;
  return putCodePoint(c) ? p + 1 : p;
}

const char* Reader::surrogate(const char* p) {
  setError("JSON string holds half a surrogate pair at byte " + std::to_string(position(p)));
  return p;
}

bool Reader::putCodePoint(char32_t c) {
  char bytes[4];
  std::size_t n;
  if (c < 0x80) {
    bytes[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  return emitString(std::string_view(bytes, n), false);
}

bool Reader::emitString(std::string_view part, bool last) {
  if (part.empty() && !last) return true;
  return emit(inKey_ ? events_.keyPart(part, last) : events_.stringPart(part, last));
}

const char* Reader::readNumber(const char* p) {
  const char c = *p;
  const bool digit = isDigit(c);
  switch (state_) {
    case State::Minus:
      if (!digit) return syntax(p, "a digit");
      state_ = c == '0' ? State::Zero : State::Digits;
      break;
    case State::Zero:
    case State::Digits:
      if (digit && state_ == State::Digits) break;
      if (c == '.') {
        state_ = State::Point;
      } else if (c == 'e' || c == 'E') {
        state_ = State::Exponent;
      } else {
        endNumber();  // `c` is not part of the number
        return p;
      }
      integer_ = false;
      break;
    case State::Point:
      if (!digit) return syntax(p, "a digit");
      state_ = State::Fraction;
      break;
    case State::Fraction:
      if (digit) break;
      if (c != 'e' && c != 'E') {
        endNumber();
        return p;
      }
      state_ = State::Exponent;
      break;
    case State::Exponent:
      if (c == '+' || c == '-') {
        state_ = State::ExponentSign;
        break;
      }
      [[fallthrough]];
    case State::ExponentSign:
      if (!digit) return syntax(p, "a digit");
      state_ = State::ExponentDigits;
      break;
    default:  // ExponentDigits
      if (!digit) {
        endNumber();
        return p;
      }
      break;
  }
  if (digit && integer_ && fits_) {
    // The magnitude of a signed 64-bit integer: at most 2^63 when negative.
    const std::uint64_t limit = negative_ ? kInt64Max + 1 : kInt64Max;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude_ > (limit - d) / 10) {
      fits_ = false;
    } else {
      magnitude_ = magnitude_ * 10 + d;
    }
  }
  show(c);
  return p + 1;
}

void Reader::show(char c) {
  if (shown_.size() < kShownLiteral) {
    shown_ += c;
  } else {
    cut_ = true;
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
  if (cut_) shown_ += "…";
  n.literal = shown_;
  if (!emit(events_.number(n))) return false;
  valueEnded();
  return true;
}

bool Reader::emit(Status status) {
  if (status) return true;
  state_ = State::Failed;
  error_ = std::move(status.error());
  return false;
}

std::uint64_t Reader::position(const char* p) const {
  return offset_ + static_cast<std::uint64_t>(p - pieceStart_);
}

const char* Reader::syntax(const char* p, std::string_view expected) {
  setError("JSON syntax error at byte " + std::to_string(position(p)) + ": expected " +
           std::string(expected) + ", not " + describe(*p));
  return p;
}

void Reader::setError(std::string text) {
  state_ = State::Failed;
  error_ = Error{std::move(text)};
}

Status Reader::fail(std::string text) {
  setError(std::move(text));
  return std::unexpected(error_);
}

}  // namespace json
