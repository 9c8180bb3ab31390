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

// Any number is valid JSON, however large; where it is skipped, its size
// does not matter.
TEST(JsonRecord, NumbersTooLargeForADoubleAreSkippedLikeAnyOther) {
  const std::string text =
      R"({"name":"a","x":1e400,"n":3,"y":[-2.5e999,{"z":1E+99999}],"flag":true,"w":1e309})";
  const auto got = json::decodeObject<Rec>(text, kFields);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->name, "a");
  EXPECT_EQ(got->n, 3);
  EXPECT_TRUE(got->flag);

  std::istringstream in(R"([{"name":"a"},{"x":1e400,"name":"b"},null,{"name":"c","y":[-1e999]}])"
                        " 1e999 rest");
  const auto entries = json::decodeArrayPrefix(in, kFields);
  ASSERT_TRUE(entries) << entries.error().text;
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[1].name, "b");
  EXPECT_EQ((*entries)[2].name, "");
  EXPECT_EQ((*entries)[3].name, "c");
  EXPECT_EQ(restOf(in), " 1e999 rest");

  // Where a value is not skipped, it still fails.
  EXPECT_FALSE(json::decodeObject<Rec>(R"({"x":1e400,"name":1e400})", kFields));
  EXPECT_FALSE(json::decodeObject<Rec>("1e400", kFields));
  EXPECT_FALSE(json::decodeObject<Rec>(R"({"x":1e400} 1e400)", kFields));
  std::istringstream element(R"([{"x":1e400},1e400])");
  EXPECT_FALSE(json::decodeArrayPrefix(element, kFields));
}

// A number too large for a double that runs straight into more number-like
// text is not one valid number, so skipping it must not make it one.
TEST(JsonRecord, TooLargeNumberFollowedByMoreNumberTextStaysInvalid) {
  const std::string huge(400, '9');
  const std::string cases[] = {
      "1E+400.5", "1e400e5", "-1e999.0", "1.5e400E1", huge + ".5.5",
  };
  for (const std::string& literal : cases) {
    EXPECT_FALSE(json::decodeObject<Rec>(R"({"x":)" + literal + "}", kFields)) << literal;
    std::istringstream in(R"([{"x":)" + literal + "}]");
    EXPECT_FALSE(json::decodeArrayPrefix(in, kFields)) << literal;
  }
  // The same numbers, properly ended, are skipped.
  for (const std::string& literal : {std::string("1E+400"), huge + ".5", huge}) {
    EXPECT_TRUE(json::decodeObject<Rec>(R"({"x":)" + literal + "}", kFields)) << literal;
  }
}

// However many of them a skipped value holds, and wherever a field refuses
// one, the error names the literal as written.
TEST(JsonRecord, ManyTooLargeNumbersAreSkippedAndAFieldNamesTheLiteral) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += (i > 0 ? ",-1e400" : "-1e400");
  const auto got = json::decodeObject<Rec>(R"({"x":[)" + many + R"(],"n":5})", kFields);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->n, 5);
  std::istringstream in(R"([{"x":[)" + many + R"(],"name":"a"}] 1e400)");
  const auto entries = json::decodeArrayPrefix(in, kFields);
  ASSERT_TRUE(entries) << entries.error().text;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ(restOf(in), " 1e400");

  for (const char* text : {R"({"n":-1E+400})", R"({"name":-1E+400})"}) {
    const auto refused = json::decodeObject<Rec>(text, kFields);
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().text.find("-1E+400"), std::string::npos) << refused.error().text;
  }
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
