// Which environments ask for trace lines. What they look like on standard
// error, and that standard output stays the same, is tested on the program
// as a process (main_test).
#include "trace.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support.hpp"

namespace {

using testing_support::FakeEnv;

TEST(Trace, OnlyTheVariableSetToOneAsksForTraceLines) {
  const std::map<std::string, bool> cases = {
      {"1", true}, {"", false}, {"0", false}, {"true", false}, {" 1", false}, {"11", false},
  };
  for (const auto& [value, wanted] : cases) {
    const FakeEnv env(std::map<std::string, std::string>{{trace::kVariable, value}});
    EXPECT_EQ(trace::wanted(env), wanted) << "\"" << value << "\"";
  }
  EXPECT_FALSE(trace::wanted(FakeEnv{}));
}

}  // namespace
