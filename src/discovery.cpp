#include "discovery.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

namespace discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr platform::Ipv4 kLimitedBroadcast{0xFFFFFFFFu};

}  // namespace

Result<std::vector<platform::Ipv4>> findDevices(const Search& search) {
  if (search.targets.empty()) return std::vector<platform::Ipv4>{};
  Result<platform::UdpSocket> socket = platform::UdpSocket::open();
  if (!socket) return std::unexpected(socket.error());

  std::set<platform::Ipv4> found;
  std::array<char, kMaxAnswer> buffer{};
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + search.window;
  int sends = 0;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    Clock::time_point until = end;
    if (sends < kSends) {
      const Clock::time_point due = start + search.window * sends / kSends;
      if (now >= due) {
        for (const platform::Ipv4 target : search.targets) {
          (void)socket->sendTo(target, search.port, kHello);
        }
        ++sends;
        continue;
      }
      until = due;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const Result<std::optional<platform::UdpSocket::Datagram>> got = socket->receive(buffer, wait);
    if (!got) return std::unexpected(got.error());
    if (!*got) continue;
    const platform::UdpSocket::Datagram& d = **got;
    const std::string_view text(buffer.data(), d.size);
    if (d.whole && text.starts_with(kAnswerPrefix) && found.size() < kMaxDevices) {
      found.insert(d.from);
    }
  }
  return std::vector<platform::Ipv4>(found.begin(), found.end());
}

std::vector<platform::Ipv4> broadcastTargets() {
  std::vector<platform::Ipv4> targets;
  for (const platform::Ipv4 a : platform::interfaceBroadcasts()) {
    if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
  }
  if (std::find(targets.begin(), targets.end(), kLimitedBroadcast) == targets.end()) {
    targets.push_back(kLimitedBroadcast);
  }
  return targets;
}

}  // namespace discovery
