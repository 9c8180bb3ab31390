// The passing line at the foot of a console: what it writes, how often, and
// that wiping it leaves nothing to be seen.
#include "status_line.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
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

// A line as wide as the console would wrap, and a carriage return would then
// go back only to the start of the second row, leaving the first behind: the
// tail is left off where the two do not fit, a text too wide alone is cut,
// and covering and wiping go no further than the row.
TEST(StatusLine, NeverTakesTheConsolesWholeWidth) {
  struct Shown {
    std::size_t width;
    const char* text;  // null: wipe
    const char* tail;
    std::string writes;
    std::string seen;  // the console's row after it
  };
  struct Case {
    const char* what;
    std::vector<Shown> steps;
  };
  const Case cases[] = {
      {"text and tail fit",
       {{20, "12 of 30", " \u00b7 5 s", "\r12 of 30 \u00b7 5 s", "12 of 30 \u00b7 5 s"},
        {20, nullptr, "", "\r               \r", ""}}},
      {"the tail is left off where both do not fit",
       {{20, "Reading 12 of 300", " \u00b7 about 5 s", "\rReading 12 of 300", "Reading 12 of 300"}}},
      {"a text too wide alone is cut",
       {{20, "Reading books from X4\u2026 12 of 300", "", "\rReading books from ", "Reading books from"}}},
      // Each character beyond ASCII counts two columns.
      {"a cut falls between characters",
       {{12, "\u2026\u2026\u2026\u2026\u2026\u20261", "", "\r\u2026\u2026\u2026\u2026\u2026",
         "\u2026\u2026\u2026\u2026\u2026"}}},
      {"after the console narrows, covering and wiping stay within the row",
       {{40, "Reading books from X4\u2026 12 of 300", "", "\rReading books from X4\u2026 12 of 300",
         "Reading books from X4\u2026 12 of 300"},
        {20, "13 of 300", "", "\r13 of 300          ", "13 of 300"},
        {20, nullptr, "", "\r                   \r", ""}}},
      {"an unknown width writes the text whole",
       {{0, "Reading books from X4\u2026 12 of 300", " \u00b7 about 5 s",
         "\rReading books from X4\u2026 12 of 300 \u00b7 about 5 s",
         "Reading books from X4\u2026 12 of 300 \u00b7 about 5 s"}}},
  };
  for (const Case& c : cases) {
    std::chrono::steady_clock::time_point now{};
    std::size_t width = 0;
    std::string written;
    StatusLine status([&](std::string_view text) { written += text; }, 100ms, [&] { return now; },
                      [&]() -> std::optional<std::size_t> {
                        if (width == 0) return std::nullopt;
                        return width;
                      });
    std::string all;  // since the width last changed: a console redraws its rows then
    for (const Shown& s : c.steps) {
      now += 200ms;
      if (s.width != width) all.clear();
      width = s.width;
      written.clear();
      if (s.text) {
        status.show(s.text, s.tail);
      } else {
        status.clear();
      }
      EXPECT_EQ(written, s.writes) << c.what << ", at width " << s.width;
      all += written;
      // One row, however wide: nothing wrapped.
      EXPECT_EQ(screenOf(all, s.width == 0 ? 80 : s.width), s.seen) << c.what << ", at width " << s.width;
    }
  }
}

}  // namespace
