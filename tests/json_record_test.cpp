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
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    const auto got = json::decodeArrayPrefix(in, kFields);
    ASSERT_TRUE(got) << c.input << ": " << got.error().text;
    EXPECT_EQ(got->size(), c.records) << c.input;
    EXPECT_EQ(restOf(in), c.rest) << c.input;
  }
}

}  // namespace
