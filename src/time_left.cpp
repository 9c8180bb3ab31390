#include "time_left.hpp"

#include <algorithm>
#include <cmath>

namespace {

// How many books before a book tell what a usual one takes, and how many
// of them must be there before any book counts as unusually slow.
constexpr std::size_t kUsualOf = 49;
constexpr std::size_t kUsualFrom = 9;
// A book beyond this many times the usual one counts as this many.
constexpr double kSlowBook = 4.0;
// How many standard errors the growth must stand out by to count in full.
constexpr double kStandsOut = 2.0;

struct Spread {
  double mean;
  double variance;
};

}  // namespace

void TimeLeft::add(double seconds) {
  double counted = seconds;
  if (recent_.size() >= kUsualFrom) {
    std::vector<double> sorted = recent_;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    counted = std::min(seconds, kSlowBook * *middle);
  }
  recent_.push_back(seconds);
  if (recent_.size() > kUsualOf) recent_.erase(recent_.begin());
  counted_.push_back(counted_.back() + counted);
  squared_.push_back(squared_.back() + counted * counted);
  whole_.push_back(whole_.back() + seconds);
}

std::optional<std::chrono::milliseconds> TimeLeft::update(std::size_t done, std::size_t total,
                                                          Clock::time_point now) {
  if (!start_) {
    start_ = now;
    last_ = now;
    first_ = done;
    done_ = done;
    return std::nullopt;
  }
  if (done <= done_) return std::nullopt;
  const double spent = std::chrono::duration<double>(now - last_).count();
  const std::size_t added = done - done_;
  for (std::size_t i = 0; i < added; ++i) add(spent / static_cast<double>(added));
  done_ = done;
  last_ = now;

  const std::size_t timed = done - first_;
  if (timed < kWarmUpBooks || now - *start_ < kWarmUp || done >= total) return std::nullopt;

  // The earlier and the later half of the books timed, with the place of
  // each half's middle book.
  const std::size_t half = timed / 2;
  const auto spread = [this](std::size_t from, std::size_t to) {
    const auto n = static_cast<double>(to - from);
    const double sum = counted_[to] - counted_[from];
    const double squares = squared_[to] - squared_[from];
    const double mean = sum / n;
    return Spread{mean, std::max(0.0, (squares - sum * mean) / (n - 1))};
  };
  const Spread earlier = spread(0, half);
  const Spread later = spread(half, timed);
  const double first = static_cast<double>(first_);
  const double earlierAt = first + static_cast<double>(half - 1) / 2;
  const double laterAt = first + static_cast<double>(half + timed - 1) / 2;

  double growth = 0;  // seconds more per book for each place further down
  const double rise = later.mean - earlier.mean;
  if (rise > 0) {
    const double error2 = earlier.variance / static_cast<double>(half) +
                          later.variance / static_cast<double>(timed - half);
    const double weight = std::max(0.0, 1 - kStandsOut * kStandsOut * error2 / (rise * rise));
    growth = std::min(weight * rise / (laterAt - earlierAt), later.mean / laterAt);
  }
  const double slowShare = (whole_[timed] - counted_[timed]) / static_cast<double>(timed);

  // The books left lie at places done to total - 1: their mean time is the
  // line's value at their middle place.
  const auto left = static_cast<double>(total - done);
  const double middle = (static_cast<double>(done) + static_cast<double>(total) - 1) / 2;
  const double perBook = later.mean + slowShare + growth * (middle - laterAt);
  const double seconds = left * std::max(0.0, perBook);
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

namespace {

// The steps an estimate is told in, in seconds, by number: 10 to 50 s, then
// 1 to 59 min, then 60 min on in steps of 5.
constexpr std::size_t kFirstMinute = 5;
constexpr std::size_t kFirstHour = 64;

long long stepSeconds(std::size_t step) {
  const auto k = static_cast<long long>(step);
  if (step < kFirstMinute) return (k + 1) * 10;
  if (step < kFirstHour) return (k - 4) * 60;
  return 3600 + (k - static_cast<long long>(kFirstHour)) * 300;
}

std::size_t nearestStep(double seconds) {
  if (seconds < 55) return static_cast<std::size_t>(std::clamp(std::llround(seconds / 10) - 1, 0LL, 4LL));
  if (seconds < 3570) return static_cast<std::size_t>(std::llround(seconds / 60) + 4);
  return kFirstHour + static_cast<std::size_t>(std::llround((seconds - 3600) / 300));
}

std::string wordsOf(long long seconds) {
  std::string out = "about ";
  if (seconds < 60) {
    out += std::to_string(seconds) + " s";
  } else if (seconds < 3600) {
    out += std::to_string(seconds / 60) + " min";
  } else {
    out += std::to_string(seconds / 3600) + " h";
    if (const long long minutes = seconds % 3600 / 60; minutes > 0) {
      out += ' ';
      out += std::to_string(minutes) + " min";
    }
  }
  return out + " left";
}

}  // namespace

std::string TimeLeftWords::say(std::chrono::milliseconds left) {
  // Beyond any sync's length, so that the steps' arithmetic stays in range.
  const double seconds = std::min(std::chrono::duration<double>(left).count(), 1e7);
  std::size_t step = nearestStep(seconds);
  if (shown_ && (step == *shown_ + 1 || step + 1 == *shown_)) {
    // Next to the step shown: only an estimate a quarter of the way past
    // the middle between the two moves it.
    const auto at = static_cast<double>(stepSeconds(*shown_));
    const auto next = static_cast<double>(stepSeconds(step));
    if (std::abs(seconds - at) < 0.75 * std::abs(next - at)) step = *shown_;
  }
  shown_ = step;
  return wordsOf(stepSeconds(step));
}
