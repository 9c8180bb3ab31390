// Finding the X4 on the local network when its name does not answer. While
// File Transfer is on, the device answers a UDP datagram holding exactly
// "hello", sent to its port 8134, with "crosspoint (on <hostname>);<port>"
// from its own address and that port (<port> is its upload socket's, not
// its web server's, which is always on port 80).
//
// Only the device's whole answer counts: kAnswerPrefix, a host name, ");",
// a port number, and nothing after (no line end).
// - A host name is one or more characters of valid UTF-8, none of them a
//   control character (U+0000 to U+001F, U+007F to U+009F). A name the user
//   gave the device may hold spaces, brackets, ";" and letters of any
//   script. None of these breaks the form, which is read from its end: the
//   port number follows the last ";", and ")" comes right before it.
// - A port number is 1 to 65535 in decimal digits, as the device writes
//   it: no sign, no space, no leading zero.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform.hpp"

namespace discovery {

inline constexpr std::uint16_t kPort = 8134;
inline constexpr std::string_view kHello = "hello";
// How every answer of the device begins.
inline constexpr std::string_view kAnswerPrefix = "crosspoint (on ";

// How long a search listens. "hello" goes out kSends times within it, evenly
// spread from its start: a device whose Wi-Fi dozes between beacons can miss
// one.
inline constexpr std::chrono::milliseconds kWindow{1500};
inline constexpr int kSends = 3;

// The most bytes of a datagram that are read; the device's answer is far
// shorter, so a longer datagram is none of its.
inline constexpr std::size_t kMaxAnswer = 512;
// The most devices told apart. More cannot be listed usefully, and a flood
// of answers from made-up addresses holds no more memory than this.
inline constexpr std::size_t kMaxDevices = 32;

struct Search {
  std::vector<platform::Ipv4> targets;  // where "hello" goes
  std::uint16_t port = kPort;
  std::chrono::milliseconds window = kWindow;
};

// Sends "hello" to each target's `port`, kSends times over the window, and
// listens until the window has passed (a second device may answer late, and
// must not be missed). Returns the addresses that sent the device's whole
// answer from `port`, each once, in numeric order, at most kMaxDevices of
// them; every other datagram is passed over. A send that fails (a target
// that cannot be reached from here) is passed over too. Fails only when no
// socket can be had, or reading from it fails.
Result<std::vector<platform::Ipv4>> findDevices(const Search& search);

// Where the program looks: the broadcast address of each local network the
// computer is on (platform::interfaceBroadcasts), then 255.255.255.255;
// each address once.
std::vector<platform::Ipv4> broadcastTargets();

}  // namespace discovery
