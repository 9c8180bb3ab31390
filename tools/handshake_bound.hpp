// How long raw-sync lets a handshake take before it takes it for lost and
// connects afresh: near the link's round trip, as measured on the run's
// earlier connections, with a margin for jitter. Pure arithmetic, fed the
// handshakes' durations; Linux and Windows alike.

#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace sim {

class HandshakeBound {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Before any handshake was measured.
  static constexpr std::chrono::milliseconds kFirst{200};
  // The bound is taken from this many of the last handshakes.
  static constexpr std::size_t kKept = 16;

  // A handshake that completed, and how long it took from its SYN.
  void measured(Duration took) {
    recent_.push_back(took);
    if (recent_.size() > kKept) recent_.erase(recent_.begin());
  }

  // How long an attempt may take after `replaced` attempts for the same
  // request were given up in turn: twice the longest of the last handshakes
  // measured, and 2 ms more (kFirst before any), doubled for each of them.
  Duration after(int replaced) const {
    Duration bound = kFirst;
    if (!recent_.empty()) {
      bound = 2 * *std::max_element(recent_.begin(), recent_.end()) + std::chrono::milliseconds(2);
    }
    return bound * (1LL << std::clamp(replaced, 0, 16));
  }

 private:
  std::vector<Duration> recent_;
};

}  // namespace sim
