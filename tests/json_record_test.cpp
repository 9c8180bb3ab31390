// The record decoder: the rules every JSON input of the program is read by
// (the config file, the listing, the service's answer), its limits (nesting
// depth, the integer range, numbers of any size, NUL bytes, string bounds)
// and records dropped as they complete. Each input's own fields and shape
// are tested with its module.
#include "json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pieces.hpp"

namespace {

struct Rec {
  std::string name;
  std::int64_t n = 0;
  bool flag = false;
};

const std::array<json::Field<Rec>, 3> kFields{{
    {"name", &Rec::name},
    {"n", &Rec::n},
    {"flag", &Rec::flag},
}};

// Keys with an s and a k in them, which Unicode folds from the long s and
// the Kelvin sign.
const std::array<json::Field<Rec>, 3> kFoldedFields{{
    {"size", &Rec::n},
    {"kind", &Rec::name},
    {"flag", &Rec::flag},
}};

// A field's JSON type is its member's type.
static_assert(json::Field<Rec>{"name", &Rec::name}.slot().type == json::Type::String);
static_assert(json::Field<Rec>{"n", &Rec::n}.slot().type == json::Type::Integer);
static_assert(json::Field<Rec>{"flag", &Rec::flag}.slot().type == json::Type::Boolean);

constexpr std::size_t kDeep = 100000;

std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

// The records of an array of objects, read as the device's listing is: the
// first value only.
Result<std::vector<Rec>> decodeArray(std::string_view text,
                                     std::function<bool(const Rec&)> filter = {},
                                     const std::array<json::Field<Rec>, 3>& fields = kFields) {
  json::ArrayReader<Rec, 3> reader(fields, std::move(filter));
  reader.take(text);
  return reader.finish();
}

std::string show(const Rec& r) {
  return "{" + r.name + "," + std::to_string(r.n) + "," + (r.flag ? "true" : "false") + "}";
}

std::string show(const Result<std::vector<Rec>>& records) {
  if (!records) return "fails";
  std::string out;
  for (const Rec& r : *records) out += show(r);
  return out;
}

// What a reader made of its text: the records, or "error: " and the error.
std::string outcome(const Result<Rec>& record) {
  return record ? show(*record) : "error: " + record.error().text;
}
std::string outcome(const Result<std::vector<Rec>>& records) {
  return records ? show(records) : "error: " + records.error().text;
}

// The outcome of `text` read as one object, the same however the text is cut
// (or the test fails); "fails" for any error.
std::string objectHoweverCut(std::string_view text,
                             const std::array<json::Field<Rec>, 3>& fields = kFields) {
  const std::string got = testing_support::outcomeHoweverCut(
      text, [&fields] { return json::ObjectReader(fields); },
      [](json::ObjectReader<Rec, 3>& reader) { return outcome(reader.finish()); });
  return got.starts_with("error: ") ? "fails" : got;
}

// The same for the first value of `text` read as an array of records.
std::string arrayHoweverCut(std::string_view text,
                            const std::array<json::Field<Rec>, 3>& fields = kFields) {
  const std::string got = testing_support::outcomeHoweverCut(
      text, [&fields] { return json::ArrayReader(fields); },
      [](json::ArrayReader<Rec, 3>& reader) { return outcome(reader.finish()); });
  return got.starts_with("error: ") ? "fails" : got;
}

// One object (or null) with nothing but JSON white space around it.
TEST(JsonRecord, ObjectRules) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string want;  // the record, or "fails"
  };
  const Case cases[] = {
      {R"({"name":"a","n":-7,"flag":true})", "{a,-7,true}"},
      {" \t\r\n{\"n\":3}\r\n \t", "{,3,false}"},
      {"null", "{,0,false}"},
      {"\nnull ", "{,0,false}"},
      {"{}", "{,0,false}"},
      // Keys ignore letter case; other keys, however close, are skipped.
      {R"({"NAME":"a","N":1,"FlAg":true})", "{a,1,true}"},
      {"{\"name \":\"a\",\"nam\":\"b\",\"name\\u0000\":\"c\"}", "{,0,false}"},
      // The later of two values counts; null leaves the earlier one.
      {R"({"name":"a","name":"b","n":5,"n":null,"flag":null})", "{b,5,false}"},
      {R"({"Name":"a","name":"b"})", "{b,0,false}"},
      // A key longer than any field's matches none, though it starts with one.
      {R"({"name)" + std::string(40, 'x') + R"(":"long","n)" + std::string(40, 'x') + R"(":1})",
       "{,0,false}"},
      // Unknown keys are skipped whatever they hold, nested known keys included.
      {R"({"x":1.5,"y":"s","z":[1,{"n":"no"}],"w":{"name":5,"flag":[]},"v":true,"u":null,)"
       R"("t":-1e-3,"s":18446744073709551616,"n":2})",
       "{,2,false}"},
      // Not one value alone.
      {"", "fails"},
      {" \r\n", "fails"},
      {"{}{}", "fails"},
      {"{} {}", "fails"},
      {"{}x", "fails"},
      {"{}\f", "fails"},
      {"\v{}", "fails"},
      {"null null", "fails"},
      {"\xef\xbb\xbf{}", "fails"},
      {"{\"n\":3", "fails"},
      {"{\"n\":3,}", "fails"},
      // A bracket closes only what it opened, in a skipped value too.
      {"{]", "fails"},
      {R"({"n":1])", "fails"},
      {R"({"name":"a"])", "fails"},
      {R"({"x":[1}})", "fails"},
      {R"({"x":{"a":1]})", "fails"},
      // Not an object or null.
      {"[]", "fails"},
      {R"([{"n":1}])", "fails"},
      {"\"a\"", "fails"},
      {"1", "fails"},
      {"false", "fails"},
      // A value of the wrong type for its field fails the whole text.
      {R"({"name":"a","flag":"true"})", "fails"},
      {R"({"flag":1})", "fails"},
      {R"({"n":"3"})", "fails"},
      {R"({"n":true})", "fails"},
      {R"({"n":{}})", "fails"},
      {R"({"name":5})", "fails"},
      {R"({"name":["a"]})", "fails"},
      {R"({"name":{"x":"a"}})", "fails"},
  };
  for (const Case& c : cases) {
    const Result<Rec> got = json::decodeObject<Rec>(c.text, kFields);
    EXPECT_EQ(got ? show(*got) : "fails", c.want) << testing::PrintToString(c.text);
    EXPECT_EQ(objectHoweverCut(c.text), c.want) << testing::PrintToString(c.text);
  }
}

// The first value, an array of objects or nulls (or null), and nothing after
// it read.
TEST(JsonRecord, ArrayRules) {
  struct Case {
    std::string text;
    std::string want;  // the records, or "fails"
  };
  const Case cases[] = {
      {"null", ""},
      {"[]", ""},
      {" \r\n\t[ ] ", ""},
      {R"([{"name":"a","n":1,"flag":true}] <html>not json)", "{a,1,true}"},
      {R"([]])", ""},
      {R"([null,{"name":"b"}])", "{,0,false}{b,0,false}"},
      {R"([{"name":null,"n":null,"flag":null}])", "{,0,false}"},
      {R"([{"name":"a","name":"b","name":null,"flag":true,"flag":null}])", "{b,0,true}"},
      {R"([{"name":"a","name)" + std::string(40, 'x') + R"(":"long"}])", "{a,0,false}"},
      {R"([{"n":9223372036854775807},{"n":-9223372036854775808}])",
       "{,9223372036854775807,false}{,-9223372036854775808,false}"},
      // Not an array of objects and nulls.
      {"{}", "fails"},
      {"", "fails"},
      {" \r\n\t ", "fails"},
      {R"(["a"])", "fails"},
      {R"([[]])", "fails"},
      {R"("a")", "fails"},
      {"42", "fails"},
      {"<html>", "fails"},
      {"\xef\xbb\xbf[]", "fails"},
      // Cut off, or a wrong type anywhere, even after good records.
      {R"([{"name":"a","n":0,"fla)", "fails"},
      {R"([{"name":"a"},)", "fails"},
      // A bracket closes only what it opened, the value's last one too.
      {"[}", "fails"},
      {"[null}", "fails"},
      {R"([{"name":"a"}})", "fails"},
      {R"([{"name":"a"]])", "fails"},
      {R"([{"x":[}}])", "fails"},
      {R"([{"name":"ok","flag":true},{"n":1.5}])", "fails"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(decodeArray(c.text)), c.want) << c.text;
    EXPECT_EQ(arrayHoweverCut(c.text), c.want) << c.text;
  }
}

// One-letter keys, in upper and lower case as table keys have letters: a key
// of one three-byte character is as long as a key that matches one of them
// can be.
const std::array<json::Field<Rec>, 3> kLetterFields{{
    {"K", &Rec::n},
    {"S", &Rec::name},
    {"i", &Rec::flag},
}};

// Keys match as Unicode simple case folding says: besides A-Z, the Kelvin
// sign is k and the long s is s, whether written as themselves or escaped.
// Nothing else folds to ASCII: not the dotted or the dotless i, nor a
// character that only resembles a letter.
TEST(JsonRecord, KeysFoldTheKelvinSignAndTheLongS) {
  struct Case {
    std::string text;
    const std::array<json::Field<Rec>, 3>& fields;
    std::string want;  // the record, or "fails"
  };
  const Case cases[] = {
      {"{\"\u017fize\":4,\"\u212aind\":\"k\",\"flag\":true}", kFoldedFields, "{k,4,true}"},
      {R"({"SIZE":4,"KIND":"k"})", kFoldedFields, "{k,4,false}"},
      {R"({"\u212Aind":"k","\u017fize":4})", kFoldedFields, "{k,4,false}"},
      {"{\"\u212a\":1}", kLetterFields, "{,1,false}"},
      {R"({"\u212a":2,"\u017F":"x"})", kLetterFields, "{x,2,false}"},
      {R"({"k":3,"s":"y","I":true})", kLetterFields, "{y,3,true}"},
      // Each folds to its own letter only.
      {"{\"\u212aize\":4,\"\u017find\":\"k\",\"fla\u017f\":true}", kFoldedFields,
       "{,0,false}"},
      {"{\"\u212a\u212a\":1,\"\u212ak\":1,\"\u017fs\":\"x\"}", kLetterFields, "{,0,false}"},
      // I with a dot above, the dotless i, u with macron (U+016B: its low
      // byte is the code of k) and the Angstrom sign (which folds to a with
      // a ring) fold to no ASCII letter.
      {"{\"\u0130\":true,\"\u0131\":true,\"\u016b\":1}", kLetterFields, "{,0,false}"},
      {R"({"\u0130":true,"\u0131":true,"\u016B":1})", kLetterFields, "{,0,false}"},
      {"{\"fl\u212bg\":true}", kFoldedFields, "{,0,false}"},
      // The Kelvin sign cut short, or in an overlong form, is no text.
      {"{\"\xe2\x84\":1}", kLetterFields, "fails"},
      {"{\"\xf0\x82\x84\xaa\":1}", kLetterFields, "fails"},
  };
  for (const Case& c : cases) {
    const Result<Rec> got = json::decodeObject<Rec>(c.text, c.fields);
    EXPECT_EQ(got ? show(*got) : "fails", c.want) << testing::PrintToString(c.text);
    EXPECT_EQ(objectHoweverCut(c.text, c.fields), c.want) << testing::PrintToString(c.text);
  }
}

TEST(JsonRecord, DeeplyNestedValuesOfUnknownKeysAreSkipped) {
  const auto got = json::decodeObject<Rec>(
      "{\"x\":" + nestedArrays(kDeep) + ",\"y\":" + nestedObjects(kDeep) + ",\"n\":7}", kFields);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->n, 7);

  const auto entries = decodeArray("[{\"x\":" + nestedArrays(kDeep) + ",\"name\":\"a\"}] rest");
  ASSERT_TRUE(entries) << entries.error().text;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "a");
}

TEST(JsonRecord, DeepNestingWhereItDoesNotBelongFailsCleanly) {
  const std::string open(kDeep, '[');
  const std::string cases[] = {
      nestedArrays(kDeep),                     // where the record belongs
      "{\"n\":" + nestedArrays(kDeep) + "}",  // where an integer belongs
      "{\"x\":" + open,                       // never closed
      "{\"x\":" + open + std::string(kDeep - 1, ']') + "}",  // closed wrongly
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(json::decodeObject<Rec>(c, kFields)) << c.substr(0, 20);
    EXPECT_FALSE(decodeArray("[" + c + "]")) << c.substr(0, 20);
  }
  EXPECT_FALSE(decodeArray(nestedArrays(kDeep)));
}

TEST(JsonRecord, IntegersMustBeLiteralsWithinSigned64Bits) {
  struct Case {
    std::string literal;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"-0", true, 0},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"-9223372036854775809", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"2.0", false, 0},
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const Case& c : cases) {
    const auto got = json::decodeObject<Rec>("{\"n\":" + c.literal + "}", kFields);
    ASSERT_EQ(got.has_value(), c.ok) << c.literal;
    if (got) {
      EXPECT_EQ(got->n, c.want) << c.literal;
    } else {
      // The error names the key and quotes the value, cut short.
      EXPECT_TRUE(got.error().text.starts_with("JSON value for \"n\" must be ")) << got.error().text;
    }
  }
  const auto longNumber = json::decodeObject<Rec>("{\"n\":" + std::string(5000, '9') + "}", kFields);
  ASSERT_FALSE(longNumber);
  EXPECT_EQ(longNumber.error().text, "JSON value for \"n\" must be an integer within the signed "
                                     "64-bit range, not " + std::string(32, '9') + "…");
}

// A decode that fails says what was wrong, in these words: the value or
// array element and what it must be, or the key (as the table writes it)
// and the type its value must have, then what came instead.
TEST(JsonRecord, ErrorsSayWhatWasWrongAndWhatCameInstead) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case objects[] = {
      {"[]", "JSON value must be an object or null, not an array"},
      {R"("x")", "JSON value must be an object or null, not a string"},
      {"5", "JSON value must be an object or null, not 5"},
      {"true", "JSON value must be an object or null, not true"},
      {R"({"name":5})", "JSON value for \"name\" must be a string, not 5"},
      {R"({"NAME":false})", "JSON value for \"name\" must be a string, not false"},
      {R"({"name":{}})", "JSON value for \"name\" must be a string, not an object or array"},
      {R"({"n":"5"})", "JSON value for \"n\" must be an integer, not a string"},
      {R"({"n":[1]})", "JSON value for \"n\" must be an integer, not an object or array"},
      {R"({"n":true})", "JSON value for \"n\" must be an integer, not true"},
      {R"({"n":2.0})", "JSON value for \"n\" must be an integer within the signed 64-bit range, not 2.0"},
      {R"({"n":-1e3})", "JSON value for \"n\" must be an integer within the signed 64-bit range, not -1e3"},
      {R"({"flag":1})", "JSON value for \"flag\" must be true or false, not 1"},
      {R"({"flag":"true"})", "JSON value for \"flag\" must be true or false, not a string"},
      {R"({"flag":[]})", "JSON value for \"flag\" must be true or false, not an object or array"},
  };
  for (const Case& c : objects) {
    EXPECT_EQ(outcome(json::decodeObject<Rec>(c.text, kFields)), "error: " + c.error) << c.text;
  }
  const Case arrays[] = {
      {"{}", "JSON value must be an array or null, not an object"},
      {R"("x")", "JSON value must be an array or null, not a string"},
      {"7", "JSON value must be an array or null, not 7"},
      {"[1]", "JSON array element must be an object or null, not 1"},
      {"[{},[]]", "JSON array element must be an object or null, not an array"},
      {R"([null,"a"])", "JSON array element must be an object or null, not a string"},
      {"[false]", "JSON array element must be an object or null, not false"},
      {R"([{"n":null},{"n":true}])", "JSON value for \"n\" must be an integer, not true"},
  };
  for (const Case& c : arrays) EXPECT_EQ(outcome(decodeArray(c.text)), "error: " + c.error) << c.text;
}

// A key that no field bears is skipped whatever its value: a number of any
// size or precision included.
TEST(JsonRecord, NumbersOfAnySizeAreSkippedUnderUnknownKeys) {
  const auto got =
      json::decodeObject<Rec>(R"({"name":"a","x":1e400,"y":-1e-999,"z":)" + std::string(400, '9') + "}",
                              kFields);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->name, "a");
  const auto entries = decodeArray(R"([{"x":-1e999,"name":"b"}])");
  ASSERT_TRUE(entries) << entries.error().text;
  EXPECT_EQ((*entries)[0].name, "b");
}

// Where nothing but white space may follow the value, a NUL byte anywhere
// fails the decode; within a string only an escaped one is a character.
TEST(JsonRecord, ANulByteIsNotTheEndOfTheText) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"{}"s, true},
      {"{\"n\":1} \t\r\n"s, true},
      {"{\"name\":\"\\u0000\"}"s, true},
      {"{}\0"s, false},
      {"{}\0junk"s, false},
      {"{} \r\n\0 "s, false},
      {"null\0{}"s, false},
      {"\0{}"s, false},
      {"{\"n\":1\0}"s, false},
      {"{\"name\":\"a\0b\"}"s, false},
  };
  for (const Case& c : cases) {
    const auto got = json::decodeObject<Rec>(c.input, kFields);
    EXPECT_EQ(got.has_value(), c.ok) << testing::PrintToString(c.input);
  }
  EXPECT_EQ(json::decodeObject<Rec>("{\"name\":\"\\u0000\"}", kFields)->name, std::string(1, '\0'));
}

// A string field with a bound keeps one byte more than the bound of a longer
// value, and a later value still replaces it.
TEST(JsonRecord, AStringPastItsBoundIsKeptCutOneBytePastIt) {
  const std::array<json::Field<Rec>, 3> bounded{{
      {"name", &Rec::name, 8},
      {"n", &Rec::n},
      {"flag", &Rec::flag},
  }};
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {R"([{"name":"12345678"}])", "12345678"},
      {R"([{"name":"123456789"}])", "123456789"},
      {R"([{"name":")" + std::string(1 << 20, 'x') + R"("}])", "xxxxxxxxx"},
      {R"([{"name":")" + std::string(1 << 20, 'x') + R"(","name":"short"}])", "short"},
      {R"([{"name":"\u00e9\u00e9\u00e9\u00e9\u00e9"}])", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"},
  };
  for (const Case& c : cases) {
    const auto got = decodeArray(c.text, {}, bounded);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, c.name) << c.text.substr(0, 40);
    // Cut anywhere, the value is kept alike (tried on the short texts).
    if (c.text.size() < 1000) {
      EXPECT_EQ(arrayHoweverCut(c.text, bounded), show(got)) << c.text;
    }
  }
}

// A record that the filter refuses is dropped as soon as it is complete; null
// elements are records of zeros like any other.
TEST(JsonRecord, RecordsAreJudgedAsTheyComplete) {
  std::vector<std::string> judged;
  const auto got = decodeArray(R"([{"name":"a","n":1},null,{"name":"b","n":2},{"n":3}])",
                               [&judged](const Rec& r) {
                                 judged.push_back(r.name);
                                 return r.n == 2;
                               });
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "b");
  EXPECT_EQ(judged, (std::vector<std::string>{"a", "", "b", ""}));
}

}  // namespace
