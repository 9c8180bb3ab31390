// The rules for a response body as it arrives, apart from any transfer: the
// cap, the part kept, the rest taken and dropped, and how the body ended.
#include "body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using http::BodyIntake;
using Ending = BodyIntake::Ending;
using Flow = BodyIntake::Flow;
using testing_support::TakeUpTo;

TEST(BodyIntake, CapsKeepsAndEnds) {
  struct Case {
    const char* what;
    std::size_t cap;
    std::size_t prefix;               // BodyPrefix's length
    std::vector<std::string> pieces;  // as they arrive
    bool transferDone;                // the transfer completed
    std::string kept;
    std::vector<Flow> flows;  // after each piece
    Ending ending;
  };
  const Case cases[] = {
      {"whole, kept whole", 16, 16, {"TIME", "abcd"}, true, "TIMEabcd", {Flow::More, Flow::More},
       Ending::Whole},
      {"the start kept, the rest read to its end", 100, 4, {"TI", "MEab", "cdef"}, true, "TIME",
       {Flow::More, Flow::More, Flow::More}, Ending::Whole},
      {"the start arrived, then the body broke off", 100, 4, {"TIMEab"}, false, "TIME", {Flow::More},
       Ending::Broken},
      {"exactly at the cap", 8, 8, {"TIMEabcd"}, true, "TIMEabcd", {Flow::More}, Ending::Whole},
      {"one byte past the cap", 8, 8, {"TIMEabc", "de"}, false, "TIMEabcd",
       {Flow::More, Flow::OverCap}, Ending::OverCap},
      {"past the cap, then more", 4, 2, {"TIMEab", "cd"}, false, "TI", {Flow::OverCap, Flow::OverCap},
       Ending::OverCap},
  };
  for (const Case& c : cases) {
    http::BodyPrefix sink(c.prefix);
    BodyIntake intake(sink, c.cap);
    std::vector<Flow> flows;
    for (const std::string& p : c.pieces) flows.push_back(intake.take(p));
    EXPECT_EQ(sink.bytes(), c.kept) << c.what;
    EXPECT_EQ(flows, c.flows) << c.what;
    EXPECT_EQ(intake.ending(c.transferDone), c.ending) << c.what;
  }
}

// A sink that has enough stops the body: the rest is not handed on, and how
// the transfer would have ended no longer matters.
TEST(BodyIntake, ASinkWithEnoughEndsTheBody) {
  TakeUpTo sink(3);
  BodyIntake intake(sink, 100);
  EXPECT_EQ(intake.take("ab"), Flow::More);
  EXPECT_EQ(intake.take("cd"), Flow::Enough);
  EXPECT_EQ(intake.take("ef"), Flow::Enough);
  EXPECT_EQ(sink.got, "abcd");
  EXPECT_TRUE(intake.enough());
  EXPECT_EQ(intake.ending(false), Ending::Enough);
}

TEST(BodyIntake, OnlyAnUnpackedBodyDeclaresItsSize) {
  http::BodyPrefix sink;
  const BodyIntake intake(sink, 16);
  EXPECT_FALSE(intake.declaredOverCap(16, false));
  EXPECT_TRUE(intake.declaredOverCap(17, false));
  EXPECT_FALSE(intake.declaredOverCap(17, true));  // packed: says nothing of the unpacked size
  EXPECT_FALSE(intake.declaredOverCap(-1, false));  // not declared
}

}  // namespace
