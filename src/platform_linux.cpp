// The platform layer on Linux. Linux's rather than any POSIX system's: the
// executable's path is read from /proc, and the sockets use TCP_QUICKACK and
// the datagram's whole length that MSG_TRUNC reports, which are Linux's own.
#include "platform.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
// linux/tcp.h, not netinet/tcp.h: its tcp_info has every field the kernel
// fills in.
#include <linux/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

void write(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is ignored
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

class SystemEnv final : public Env {
 public:
  std::string get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }

  Result<std::string> executablePath() const override {
    std::string path(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
      if (n < 0) return fail(std::string("executable path: ") + std::strerror(errno));
      if (static_cast<std::size_t>(n) < path.size()) {
        path.resize(static_cast<std::size_t>(n));
        return path;
      }
      path.resize(path.size() * 2);
    }
  }

  Result<std::string> workingDirectory() const override {
    std::string path(256, '\0');
    for (;;) {
      if (::getcwd(path.data(), path.size()) != nullptr) {
        path.resize(std::strlen(path.c_str()));
        return path;
      }
      if (errno != ERANGE) return fail(std::string("working directory: ") + std::strerror(errno));
      path.resize(path.size() * 2);
    }
  }

  Result<std::string> readFile(const std::string& path) const override {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail("open " + path + ": " + std::strerror(errno));
    std::string data;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, got);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return fail("read " + path + ": read error");
    return data;
  }
};

}  // namespace

const Env& systemEnv() {
  static const SystemEnv env;
  return env;
}

void init() {
  // A standard descriptor closed at start gets the null device: otherwise the
  // next file or connection opened would take its number, and what is written
  // to standard output or error would go there.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);  // the lowest free number: `fd`
    if (null > fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void writeOut(std::string_view text) { write(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { write(STDERR_FILENO, text); }

bool outIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::size_t> consoleColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

void waitForEnter() {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

std::string directoryOf(std::string_view path) {
  const auto cut = path.rfind('/');
  if (cut == path.npos) return {};
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

bool acknowledgeAtOnce(Socket socket) {
  // Linux acknowledges at once at the start of a connection but falls back
  // to delayed acknowledgements (40 ms) as requests and answers alternate;
  // this switches back for a while, so it has to be renewed before each wait.
  const int on = 1;
  setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  return false;
}

void closeSocket(Socket socket) { ::close(static_cast<int>(socket)); }

Result<Socket> openSocket(int family, int type, int protocol) {
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return fail(std::string("socket: ") + std::strerror(errno));
  return static_cast<Socket>(s);
}

Result<Socket> startConnection(const SocketAddress& to) {
  sockaddr_storage address{};
  std::memcpy(&address, to.bytes.data(), to.length);
  const int s = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const auto length = static_cast<socklen_t>(to.length);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
      errno != EINPROGRESS) {
    const int error = errno;
    ::close(s);
    return fail(std::string("connect: ") + std::strerror(error));
  }
  return static_cast<Socket>(s);
}

const std::chrono::milliseconds kLeastResendWait{200};  // TCP_RTO_MIN

namespace {

// poll() for up to `wait` (none when negative), again when a signal cuts
// it short: what it returned.
int pollFor(pollfd* fds, nfds_t count, std::chrono::milliseconds wait) {
  const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
  int ready;
  do {
    ready = ::poll(fds, count, ms);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

}  // namespace

ConnectionState connectionState(Socket socket, std::chrono::milliseconds wait) {
  const int s = static_cast<int>(socket);
  pollfd p{s, POLLIN | POLLOUT, 0};
  const int ready = pollFor(&p, 1, wait);
  if (ready < 0) return ConnectionState::Broken;
  if (ready == 0) return ConnectionState::Pending;
  if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) return ConnectionState::Broken;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return ConnectionState::Broken;
  }
  return ConnectionState::MadeAndQuiet;
}

Handshake handshake(Socket socket, std::chrono::milliseconds wait) {
  const int s = static_cast<int>(socket);
  pollfd p{s, POLLOUT, 0};
  const int ready = pollFor(&p, 1, wait);
  if (ready < 0) return Handshake::Failed;
  if (ready == 0) return Handshake::Pending;
  int error = 0;
  socklen_t length = sizeof error;
  if ((p.revents & (POLLERR | POLLHUP)) != 0 ||
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return Handshake::Failed;
  }
  return Handshake::Made;
}

void awaitHandshakes(std::span<const Socket> sockets, std::chrono::milliseconds wait) {
  std::vector<pollfd> p;
  for (const Socket s : sockets) p.push_back({static_cast<int>(s), POLLOUT, 0});
  pollFor(p.data(), p.size(), wait);
}

Status finishConnect(Socket socket) {
  // The first connect() after a non-blocking connection is made succeeds,
  // and only then is the socket connected for good, refusing another
  // (EISCONN) as Windows does.
  const int s = static_cast<int>(socket);
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      (::connect(s, reinterpret_cast<const sockaddr*>(&peer), peerLength) != 0 && errno != EISCONN)) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  return {};
}

std::optional<SendState> sendState(Socket socket) {
  const int s = static_cast<int>(socket);
  // The bytes in the send queue are those not sent yet and those sent but
  // not acknowledged; the count of segments sent again covers the
  // connection's whole life, its handshake included, and the count of
  // segments with data that came in holds those that came out of order.
  int queued = 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::ioctl(s, SIOCOUTQ, &queued) != 0 ||
      ::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::nullopt;
  }
  // Of the segments that came in, the handshake's is one without data.
  return SendState{.allAcknowledged = queued == 0,
                   .resent = info.tcpi_total_retrans > 0,
                   .answerArriving = info.tcpi_data_segs_in > 0,
                   .acknowledgedAlone = info.tcpi_segs_in > info.tcpi_data_segs_in + 1};
}

std::optional<Ipv4> ipv4Of(const SocketAddress& address) {
  sockaddr_in in{};
  if (address.length < sizeof in) return std::nullopt;
  std::memcpy(&in, address.bytes.data(), sizeof in);
  if (in.sin_family != AF_INET) return std::nullopt;
  return Ipv4{ntohl(in.sin_addr.s_addr)};
}

std::vector<Ipv4> interfaceBroadcasts() {
  std::vector<Ipv4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    const unsigned flags = i->ifa_flags;
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!mayReachX4({.up = (flags & IFF_UP) != 0,
                     .broadcast = (flags & IFF_BROADCAST) != 0,
                     .loopback = (flags & IFF_LOOPBACK) != 0,
                     .pointToPoint = (flags & IFF_POINTOPOINT) != 0})) {
      continue;
    }
    // The broadcast address the system lists is not used: an address added
    // without one ("ip addr add 10.9.0.5/24 dev eth0") lists its own address
    // there. The netmask always comes with the address.
    if (i->ifa_netmask == nullptr) continue;
    sockaddr_in a{};
    sockaddr_in mask{};
    std::memcpy(&a, i->ifa_addr, sizeof a);
    std::memcpy(&mask, i->ifa_netmask, sizeof mask);
    // Linux keeps a prefix length, so the netmask's one bits are all in front.
    const auto prefix = static_cast<unsigned>(std::countl_one(ntohl(mask.sin_addr.s_addr)));
    if (const std::optional<Ipv4> b = subnetBroadcast(Ipv4{ntohl(a.sin_addr.s_addr)}, prefix)) {
      out.push_back(*b);
    }
  }
  ::freeifaddrs(list);
  return out;
}

Result<UdpSocket> UdpSocket::open() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  return UdpSocket(static_cast<Socket>(s));
}

void UdpSocket::close() {
  if (socket_ == kNoSocket) return;
  ::close(static_cast<int>(socket_));
  socket_ = kNoSocket;
}

Status UdpSocket::sendTo(Ipv4 to, std::uint16_t port, std::string_view bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(to.value);
  a.sin_port = htons(port);
  for (;;) {
    const ssize_t n = ::sendto(static_cast<int>(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("send to " + toText(to) + ": " + std::strerror(errno));
    sent_ = true;
    return {};
  }
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::receive(std::span<char> buffer,
                                                              std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + wait;
  const int s = static_cast<int>(socket_);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (!sent_) {
      ::poll(nullptr, 0, static_cast<int>(left));
      continue;
    }
    pollfd p{s, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::string("receive: ") + std::strerror(errno));
    if (ready == 0) continue;  // the time is checked above
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC: the datagram's whole length, even when the buffer holds less.
    const ssize_t n = ::recvfrom(s, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == ECONNREFUSED) continue;  // an earlier send found no listener
    if (n < 0) return fail(std::string("receive: ") + std::strerror(errno));
    const auto length = static_cast<std::size_t>(n);
    return Datagram{Ipv4{ntohl(from.sin_addr.s_addr)}, ntohs(from.sin_port),
                    std::min(length, buffer.size()), length <= buffer.size()};
  }
}

}  // namespace platform
