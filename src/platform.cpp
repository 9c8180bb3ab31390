// The part of the platform layer that is the same on every system. Each
// system's own calls are in a file of their own, platform_linux.cpp and
// platform_windows.cpp, and the build compiles the one for its target
// (cmake/sources.cmake).
#include "platform.hpp"

#include <optional>
#include <string>
#include <utility>

namespace platform {

std::string toText(Ipv4 address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address.value >> shift) & 0xFF);
  }
  return out;
}

std::optional<Ipv4> subnetBroadcast(Ipv4 address, unsigned prefixLength) {
  if (prefixLength > 30) return std::nullopt;
  return Ipv4{address.value | (0xFFFFFFFFu >> prefixLength)};
}

bool mayReachX4(LinkFlags flags) {
  return flags.up && flags.broadcast && !flags.loopback && !flags.pointToPoint;
}

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)), sent_(other.sent_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNoSocket);
    sent_ = other.sent_;
  }
  return *this;
}

}  // namespace platform
