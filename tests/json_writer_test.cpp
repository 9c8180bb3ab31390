// The JSON writer: commas and colons where they belong, nothing else.
#include "json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(JsonWriter, WritesOneCompactForm) {
  json::Writer w;
  w.beginObject()
      .key("a").beginArray().endArray()
      .key("b").beginArray().integer(std::numeric_limits<std::int64_t>::min()).null()
      .beginObject().endObject().string("x<").endArray()
      .key("c").integer(std::optional<std::int64_t>{})
      .key("d").integer(std::optional<std::int64_t>{7})
      .endObject();
  EXPECT_EQ(w.take(), R"({"a":[],"b":[-9223372036854775808,null,{},"x\u003c"],"c":null,"d":7})");
}

}  // namespace
