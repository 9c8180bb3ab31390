#include "discovery.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "text.hpp"

namespace discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr platform::Ipv4 kLimitedBroadcast{0xFFFFFFFFu};

// One or more characters of valid UTF-8, none of them a control character.
bool isHostName(std::string_view name) {
  if (name.empty()) return false;
  while (!name.empty()) {
    const text::Utf8Char c = text::decodeUtf8(name);
    if (c.length == 0 || c.code < 0x20 || (c.code >= 0x7F && c.code <= 0x9F)) return false;
    name.remove_prefix(c.length);
  }
  return true;
}

// 1 to 65535 in decimal digits, without a sign or a leading zero.
bool isPortNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535;
}

// The device's whole answer, read from its end (see discovery.hpp).
bool isAnswer(std::string_view datagram) {
  if (!datagram.starts_with(kAnswerPrefix)) return false;
  const std::string_view rest = datagram.substr(kAnswerPrefix.size());
  const std::size_t semicolon = rest.rfind(';');
  if (semicolon == std::string_view::npos || semicolon == 0 || rest[semicolon - 1] != ')') {
    return false;
  }
  return isHostName(rest.substr(0, semicolon - 1)) && isPortNumber(rest.substr(semicolon + 1));
}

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
    const std::string_view datagram(buffer.data(), d.size);
    if (d.port == search.port && d.whole && isAnswer(datagram) && found.size() < kMaxDevices) {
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
