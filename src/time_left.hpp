// How long the books still to be read from the X4 will take, worked out from
// how long the books read so far took, and that time in the words a reader
// needs. Pure rules: the caller tells the time.
//
// The X4 looks each download's path up twice, and each lookup scans the
// /.crosspoint folder from its start, so a book takes longer the further
// down the folder its own folder lies; the books are read in the folder's
// order. So a book's time is taken to grow in a straight line with its
// place, a + b * place, and the line is fitted to the books read so far:
// the books of the later half set how long a book takes now, and the
// difference from the earlier half how fast that grows. A pace assumed to
// stay as it is would be ever too low.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class TimeLeft {
 public:
  using Clock = std::chrono::steady_clock;

  // Nothing is told before this many books have been read since the first
  // update, nor before this much time has passed since it: the first books
  // say too little of the rest.
  static constexpr std::size_t kWarmUpBooks = 20;
  static constexpr std::chrono::seconds kWarmUp{10};

  // Takes that `done` of `total` books have been read at `now` and gives how
  // long the other `total - done` will take. The first call starts the
  // clock, whatever `done` it tells; each later call tells a `done` at least
  // as large, and the books it adds are taken to have shared the time since
  // the call before evenly. Nothing during the warm-up, once all books are
  // read, and for a call that adds no book (no new estimate is made then).
  //
  // A book that took more than four times as long as the middle one of the
  // 49 before it (once 9 are there: a stalled download, a lost packet's
  // resend) counts as four times that in the fitted line, so that a few
  // such books do not bend it; what it took beyond that is spread over all
  // books read, and expected again at that rate. The growth found counts
  // only as far as it stands out from the books' spread (by more than twice
  // its standard error), and never beyond a line through zero at the first
  // place (no book takes less than nothing).
  std::optional<std::chrono::milliseconds> update(std::size_t done, std::size_t total,
                                                  Clock::time_point now);

 private:
  std::optional<Clock::time_point> start_;
  Clock::time_point last_{};
  std::size_t first_ = 0;  // `done` at the first call: the place of the first book timed
  std::size_t done_ = 0;
  // Sums over the books timed so far, the first k in element k: their times
  // as the line counts them, those times squared, and their whole times
  // (seconds).
  std::vector<double> counted_{0.0};
  std::vector<double> squared_{0.0};
  std::vector<double> whole_{0.0};
  std::vector<double> recent_;  // whole times of the last books, oldest first

  void add(double seconds);
};

// An estimate as a reader needs it: "about 40 s left" in steps of 10 s
// under a minute, "about 25 min left" in whole minutes under an hour, and
// "about 1 h 25 min left" (or "about 2 h left") in steps of 5 minutes
// beyond. Each estimate takes the nearest step, but the step shown last
// stays until an estimate is well past the middle between it and the next
// (by a quarter of the way beyond), so that estimates near a middle do not
// make the text flicker between two values.
class TimeLeftWords {
 public:
  std::string say(std::chrono::milliseconds left);

 private:
  std::optional<std::size_t> shown_;  // the step shown last
};
