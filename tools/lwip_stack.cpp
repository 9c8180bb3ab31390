#include "lwip_stack.hpp"

// Only lwIP's socket headers here, not the system's: the two define the same
// names. The system's TUN calls are in tun.cpp.
#include "lwip/opt.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tun.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// The largest packet on the link: the TUN device's MTU.
constexpr std::size_t kMtu = 1500;

// A TCP segment's header fields, as they came.
struct Segment {
  std::uint32_t source = 0;  // IPv4 addresses, in network byte order
  std::uint32_t destination = 0;
  std::uint16_t sourcePort = 0, destinationPort = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::size_t length = 0;  // of its data
};

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The TCP segment in IPv4 packet `p`, if it holds one whole.
std::optional<Segment> tcpSegment(const unsigned char* p, std::size_t n) {
  if (n < 20 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const std::size_t ipHead = std::size_t{p[0] & 15u} * 4;
  const std::size_t total = std::size_t{p[2]} << 8 | p[3];
  if (total > n || ipHead + 20 > total) return std::nullopt;
  const unsigned char* tcp = p + ipHead;
  const std::size_t tcpHead = (std::size_t{tcp[12]} >> 4) * 4;
  if (tcpHead < 20 || ipHead + tcpHead > total) return std::nullopt;
  Segment s;
  std::memcpy(&s.source, p + 12, 4);
  std::memcpy(&s.destination, p + 16, 4);
  s.sourcePort = static_cast<std::uint16_t>(tcp[0] << 8 | tcp[1]);
  s.destinationPort = static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3]);
  s.seq = be32(tcp + 4);
  s.ack = be32(tcp + 8);
  s.flags = tcp[13];
  s.length = total - ipHead - tcpHead;
  return s;
}

// Each packet on the link as a line of a file: microseconds since the start,
// "in" (to lwIP) or "out", the ports, the flags (S F R P A, "." for none),
// the sequence and acknowledgement numbers and the length of the data:
//   "1234 in 40000>80 S seq=123 ack=0 len=0"
class WireLog {
 public:
  explicit WireLog(const std::string& path) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "w");
  }
  ~WireLog() {
    if (file_) std::fclose(file_);
  }
  WireLog(const WireLog&) = delete;
  WireLog& operator=(const WireLog&) = delete;

  bool failed(const std::string& path) const { return !path.empty() && !file_; }

  void note(const char* way, const unsigned char* p, std::size_t n) {
    if (!file_) return;
    const std::optional<Segment> s = tcpSegment(p, n);
    if (!s) return;
    std::string flags;
    for (const auto& [bit, letter] : {std::pair{kSyn, 'S'}, {kFin, 'F'}, {kRst, 'R'}, {kPsh, 'P'},
                                      {kAck, 'A'}}) {
      if (s->flags & bit) flags += letter;
    }
    if (flags.empty()) flags = ".";
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
    const std::lock_guard lock(mutex_);
    std::fprintf(file_, "%lld %s %u>%u %s seq=%u ack=%u len=%zu\n",
                 static_cast<long long>(us.count()), way, unsigned{s->sourcePort},
                 unsigned{s->destinationPort}, flags.c_str(), s->seq, s->ack, s->length);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
  Clock::time_point start_ = Clock::now();
};

// When each connection's first data reached lwIP, by the client's address
// and port; a new handshake from the same address and port starts afresh.
class Arrivals {
 public:
  void note(const Segment& s) {
    const Key key{s.source, s.sourcePort};
    const std::lock_guard lock(mutex_);
    if (s.flags & kSyn) {
      first_.erase(key);
    } else if (s.length > 0) {
      first_.try_emplace(key, Clock::now());
    }
  }

  std::optional<Clock::time_point> firstData(std::uint32_t address, std::uint16_t port) {
    const std::lock_guard lock(mutex_);
    const auto it = first_.find(Key{address, port});
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }

 private:
  using Key = std::pair<std::uint32_t, std::uint16_t>;
  std::mutex mutex_;
  std::map<Key, Clock::time_point> first_;
};

// The link: the TUN device's descriptor and lwIP's interface on it.
struct Link {
  int fd = -1;
  netif interface{};
  WireLog log;
  Arrivals arrivals;
  explicit Link(const std::string& wireLog) : log(wireLog) {}
};

// lwIP's output on the link: each packet written to the TUN device whole.
err_t output(struct netif* interface, struct pbuf* p, const ip4_addr_t*) {
  Link& link = *static_cast<Link*>(interface->state);
  std::array<unsigned char, kMtu> packet;
  if (p->tot_len > packet.size()) return ERR_BUF;
  const u16_t n = pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  link.log.note("out", packet.data(), n);
  for (;;) {
    const ssize_t w = ::write(link.fd, packet.data(), n);
    if (w >= 0 || errno != EINTR) break;
  }
  return ERR_OK;
}

err_t initInterface(struct netif* interface) {
  interface->name[0] = 't';
  interface->name[1] = 'n';
  interface->mtu = kMtu;
  interface->output = output;
  interface->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

// Reads every packet the system sends on the link and hands it to lwIP.
[[noreturn]] void readLink(Link& link) {
  std::array<unsigned char, 65536> packet;
  for (;;) {
    const ssize_t n = ::read(link.fd, packet.data(), packet.size());
    if (n <= 0) continue;
    const auto size = static_cast<std::size_t>(n);
    link.log.note("in", packet.data(), size);
    if (const std::optional<Segment> s = tcpSegment(packet.data(), size)) link.arrivals.note(*s);
    if (size > 0xffff) continue;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size), PBUF_RAM);
    if (p == nullptr) continue;  // out of memory: lost, as a device's radio loses it
    pbuf_take(p, packet.data(), static_cast<u16_t>(size));
    if (link.interface.input(p, &link.interface) != ERR_OK) pbuf_free(p);
  }
}

// Runs `work` in lwIP's own thread, which all of its core's state belongs
// to, and waits for its result.
long inLwipThread(long (*work)()) {
  struct Call {
    long (*work)();
    std::promise<long> result;
  } call{work, {}};
  std::future<long> done = call.result.get_future();
  tcpip_callback(
      [](void* arg) {
        Call& c = *static_cast<Call*>(arg);
        c.result.set_value(c.work());
      },
      &call);
  return done.get();
}

class Sockets final : public LwipSockets {
 public:
  explicit Sockets(std::unique_ptr<Link> link) : link_(std::move(link)) {}

  int listen(const std::string& address, int port, int backlog, bool nonBlocking,
             int& bound) override {
    const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_len = sizeof addr;
    addr.sin_family = AF_INET;
    addr.sin_port = lwip_htons(static_cast<u16_t>(port));
    socklen_t len = sizeof addr;
    if (!lwip_inet_pton(AF_INET, address.c_str(), &addr.sin_addr) ||
        lwip_bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        lwip_listen(fd, backlog) != 0 ||
        (nonBlocking && lwip_fcntl(fd, F_SETFL, O_NONBLOCK) != 0) ||
        lwip_getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      lwip_close(fd);
      return -1;
    }
    bound = lwip_ntohs(addr.sin_port);
    return fd;
  }
  int accept(int listener) override { return lwip_accept(listener, nullptr, nullptr); }
  void setNoDelay(int fd) override {
    const int yes = 1;
    lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  int poll(pollfd* fds, nfds_t count, int ms) override { return lwip_poll(fds, count, ms); }
  long recv(int fd, char* buffer, std::size_t room) override {
    return lwip_recv(fd, buffer, room, 0);
  }
  long send(int fd, const char* bytes, std::size_t size) override {
    return lwip_send(fd, bytes, size, MSG_DONTWAIT);
  }
  void close(int fd) override { lwip_close(fd); }
  // The server has read nothing of a connection it has just taken: what
  // arrived on it is unread.
  std::optional<Clock::time_point> unreadSince(int fd) override {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (lwip_getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    return link_->arrivals.firstData(peer.sin_addr.s_addr, lwip_ntohs(peer.sin_port));
  }

  long rest() override {
    return inLwipThread([] {
      long ended = 0;
      while (tcp_tw_pcbs != nullptr) {
        // A connection in TIME_WAIT ends without a word to its peer.
        tcp_abort(tcp_tw_pcbs);
        ++ended;
      }
      return ended;
    });
  }

  long timeWaits() override {
    return inLwipThread([] {
      long count = 0;
      for (const struct tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) ++count;
      return count;
    });
  }

 private:
  std::unique_ptr<Link> link_;
};

}  // namespace

std::expected<std::unique_ptr<LwipSockets>, std::string> startLwip(const LwipLink& how) {
  ip4_addr_t address, system, all;
  if (!ip4addr_aton(how.address.c_str(), &address)) {
    return std::unexpected("not an IPv4 address: " + how.address);
  }
  if (!ip4addr_aton(how.system.c_str(), &system)) {
    return std::unexpected("not an IPv4 address: " + how.system);
  }
  IP4_ADDR(&all, 255, 255, 255, 255);
  auto link = std::make_unique<Link>(how.wireLog);
  if (link->log.failed(how.wireLog)) return std::unexpected("cannot write " + how.wireLog);
  const std::expected<int, std::string> fd = makeTun(how.device, how.system, how.address, false);
  if (!fd) return std::unexpected(fd.error());
  link->fd = *fd;

  struct Start {
    Link& link;
    ip4_addr_t address, mask, gateway;
    std::promise<void> done;
  } start{*link, address, all, system, {}};
  std::future<void> started = start.done.get_future();
  tcpip_init(
      [](void* arg) {
        Start& s = *static_cast<Start*>(arg);
        netif_add(&s.link.interface, &s.address, &s.mask, &s.gateway, &s.link, initInterface,
                  tcpip_input);
        netif_set_default(&s.link.interface);
        netif_set_up(&s.link.interface);
        s.done.set_value();
      },
      &start);
  started.get();
  std::thread([&l = *link] { readLink(l); }).detach();
  return std::make_unique<Sockets>(std::move(link));
}

}  // namespace sim
