// The JSON reader: strict syntax, events that do not depend on how the text
// is cut into pieces, errors that say what was expected and where, and
// reading that stops right after the first value where asked.
#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pieces.hpp"

namespace {

using json::After;
using json::Reader;

// Writes every event down as text; the parts of one string are joined, so
// that the record does not depend on where the text was cut.
class Recorder final : public json::Events {
 public:
  std::string log;
  std::size_t parts = 0;      // string and key parts received
  std::size_t largestPart = 0;

  Status beginObject() override { return add("{"); }
  Status endObject() override { return add("}"); }
  Status beginArray() override { return add("["); }
  Status endArray() override { return add("]"); }
  Status keyPart(std::string_view part, bool last) override { return part_("k", part, last); }
  Status stringPart(std::string_view part, bool last) override { return part_("s", part, last); }
  Status number(const json::Number& n) override {
    return add(n.isInt64 ? "i" + std::to_string(n.value) : "n" + std::string(n.literal));
  }
  Status boolean(bool v) override { return add(v ? "true" : "false"); }
  Status null() override { return add("null"); }

 private:
  Status add(const std::string& event) {
    log += event + " ";
    return {};
  }
  Status part_(const char* kind, std::string_view part, bool last) {
    ++parts;
    largestPart = std::max(largestPart, part.size());
    if (!open_) log += std::string(kind) + "'";
    open_ = !last;
    log += part;
    if (last) log += "' ";
    return {};
  }
  bool open_ = false;
};

struct Outcome {
  std::string log;    // the events
  std::string error;  // "" on success
  std::uint64_t read = 0;
};

// Reads `text` in pieces of at most `piece` bytes (all at once for 0).
Outcome readIn(std::string_view text, After after, std::size_t piece = 0) {
  Recorder events;
  Reader reader(events, after);
  std::uint64_t read = 0;
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string_view part = text.substr(at, piece);
    const std::size_t took = reader.write(part);
    read += took;
    if (took < part.size()) break;
  }
  const Status end = reader.finish();
  return {events.log, end ? "" : end.error().text, read};
}

std::string show(std::string_view s) { return testing::PrintToString(std::string(s)); }

// A reader fed as a body's sink is: it wants more until it has stopped.
struct Fed {
  explicit Fed(After after) : reader(events, after) {}
  Recorder events;
  Reader reader;
  std::uint64_t read = 0;

  bool take(std::string_view piece) {
    read += reader.write(piece);
    return !reader.stopped();
  }
};

// The events, the outcome and the bytes read of `text`, the same however
// the text is cut (or the test fails).
std::string readHoweverCut(std::string_view text, After after) {
  return testing_support::outcomeHoweverCut(
      text, [after] { return Fed(after); },
      [](Fed& fed) {
        const Status end = fed.reader.finish();
        return fed.events.log + "=> " + (end ? "ok" : end.error().text) + " after " +
               std::to_string(fed.read) + " bytes";
      });
}

TEST(JsonReader, EventsDoNotDependOnWhereTheTextIsCut) {
  const std::string texts[] = {
      R"({"name":"epub_1","size":-12,"isDirectory":true,"x":null})",
      R"([1,-0,2.5e-3,1E+9,0.0,9223372036854775807,-9223372036854775808,9223372036854775808])",
      "[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\",\"\\u00e9\\u20AC\\ud83d\\ude00\",\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
      " \t\r\n[ { } , [ ] , { \"k\" : [ false , null ] } ] \r\n",
      "null",
      "12345",
      std::string(50, '[') + std::string(50, ']'),
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(readIn(text, After::Nothing).error, "") << show(text);
    readHoweverCut(text, After::Nothing);
    readHoweverCut(text, After::Ignored);
  }
  EXPECT_EQ(readIn(texts[0], After::Nothing).log,
            "{ k'name' s'epub_1' k'size' i-12 k'isDirectory' true k'x' null } ");
  EXPECT_EQ(readIn(texts[1], After::Nothing).log,
            "[ i1 i0 n2.5e-3 n1E+9 n0.0 i9223372036854775807 i-9223372036854775808 "
            "n9223372036854775808 ] ");
  EXPECT_EQ(readIn(texts[2], After::Nothing).log,
            "[ s'a\"b\\c/d\b\f\n\r\t' s'\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80' "
            "s'\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80' ] ");
}

// Strict JSON: what RFC 8259 allows, nothing more.
TEST(JsonReader, TakesStrictJsonOnly) {
  using namespace std::string_literals;
  const std::string good[] = {
      "0", "-0", "1e400", "-1e-400", "1.5E+3", "2.5", "-0.25", "\"\"", "\"\\u0000\"", "[]", "{}",
      "[[],{}]", "\"\xF4\x8F\xBF\xBF\"", "\"\xEE\x80\x80\"", "\"\x7F\"", "{\"\":\"\"}",
  };
  for (const std::string& text : good) {
    EXPECT_EQ(readIn(text, After::Nothing).error, "") << show(text);
    readHoweverCut(text, After::Nothing);
  }
  const std::string bad[] = {
      "", " ", "01", "-01", "+1", ".5", "1.", "1e", "1e+", "-", "0x1", "NaN", "Infinity", "-Infinity",
      "tru", "nul", "True", "'a'", "[1,]", "{\"a\":1,}", "[,1]", "{,}", "{\"a\" 1}", "{\"a\":}",
      "{1:2}", "[1 2]", "]", "}", "\"abc", "\"a\nb\"", "\"\t\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"",
      "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\n\"", "\"\\ud83d\\u0041\"", "\"\\ude00\"",
      "\"\x80\"", "\"\xC0\xAF\"", "\"\xC3\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\xE2\x82\"", "[1]x", "1 2",
      "\"a\0b\""s, "{}\0"s, "\0"s, "\xEF\xBB\xBF{}", "\xEF{}", "\xEF\xBB{}",
      // A bracket closes only what it opened: empty, after a value, after a
      // nested value, and an inner one closed by the outer one's bracket.
      "[}", "{]", "[1}", "{\"a\":1]", "[\"a\"}", "{\"a\":null]", "[{}}", "{\"a\":[]]",
      "[{\"a\":1]]", "{\"a\":[1}}",
  };
  for (const std::string& text : bad) {
    EXPECT_NE(readIn(text, After::Nothing).error, "") << show(text);
    // Cut anywhere, the text fails alike.
    readHoweverCut(text, After::Nothing);
  }
}

// Each limit of a string's bytes, with the bytes just outside it and just
// inside it: raw control characters, and UTF-8 without overlong forms,
// surrogates or code points past U+10FFFF.
TEST(JsonReader, StringsStopAtEachLimitToTheByte) {
  struct Limit {
    std::string outside, inside;
  };
  const Limit limits[] = {
      {"\x1F", "\x20"},                          // control characters
      {"\xC1\xBF", "\xC2\x80"},                  // the shortest two-byte form
      {"\xDF\xC0", "\xDF\xBF"},                  // a continuation byte's range
      {"\xE0\x9F\xBF", "\xE0\xA0\x80"},          // the shortest three-byte form
      {"\xED\xA0\x80", "\xED\x9F\xBF"},          // surrogates
      {"\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80"},  // the shortest four-byte form
      {"\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF"},  // past U+10FFFF
  };
  for (const Limit& l : limits) {
    for (const std::string& text : {"\"" + l.outside + "\"", "{\"" + l.outside + "\":1}"}) {
      EXPECT_NE(readIn(text, After::Nothing).error, "") << show(text);
      readHoweverCut(text, After::Nothing);
    }
    for (const std::string& text : {"\"" + l.inside + "\"", "{\"" + l.inside + "\":1}"}) {
      EXPECT_EQ(readIn(text, After::Nothing).error, "") << show(text);
      readHoweverCut(text, After::Nothing);
    }
  }
}

TEST(JsonReader, ErrorsSayWhatWasExpectedAndWhere) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "JSON text ended at byte 0: expected a value"},
      {" \r\n", "JSON text ended at byte 3: expected a value"},
      {"[1,", "JSON text ended at byte 3: expected a value"},
      {"{\"a\":1", "JSON text ended at byte 6: expected ',' or '}'"},
      {"{\"a\"", "JSON text ended at byte 4: expected ':'"},
      {"[\"ab", "JSON text ended at byte 4: expected the end of the string"},
      {"[tr", "JSON text ended at byte 3: expected true"},
      {"[1.", "JSON text ended at byte 3: expected a digit"},
      {"[1,]", "JSON syntax error at byte 3: expected a value, not ']'"},
      {"{\"a\":1,}", "JSON syntax error at byte 7: expected a key, not '}'"},
      {"{\"a\" 1}", "JSON syntax error at byte 5: expected ':', not '1'"},
      {"[1 2]", "JSON syntax error at byte 3: expected ',' or ']', not '2'"},
      {"[}", "JSON syntax error at byte 1: expected a value or ']', not '}'"},
      {"{]", "JSON syntax error at byte 1: expected a key or '}', not ']'"},
      {"[1}", "JSON syntax error at byte 2: expected ',' or ']', not '}'"},
      {"{\"a\":1]", "JSON syntax error at byte 6: expected ',' or '}', not ']'"},
      {"{\"a\":[[]}}", "JSON syntax error at byte 8: expected ',' or ']', not '}'"},
      {"{} x", "JSON syntax error at byte 3: expected the end of the text, not 'x'"},
      {"{}\0"s, "JSON syntax error at byte 2: expected the end of the text, not byte 0x00"},
      {"<html>", "JSON syntax error at byte 0: expected a value, not '<'"},
      {"[\"a\nb\"]",
       "JSON syntax error at byte 3: expected a character of the string (a control character "
       "must be escaped), not byte 0x0A"},
      {"[\"ab\xFF\"]", "JSON string holds invalid UTF-8 at byte 4"},
      {"[\"\\ude00\"]", "JSON string holds half a surrogate pair at byte 7"},
      {"[\"\\q\"]", "JSON syntax error at byte 3: expected an escape letter after '\\', not 'q'"},
      {"\xEF\xBB\xBF[]", "JSON text must not begin with a byte-order mark"},
      {"\xEF[]", "JSON syntax error at byte 0: expected a value, not byte 0xEF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readIn(c.text, After::Nothing).error, c.error) << show(c.text);
    readHoweverCut(c.text, After::Nothing);
  }
}

TEST(JsonReader, CanStopRightAfterTheFirstValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string log;
    std::size_t read;
  };
  const Case cases[] = {
      {"[{\"n\":1},null] not JSON {", "[ { k'n' i1 } null ] ", 14},
      {"[]]", "[ ] ", 2},
      {"null[1]", "null ", 4},
      {" \r\n[ ]\n[{}]", "[ ] ", 6},
      {"[{}]\0junk"s, "[ { } ] ", 4},
      {"\"s\"x", "s's' ", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readHoweverCut(c.text, After::Ignored),
              c.log + "=> ok after " + std::to_string(c.read) + " bytes")
        << show(c.text);
  }
}

// Long strings arrive in parts no larger than the pieces they came in, and
// numbers of any length are reduced as they are read: nothing grows with
// the text.
TEST(JsonReader, KeepsNoTextOfItsOwn) {
  const std::string longString = "\"" + std::string(1 << 20, 'a') + "\"";
  Recorder events;
  Reader reader(events, After::Nothing);
  constexpr std::size_t kPiece = 16 * 1024;
  for (std::size_t at = 0; at < longString.size(); at += kPiece) {
    reader.write(std::string_view(longString).substr(at, kPiece));
  }
  ASSERT_TRUE(reader.finish());
  EXPECT_GE(events.parts, (1u << 20) / kPiece);
  EXPECT_LE(events.largestPart, kPiece);

  const std::string digits(100000, '7');
  const Outcome number = readIn("[" + digits + ",-" + digits + ".5e7]", After::Nothing, 4096);
  EXPECT_EQ(number.error, "");
  EXPECT_EQ(number.log, "[ n" + digits.substr(0, 32) + "… n-" + digits.substr(0, 31) + "… ] ");
}

TEST(JsonReader, NestsAsDeepAsTheTextGoesWithoutStack) {
  constexpr std::size_t kDeep = 1'000'000;
  const std::string deep = std::string(kDeep, '[') + std::string(kDeep, ']');
  Recorder events;
  Reader reader(events, After::Nothing);
  reader.write(deep);
  EXPECT_TRUE(reader.finish());
  const Outcome unclosed = readIn(std::string(kDeep, '['), After::Nothing);
  EXPECT_EQ(unclosed.error, "JSON text ended at byte 1000000: expected a value or ']'");
}

// An event's failure ends the reading with that failure.
TEST(JsonReader, AnEventsFailureEndsTheReading) {
  class Refuses final : public json::Events {
   public:
    Status beginObject() override { return {}; }
    Status endObject() override { return {}; }
    Status beginArray() override { return {}; }
    Status endArray() override { return {}; }
    Status keyPart(std::string_view, bool) override { return {}; }
    Status stringPart(std::string_view, bool) override { return {}; }
    Status number(const json::Number&) override { return fail("no numbers here"); }
    Status boolean(bool) override { return {}; }
    Status null() override { return {}; }
  } events;
  Reader reader(events, After::Nothing);
  EXPECT_EQ(reader.write("[true,12,\"x\"]"), 8u);
  EXPECT_TRUE(reader.failed());
  const Status end = reader.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "no numbers here");
}

}  // namespace
