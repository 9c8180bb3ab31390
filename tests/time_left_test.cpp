// The time left of a long read of books: when it is first told, how close it
// comes on the X4's per-book time, which grows with the book's place, and
// the words it is told in. The clock is the test's own.
#include "time_left.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = TimeLeft::Clock;

constexpr Clock::time_point kStart{};

// `seconds` after the start, to the microsecond, so that sums of tenths
// land where they would on a real clock.
Clock::time_point at(double seconds) {
  return kStart + std::chrono::microseconds(std::llround(seconds * 1e6));
}

// The seconds each book of a made-up device takes, by place.
using Pace = std::function<double(std::size_t place)>;

// Feeds `total` books read at `pace` from place 0, as the sync does (0 of
// total once the listing is read, then one book at a time), and gives every
// estimate, in seconds, by the count of books done when it was made.
std::vector<std::optional<double>> estimates(const Pace& pace, std::size_t total) {
  TimeLeft timeLeft;
  std::vector<std::optional<double>> out(total + 1);
  double now = 0;
  out[0] = timeLeft.update(0, total, at(now)).transform([](auto ms) { return ms.count() / 1000.0; });
  for (std::size_t done = 1; done <= total; ++done) {
    now += pace(done - 1);
    out[done] =
        timeLeft.update(done, total, at(now)).transform([](auto ms) { return ms.count() / 1000.0; });
  }
  return out;
}

// What the books from place `done` on really take.
double truthFrom(const Pace& pace, std::size_t done, std::size_t total) {
  double sum = 0;
  for (std::size_t place = done; place < total; ++place) sum += pace(place);
  return sum;
}

TEST(TimeLeft, NothingUntilTwentyBooksAndTenSecondsThenAnEstimateForEachBook) {
  struct Case {
    const char* what;
    double perBook;
    std::size_t total;
    std::size_t first;  // books done at the first estimate; 0 for none
  };
  const Case cases[] = {
      {"quick books: ten seconds are the longer wait", 0.1, 300, 100},
      {"slow books: twenty books are", 1.0, 300, 20},
      {"the last book leaves nothing to estimate", 1.0, 20, 0},
      {"a short read is over before ten seconds", 0.1, 90, 0},
  };
  for (const Case& c : cases) {
    const auto told = estimates([&](std::size_t) { return c.perBook; }, c.total);
    std::size_t first = 0;
    for (std::size_t done = 0; done < told.size(); ++done) {
      if (told[done] && first == 0) first = done;
      if (first != 0) {
        EXPECT_EQ(told[done].has_value(), done < c.total) << c.what << ", at " << done;
      }
    }
    EXPECT_EQ(first, c.first) << c.what;
  }
}

// A count that goes on from where another left off: the books since the
// first call are what is timed, and a call that adds no book is no new
// estimate.
TEST(TimeLeft, TimesTheBooksSinceTheFirstCall) {
  TimeLeft timeLeft;
  EXPECT_FALSE(timeLeft.update(100, 200, at(0)));
  for (std::size_t done = 101; done < 120; ++done) {
    EXPECT_FALSE(timeLeft.update(done, 200, at(static_cast<double>(done - 100))));
  }
  const auto left = timeLeft.update(120, 200, at(20));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 80s);
  EXPECT_FALSE(timeLeft.update(120, 200, at(21)));
  // Books counted together shared the time since the call before.
  EXPECT_EQ(timeLeft.update(124, 200, at(24)), 76s);
}

// The X4 scans its book folder from the start for each file, so a book at
// place p takes a + b * p. The estimate fits that line; a pace taken to
// stay as it is would tell about half the time left at 10% of a library.
TEST(TimeLeft, ComesCloseWhereEachBookTakesLongerThanTheOneBefore) {
  // The share of the books whose stats are missing or empty: one download
  // in place of two, every third book.
  const auto someWithoutStats = [](std::size_t place, double seconds) {
    return place % 3 == 2 ? seconds / 2 : seconds;
  };
  // A few books held up by a stalled download: 20 s more.
  const auto someStalled = [](std::size_t place, double seconds) {
    for (const std::size_t p : {50u, 400u, 900u, 1500u, 2200u}) {
      if (place == p) return seconds + 20;
    }
    return seconds;
  };
  struct Case {
    const char* what;
    Pace pace;
    std::size_t total;
    double within;  // of the time that really was left, at 10%, 50% and 90%
  };
  const Case cases[] = {
      {"the same time per book", [](std::size_t) { return 0.5; }, 300, 0.01},
      {"growing from nothing", [](std::size_t p) { return 0.0004 * static_cast<double>(p + 1); }, 3000,
       0.02},
      {"a fixed part and a growing one",
       [](std::size_t p) { return 0.03 + 0.0003 * static_cast<double>(p); }, 3000, 0.02},
      {"every third book without stats",
       [&](std::size_t p) { return someWithoutStats(p, 0.03 + 0.0003 * static_cast<double>(p)); },
       3000, 0.03},
      {"a few stalled books",
       [&](std::size_t p) { return someStalled(p, 0.03 + 0.0003 * static_cast<double>(p)); }, 3000,
       0.08},
      // Twenty books say little, against the spread of books with and
      // without stats: the growth is not trusted in full yet (told 29% low).
      {"a small library on a slow link",
       [&](std::size_t p) { return someWithoutStats(p, 0.8 + 0.004 * static_cast<double>(p)); }, 200,
       0.3},
  };
  for (const Case& c : cases) {
    const auto told = estimates(c.pace, c.total);
    for (const double share : {0.1, 0.5, 0.9}) {
      const auto done = static_cast<std::size_t>(share * static_cast<double>(c.total));
      ASSERT_TRUE(told[done]) << c.what << ", at " << done;
      const double truth = truthFrom(c.pace, done, c.total);
      EXPECT_NEAR(*told[done] / truth, 1.0, c.within)
          << c.what << ", at " << done << ": " << *told[done] << " s told, " << truth << " s left";
    }
  }
}

// One book held up for long early on moves the estimate by its share of
// the books read, not by the line it would bend.
TEST(TimeLeft, OneStalledBookDoesNotBendTheLine) {
  const Pace steady = [](std::size_t p) { return 0.03 + 0.0003 * static_cast<double>(p); };
  const Pace stalled = [&](std::size_t p) { return steady(p) + (p == 250 ? 60.0 : 0.0); };
  const auto before = estimates(steady, 3000);
  const auto after = estimates(stalled, 3000);
  for (const std::size_t done : {260u, 300u, 600u}) {
    ASSERT_TRUE(before[done] && after[done]) << done;
    const double share = 60.0 / static_cast<double>(done);  // per book read
    EXPECT_LE(*after[done] - *before[done], 1.25 * share * static_cast<double>(3000 - done))
        << done;
  }
}

TEST(TimeLeftWords, RoundsToWhatAReaderNeedsAndHoldsAStepNearAMiddle) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, std::string>> told;  // seconds, then the words
  };
  const Case cases[] = {
      {"seconds in tens, never fewer than ten",
       {{0, "about 10 s left"}, {4, "about 10 s left"}, {44, "about 40 s left"}}},
      {"up at a middle", {{46, "about 50 s left"}}},
      {"minutes", {{56, "about 1 min left"}, {1520, "about 25 min left"}}},
      {"an hour and beyond in steps of five minutes",
       {{3580, "about 1 h left"}, {5040, "about 1 h 25 min left"}, {7320, "about 2 h left"},
        {360000, "about 100 h left"}}},
      {"a step shown stays until an estimate is a quarter of the way past the middle",
       {{1500, "about 25 min left"}, {1465, "about 25 min left"}, {1450, "about 24 min left"},
        {1475, "about 24 min left"}, {1490, "about 25 min left"}}},
      {"from minutes down to seconds", {{60, "about 1 min left"}, {53, "about 1 min left"},
                                        {52, "about 50 s left"}}},
      {"a step further away is taken at once",
       {{1500, "about 25 min left"}, {600, "about 10 min left"}, {20, "about 20 s left"}}},
  };
  for (const Case& c : cases) {
    TimeLeftWords words;
    for (const auto& [seconds, text] : c.told) {
      const auto ms = std::chrono::milliseconds(std::llround(seconds * 1000));
      EXPECT_EQ(words.say(ms), text) << c.what << ", at " << seconds << " s";
    }
  }
}

}  // namespace
