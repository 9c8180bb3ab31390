// The passing line at the foot of a console: what it writes, how often, and
// that wiping it leaves nothing to be seen.
#include "status_line.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen.hpp"

namespace {

using testing_support::screenOf;
using namespace std::chrono_literals;

// One step: show `text` at `at` milliseconds, or wipe the line when `text`
// is null; `writes` is what the step must write.
struct Step {
  int at;
  const char* text;
  std::string writes;
};

TEST(StatusLine, RewritesInPlaceAtMostOncePerIntervalAndWipesWhatItWrote) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"updates within the interval are dropped",
       {{0, "1 of 3", "\r1 of 3"},
        {50, "2 of 3", ""},
        {99, "2 of 3", ""},
        {100, "3 of 3", "\r3 of 3"},
        {150, nullptr, "\r      \r"}}},
      {"a shorter text covers the rest of a longer one",
       {{0, "Listing", "\rListing"},
        {100, "1 of 3", "\r1 of 3 "},
        {200, "2 of 3", "\r2 of 3 "},
        {300, nullptr, "\r       \r"}}},
      {"after a wipe the next text shows at once",
       {{0, "first", "\rfirst"},
        {10, nullptr, "\r     \r"},
        {20, "second", "\rsecond"},
        {30, "third", ""},
        {40, nullptr, "\r      \r"}}},
      {"nothing shown: a wipe writes nothing",
       {{0, nullptr, ""}, {10, "a", "\ra"}, {20, nullptr, "\r \r"}, {30, nullptr, ""}}},
      // Characters beyond ASCII may be drawn two columns wide.
      {"wide characters are wiped with two columns each",
       {{0, "X4\u2026 1", "\rX4\u2026 1"},
        {200, "\uB3D9", "\r\uB3D9    "},
        {300, nullptr, "\r      \r"}}},
  };
  for (const Case& c : cases) {
    std::chrono::steady_clock::time_point now{};
    std::string written;
    StatusLine status([&](std::string_view text) { written += text; }, 100ms, [&] { return now; });
    std::string all;
    for (const Step& s : c.steps) {
      now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(s.at);
      written.clear();
      if (s.text) {
        status.show(s.text);
      } else {
        status.clear();
      }
      EXPECT_EQ(written, s.writes) << c.what << ", at " << s.at;
      all += written;
    }
    // Every case ends wiped: the row is blank and the cursor at its start.
    EXPECT_EQ(screenOf(all), "") << c.what;
    EXPECT_EQ(screenOf(all + "next"), "next") << c.what;
  }
}

// A new step replaces the last one's text at once, however soon it comes,
// and is rate-limited like any other text from then on.
TEST(StatusLine, ANewStepShowsAtOnceWithinTheInterval) {
  std::chrono::steady_clock::time_point now{};
  std::string written;
  StatusLine status([&](std::string_view text) { written += text; }, 100ms, [&] { return now; });
  status.show("Checking");
  now += 10ms;
  written.clear();
  status.showNow("Looking around");
  EXPECT_EQ(written, "\rLooking around");
  now += 10ms;
  written.clear();
  status.show("Checking");
  EXPECT_EQ(written, "");
  now += 100ms;
  status.show("Checking");
  EXPECT_EQ(written, "\rChecking      ");
  status.clear();
  EXPECT_EQ(screenOf(written), "");
}

}  // namespace
