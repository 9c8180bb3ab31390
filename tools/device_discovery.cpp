#include "device_discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "sim_server.hpp"

namespace sim {

namespace {

constexpr std::string_view kHello = "hello";
constexpr std::string_view kAnswer = "crosspoint (on crosspoint);81";

}  // namespace

std::expected<DiscoveryListener, std::string> listenForDiscovery(const std::string& where) {
  const auto colon = where.rfind(':');
  if (colon == std::string::npos) return std::unexpected("not ADDRESS:PORT: " + where);
  DiscoveryListener l;
  l.address = where.substr(0, colon);
  auto port = parseCount("the discovery port", where.substr(colon + 1), 65535);
  if (!port) return std::unexpected(port.error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  if (::inet_pton(AF_INET, l.address.c_str(), &addr.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + l.address);
  }
  l.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    if (l.fd >= 0) ::close(l.fd);
    return std::unexpected("cannot listen for discovery on udp " + where + ": " + why);
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

void answerDiscovery(const DiscoveryListener& listener, std::atomic<long>& datagrams) {
  char buf[1500];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(listener.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno != EINTR) pauseMs(10);
      continue;
    }
    ++datagrams;
    if (std::string_view(buf, static_cast<std::size_t>(n)) != kHello) continue;
    ::sendto(listener.fd, kAnswer.data(), kAnswer.size(), 0, reinterpret_cast<sockaddr*>(&from),
             len);
  }
}

}  // namespace sim
