// The record decoder's limits: nesting depth, the integer range, numbers of
// any size, NUL bytes, string bounds and records dropped as they complete.
// The rules of each input (config file, listing, service answer) are tested
// with their modules.
#include "json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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
                                     std::function<bool(const Rec&)> keep = {},
                                     const std::array<json::Field<Rec>, 3>& fields = kFields) {
  json::Records<Rec, 3> records(fields, std::move(keep));
  if (Status st = json::decode(text, json::Shape::Array, json::After::Ignored, records.slots(), records);
      !st) {
    return std::unexpected(st.error());
  }
  return records.take();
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
  }
}

// A record that `keep` refuses is dropped as soon as it is complete; null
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
