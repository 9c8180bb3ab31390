#include "tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

std::unexpected<std::string> failed(const std::string& what) {
  return std::unexpected(what + ": " + std::strerror(errno));
}

ifreq request(const std::string& name) {
  ifreq r{};
  std::memcpy(r.ifr_name, name.data(), std::min(name.size(), sizeof r.ifr_name - 1));
  return r;
}

std::expected<sockaddr, std::string> inetAddress(const std::string& text) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + text);
  }
  sockaddr out{};
  static_assert(sizeof in <= sizeof out);
  std::memcpy(&out, &in, sizeof in);
  return out;
}

// A socket for the interface calls, closed with the object.
struct ControlSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~ControlSocket() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> bringUp(int sock, const std::string& name) {
  ifreq r = request(name);
  if (::ioctl(sock, SIOCGIFFLAGS, &r) != 0) return failed("cannot read the flags of " + name);
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  if (::ioctl(sock, SIOCSIFFLAGS, &r) != 0) return failed("cannot bring " + name + " up");
  return {};
}

}  // namespace

std::expected<int, std::string> makeTun(const std::string& name, const std::string& self,
                                        const std::string& peer, bool nonBlocking) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected("bad interface name: " + name);
  const auto selfAddress = inetAddress(self);
  if (!selfAddress) return std::unexpected(selfAddress.error());
  const auto peerAddress = inetAddress(peer);
  if (!peerAddress) return std::unexpected(peerAddress.error());

  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
  if (fd < 0) return failed("cannot open /dev/net/tun");
  auto fail = [fd](std::unexpected<std::string> why) {
    ::close(fd);
    return why;
  };
  ifreq r = request(name);
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &r) != 0) return fail(failed("cannot make TUN device " + name));

  const ControlSocket sock;
  if (sock.fd < 0) return fail(failed("cannot make a socket"));
  r = request(name);
  r.ifr_addr = *selfAddress;
  if (::ioctl(sock.fd, SIOCSIFADDR, &r) != 0) return fail(failed("cannot set the address of " + name));
  r = request(name);
  r.ifr_dstaddr = *peerAddress;
  if (::ioctl(sock.fd, SIOCSIFDSTADDR, &r) != 0) return fail(failed("cannot set the peer of " + name));
  for (const std::string& device : {name, std::string("lo")}) {
    if (auto up = bringUp(sock.fd, device); !up) return fail(std::unexpected(up.error()));
  }
  return fd;
}

std::expected<void, std::string> routeThrough(const std::string& name, const std::string& to) {
  const auto address = inetAddress(to);
  if (!address) return std::unexpected(address.error());
  rtentry route{};
  route.rt_dst = *address;
  sockaddr_in all{};
  all.sin_family = AF_INET;
  all.sin_addr.s_addr = 0xffffffff;
  std::memcpy(&route.rt_genmask, &all, sizeof all);
  route.rt_flags = RTF_UP | RTF_HOST;
  std::string device = name;
  route.rt_dev = device.data();
  const ControlSocket sock;
  if (sock.fd < 0) return failed("cannot make a socket");
  if (::ioctl(sock.fd, SIOCADDRT, &route) != 0 && errno != EEXIST) {
    return failed("cannot route " + to + " through " + name);
  }
  return {};
}

std::expected<void, std::string> forwardIpv4() {
  // The namespace of the calling thread is the one its /proc/sys/net shows.
  const int fd = ::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failed("cannot open /proc/sys/net/ipv4/ip_forward");
  const bool written = ::write(fd, "1\n", 2) == 2;
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!written) return failed("cannot let the system forward IPv4 packets");
  return {};
}

}  // namespace sim
