// raw-sync's bound on a handshake before it connects afresh: near the
// round trip measured on the run's earlier connections, with room for
// jitter, growing while replacements fail.
#include "handshake_bound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

// The wanted values follow from twice the longest measurement plus 2 ms, doubled once for each
// replacement: 5200 us gives 2 * 5200 + 2000 = 12400, and two replacements make it 4 * 12400 =
// 49600. With nothing measured the base is 200 ms, which doubles the same way.
TEST(HandshakeBound, IsTwiceTheLongestOfTheLastHandshakesAndGrowsWithEachReplacement) {
  struct Case {
    const char* what;
    // Oldest first. The last case lists 17 values, so the leading 90000 has to drop out and leave
    // 2 * 5000 + 2000 = 12000.
    std::vector<microseconds> measured;
    int replaced;
    microseconds want;
  };
  const Case cases[] = {
      {"none measured yet", {}, 0, milliseconds(200)},
      {"none measured, one replaced", {}, 1, milliseconds(400)},
      {"a 5 ms round trip", {microseconds(5200)}, 0, microseconds(12400)},
      {"jitter: the longest counts", {microseconds(5200), microseconds(10900), microseconds(6000)},
       0, microseconds(23800)},
      {"two replaced in turn", {microseconds(5200)}, 2, microseconds(49600)},
      {"only the last 16 count",
       {microseconds(90000), microseconds(5000), microseconds(5000), microseconds(5000),
        microseconds(5000), microseconds(5000), microseconds(5000), microseconds(5000),
        microseconds(5000), microseconds(5000), microseconds(5000), microseconds(5000),
        microseconds(5000), microseconds(5000), microseconds(5000), microseconds(5000),
        microseconds(5000)},
       0, microseconds(12000)},
  };
  for (const Case& c : cases) {
    // A fresh bound for each case, since measurements add up in it.
    sim::HandshakeBound bound;
    for (const microseconds m : c.measured) bound.measured(m);
    EXPECT_EQ(bound.after(c.replaced), c.want) << c.what;
  }
}

}  // namespace
