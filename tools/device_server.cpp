#include "device_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include "sim_server.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// How long the server waits for a client to take more of an answer before it
// drops the connection.
constexpr int kSendWaitMs = 5000;
// How long the device's loop sleeps when it looks for a connection and finds
// none.
constexpr int kIdleLookMs = 1;
// How many connections the device's system keeps waiting, handshake done,
// for its loop to take (the core's default); others get no answer until
// there is room.
constexpr int kDeviceBacklog = 4;
// How long the server waits for the client to close after an answer that
// said "Connection: close".
constexpr int kCloseWaitMs = 2000;
// The largest body write.
constexpr std::size_t kPiece = 4096;
// The largest request head it reads.
constexpr std::size_t kMaxHead = 16384;

// Rounded up, so that a wait until `end` does not end before it.
int msLeft(Clock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// The system's own sockets.
class SystemSockets final : public ServerSockets {
 public:
  int listen(const std::string& address, int port, int backlog, bool nonBlocking,
             int& bound) override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
  }
  int accept(int listener) override { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
  void setNoDelay(int fd) override {
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  int poll(pollfd* fds, nfds_t count, int ms) override { return ::poll(fds, count, ms); }
  long recv(int fd, char* buffer, std::size_t room) override { return ::recv(fd, buffer, room, 0); }
  long send(int fd, const char* bytes, std::size_t size) override {
    return ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void close(int fd) override { ::close(fd); }
  // The system tells how long ago the last data arrived (in ms), which for
  // a request that came whole is when it came.
  std::optional<Clock::time_point> unreadSince(int fd) override {
    int unread = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread <= 0 ||
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
      return std::nullopt;
    }
    return Clock::now() - std::chrono::milliseconds(info.tcpi_last_data_recv);
  }
};

// Waits until `fd` can be read or `ms` pass; true when it can be read.
bool readable(ServerSockets& sockets, int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = sockets.poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// How long the client may still take to close after the next connection
// has been seen: the two may reach the server in either order.
constexpr auto kOrderSlack = std::chrono::milliseconds(100);

// The connection being served, and whether another one has come in
// meanwhile (only watched when clients are served one at a time).
struct Peer {
  ServerSockets& sockets;
  int fd;
  int listener;  // -1 when not watched
  std::optional<Clock::time_point> othersSince;  // when the next connection was seen

  // Waits for `events` on the connection until `end`, noting a connection
  // that comes in meanwhile. Returns the connection's events, 0 when the time
  // is up, -1 on failure.
  int wait(short events, Clock::time_point end) {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {listener, POLLIN, 0}};
      const nfds_t count = listener < 0 || othersSince ? 1 : 2;
      const int n = sockets.poll(p, count, msLeft(end));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (count == 2 && p[1].revents != 0) othersSince = Clock::now();
      if (p[0].revents != 0 || n == 0) return p[0].revents;
      // Only the listener: go on waiting for the connection itself.
    }
  }

  // True when the next connection had to wait for this one: it was seen
  // while this one was still open, longer ago than the slack.
  bool keptOthersWaiting() const {
    return othersSince && Clock::now() - *othersSince > kOrderSlack;
  }
};

// One write of the answer: all of `bytes` handed to the system in one call
// (and more calls only for what it did not take). False once the peer is
// gone, or when it has taken nothing for the request wait.
bool writeOnce(Peer& peer, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = peer.sockets.send(peer.fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto end = Clock::now() + std::chrono::milliseconds(kSendWaitMs);
      if (peer.wait(POLLOUT, end) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string urlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

struct ReadRequest {
  WireRequest request;
  bool wantsClose = false;  // "Connection: close" or HTTP/1.0
};

// One connection's incoming bytes, read as requests.
class Reader {
 public:
  Reader(ServerSockets& sockets, int fd) : sockets_(sockets), fd_(fd) {}

  // The next request, or nothing when the peer closed, broke the protocol or
  // sent nothing within `waitMs` (then timedOut() holds).
  std::optional<ReadRequest> next(int waitMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
    std::size_t headEnd;
    while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (buffered_.size() > kMaxHead || !fill(end)) return std::nullopt;
    }
    const std::string head = buffered_.substr(0, headEnd);
    buffered_.erase(0, headEnd + 4);

    ReadRequest r;
    std::string_view rest = head;
    const std::string_view line = rest.substr(0, rest.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == line.npos || sp2 == sp1) return std::nullopt;
    r.request.method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    r.wantsClose = version != "HTTP/1.1";
    const auto q = target.find('?');
    r.request.path = urlDecode(target.substr(0, q));
    if (q != target.npos) {
      std::string_view query = target.substr(q + 1);
      while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        const auto eq = pair.find('=');
        std::string key = urlDecode(pair.substr(0, eq));
        std::string value = eq == pair.npos ? std::string() : urlDecode(pair.substr(eq + 1));
        r.request.query.emplace(std::move(key), std::move(value));
      }
    }

    std::size_t bodyLength = 0;
    std::size_t at = line.size() + 2;
    while (at < head.size()) {
      std::size_t eol = head.find("\r\n", at);
      if (eol == std::string::npos) eol = head.size();
      const std::string_view field = std::string_view(head).substr(at, eol - at);
      at = eol + 2;
      const auto colon = field.find(':');
      if (colon == field.npos) continue;
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = trim(field.substr(colon + 1));
      if (equalFold(name, "Connection")) r.wantsClose = equalFold(value, "close");
      if (equalFold(name, "Content-Length")) bodyLength = std::strtoul(std::string(value).c_str(), nullptr, 10);
    }
    // A body is read and dropped: no route takes one.
    while (buffered_.size() < bodyLength) {
      if (!fill(end)) return std::nullopt;
    }
    buffered_.erase(0, bodyLength);
    return r;
  }

  // The last wait for the peer's bytes ran out.
  bool timedOut() const { return timedOut_; }

 private:
  bool fill(Clock::time_point end) {
    if (!readable(sockets_, fd_, msLeft(end))) {
      timedOut_ = true;
      return false;
    }
    char buf[4096];
    const long n = sockets_.recv(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  ServerSockets& sockets_;
  int fd_;
  std::string buffered_;
  bool timedOut_ = false;
};

// Writes `answer` as the device does: the header block, then the body in
// writes of its own. False once the peer is gone.
bool writeAnswer(Peer& peer, WireAnswer& answer, bool keepOpen) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                     "\r\nContent-Type: " + answer.contentType + "\r\n";
  const std::size_t length = answer.read ? answer.length : answer.body.size();
  if (answer.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += keepOpen ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!writeOnce(peer, head)) return false;

  if (answer.chunked) {
    answer.chunks.emplace_back();  // the last, empty chunk
    for (const std::string& chunk : answer.chunks) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      if (!writeOnce(peer, size) || !writeOnce(peer, chunk) || !writeOnce(peer, "\r\n")) return false;
    }
    return true;
  }
  if (!answer.read) {
    std::string_view body = answer.body;
    while (!body.empty()) {
      const std::size_t n = std::min(kPiece, body.size());
      if (!writeOnce(peer, body.substr(0, n))) return false;
      body.remove_prefix(n);
    }
    return true;
  }
  // Exactly the declared length: a source that ends early breaks the
  // connection off, one that has more is cut.
  std::string piece(kPiece, '\0');
  std::size_t left = length;
  while (left > 0) {
    const std::size_t n = answer.read(piece.data(), std::min(kPiece, left));
    if (n == 0 || !writeOnce(peer, std::string_view(piece).substr(0, n))) return false;
    left -= n;
  }
  return true;
}

// Waits until the client closes the connection, reading and dropping
// whatever it still sends, for at most `ms`.
void awaitClientClose(Peer& peer, int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  for (;;) {
    const int events = peer.wait(POLLIN, end);
    if (events <= 0 || peer.sockets.recv(peer.fd, buf, sizeof buf) <= 0) return;
  }
}

long micros(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Adds `us` to `sum` and keeps the largest in `longest`, each when given.
void addUp(std::atomic<long>* sum, std::atomic<long>* longest, long us) {
  if (sum) *sum += us;
  if (longest) {
    long most = longest->load();
    while (us > most && !longest->compare_exchange_weak(most, us)) {
    }
  }
}

// How a connection served one client at a time went.
struct Served {
  bool keptOthersWaiting = false;  // the next connection had to wait for it
  bool asked = false;              // it carried a request
  Clock::time_point taken, ended;
};

// Serves the connection `fd` to its end. `listener`: the listening socket,
// watched for the next connection (one client at a time), or -1.
// `waiting`: the connection was already waiting when the server looked for
// it.
Served serveConnection(ServerSockets& sockets, int fd, int listener, bool waiting,
                       const WireHandler& handler, const WireListening& how) {
  if (how.noDelay) sockets.setNoDelay(fd);
  Served served{.taken = Clock::now(), .ended = {}};
  pauseMs(how.connectDelayMs);
  Peer peer{sockets, fd, listener, std::nullopt};
  Reader reader(sockets, fd);
  for (;;) {
    std::optional<ReadRequest> r = reader.next(how.requestWaitMs);
    if (!r) {
      if (!served.asked) {
        std::atomic<long>* count = reader.timedOut() ? how.droppedIdle : how.closedUnused;
        if (count) ++*count;
        if (!how.keepAlive) {
          addUp(how.unusedHeldUs, how.unusedLongestUs, micros(Clock::now() - served.taken));
        }
      }
      break;
    }
    served.asked = true;
    if (how.requests) ++*how.requests;
    if (waiting && how.requestsOnWaiting) ++*how.requestsOnWaiting;
    pauseMs(how.delayMs);
    WireAnswer answer = handler(r->request);
    const bool keepOpen = how.keepAlive && !r->wantsClose;
    if (!writeAnswer(peer, answer, keepOpen)) break;
    if (!keepOpen) {
      if (how.waitForClose) awaitClientClose(peer, kCloseWaitMs);
      break;
    }
  }
  served.keptOthersWaiting = peer.keptOthersWaiting();
  sockets.close(fd);
  served.ended = Clock::now();
  return served;
}

// The time held by connections without a request while a request waited
// behind them: each hold of the server, from taking such a connection to
// its end, is kept until the next connection that carries a request is
// taken; when that one's request had arrived before, the part of the holds
// since its arrival counts.
class HeldWhileAsked {
 public:
  explicit HeldWhileAsked(const WireListening& how) : how_(how) {}

  // Connection `served` has ended; `arrived` is when its request reached
  // the stack, if before the connection was taken.
  void add(const Served& served, std::optional<Clock::time_point> arrived) {
    if (!served.asked) {
      holds_.emplace_back(served.taken, served.ended);
      return;
    }
    if (arrived) {
      Clock::duration waited{};
      for (const auto& [from, to] : holds_) {
        const Clock::time_point begin = std::max(from, *arrived);
        if (to > begin) waited += to - begin;
      }
      if (waited > Clock::duration::zero()) {
        addUp(how_.heldWhileAskedUs, how_.heldWhileAskedLongestUs, micros(waited));
      }
    }
    holds_.clear();
  }

 private:
  const WireListening& how_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> holds_;
};

}  // namespace

ServerSockets& systemSockets() {
  static SystemSockets sockets;
  return sockets;
}

int serveLikeADevice(const WireHandler& handler, const char* self, const WireListening& how) {
  handleStopSignals([onStop = how.onStop] {
    if (onStop) onStop();
    std::_Exit(0);
  });
  ServerSockets& sockets = how.sockets ? *how.sockets : systemSockets();
  // The device's loop looks for a connection without waiting for one.
  int port = 0;
  const int listener = sockets.listen(how.address, how.port, how.keepAlive ? 64 : kDeviceBacklog,
                                      !how.keepAlive, port);
  if (listener < 0) {
    std::cerr << self << ": cannot listen on " << how.address << ":" << how.port << "\n";
    return 1;
  }
  std::cout << how.name << " listening on http://" << how.address << ":" << port << std::endl;
  if (how.onListening) how.onListening();

  bool slept = true;  // since the last connection ended, none was waiting
  HeldWhileAsked heldWhileAsked(how);
  for (;;) {
    // Connections are taken in the order their handshakes completed.
    const int fd = sockets.accept(listener);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // None waiting: the device's loop sleeps before it looks again, so
        // a client that connects now waits up to that long to be taken.
        pauseMs(kIdleLookMs);
        slept = true;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) pauseMs(10);
        continue;
      }
      std::cerr << self << ": accept failed\n";
      return 1;
    }
    if (how.connections) ++*how.connections;
    if (how.keepAlive) {
      // Other servers serve their clients at once.
      std::thread([&sockets, fd, &handler, &how] {
        serveConnection(sockets, fd, -1, false, handler, how);
      }).detach();
    } else {
      // The device serves one client at a time: the next connection waits in
      // the backlog until this one is done, however long it takes to send
      // its request.
      const std::optional<Clock::time_point> arrived = sockets.unreadSince(fd);
      const Served served = serveConnection(sockets, fd, listener, !slept, handler, how);
      if (served.keptOthersWaiting && how.waits) ++*how.waits;
      heldWhileAsked.add(served, arrived);
      slept = false;
    }
  }
}

}  // namespace sim
