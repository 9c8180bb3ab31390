// The shared decoder's limits: nesting depth, the integer range, numbers too
// large for a double, and how much of a stream it reads. The rules of each
// input (config file, listing, service answer) are tested with their modules.
#include "json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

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

constexpr std::size_t kDeep = 100000;

std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

std::string restOf(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(JsonRecord, DeeplyNestedValuesOfUnknownKeysAreSkipped) {
  const auto got = json::decodeObject<Rec>(
      "{\"x\":" + nestedArrays(kDeep) + ",\"y\":" + nestedObjects(kDeep) + ",\"n\":7}", kFields);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->n, 7);

  std::istringstream listing("[{\"x\":" + nestedArrays(kDeep) + ",\"name\":\"a\"}] rest");
  const auto entries = json::decodeArrayPrefix(listing, kFields);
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
    std::istringstream in("[" + c + "]");
    EXPECT_FALSE(json::decodeArrayPrefix(in, kFields)) << c.substr(0, 20);
  }
  std::istringstream in(nestedArrays(kDeep));
  EXPECT_FALSE(json::decodeArrayPrefix(in, kFields));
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
    }
  }
}

// The JSON reader refuses numbers beyond the range of a double outright, even
// under a key that is skipped; such a text fails cleanly, with a short error.
TEST(JsonRecord, NumbersTooLargeForADoubleFailTheDecode) {
  const auto got = json::decodeObject<Rec>(R"({"name":"a","x":1e400})", kFields);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("1e400"), std::string::npos) << got.error().text;
  std::istringstream in(R"([{"x":-1e999,"name":"b"}])");
  EXPECT_FALSE(json::decodeArrayPrefix(in, kFields));
}

TEST(JsonRecord, StreamFormReadsNothingAfterTheFirstValue) {
  struct Case {
    std::string input;
    std::size_t records;
    std::string rest;
  };
  const Case cases[] = {
      {R"([{"name":"a"},null] not JSON {)", 2, " not JSON {"},
      {"[]]", 0, "]"},
      {"null[1]", 0, "[1]"},
      {" \r\n[ ]\n[{}]", 0, "\n[{}]"},
      {std::string("[{}]\0junk", 9), 1, std::string("\0junk", 5)},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    const auto got = json::decodeArrayPrefix(in, kFields);
    ASSERT_TRUE(got) << c.input << ": " << got.error().text;
    EXPECT_EQ(got->size(), c.records) << c.input;
    EXPECT_EQ(restOf(in), c.rest) << c.input;
  }
}

class CountingSink final : public json::RecordSink {
 public:
  int records = 0;
  void begin() override { ++records; }
  void setString(std::size_t, std::string) override {}
  void setInteger(std::size_t, std::int64_t) override {}
  void setBoolean(std::size_t, bool) override {}
};

// The JSON reader stops at a NUL byte as if the text ended there. Where nothing
// but white space may follow the value, a NUL byte anywhere fails the decode,
// read from a string or from a stream alike.
TEST(JsonRecord, ANulByteIsNotTheEndOfTheText) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"{}"s, true},
      {"{\"n\":1} \t\r\n"s, true},
      {"{\"x\":\"\\u0000\"}"s, true},  // an escaped NUL is a character like any other
      {"{}\0"s, false},
      {"{}\0junk"s, false},
      {"{} \r\n\0 "s, false},
      {"null\0{}"s, false},
      {"\0{}"s, false},
      {"{\"n\":1\0}"s, false},
      {"{\"name\":\"a\0b\"}"s, false},
  };
  const json::Slot slots[] = {{"n", json::Type::Integer}};
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.input);
    CountingSink fromString;
    const Status a = json::decode(c.input, json::Shape::Object, json::Trailing::Reject, slots,
                                  fromString);
    EXPECT_EQ(a.has_value(), c.ok) << shown;
    std::istringstream in(c.input);
    CountingSink fromStream;
    const Status b = json::decode(in, json::Shape::Object, json::Trailing::Reject, slots, fromStream);
    EXPECT_EQ(b.has_value(), c.ok) << shown;
  }
}

}  // namespace
