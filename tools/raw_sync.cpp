// raw-sync: the device's part of a sync on raw sockets, as a yardstick for
// the benchmark. It asks the device exactly what varnel-xteink-sync asks,
// in the same order and with the same bytes: the status, the listing of
// /.crosspoint, then for each book folder in the listing (a folder whose name
// starts with "epub_") its reading_stats.bin and, when that holds valid
// stats, its progress.bin. Each request waits for the answer before it, and
// every answer is read to its end (by its Content-Length or the chunked
// terminator). Nothing goes to Varnel.
//
// Three ways to connect:
//   sequential  connect, send, read the answer, close; then the next request
//   early       right after sending a request, start connecting for the next
//               one; once the answer is read and its connection closed, send
//               the next request on the new connection, unless the server
//               has closed it meanwhile (a server that took it first and
//               gave up waiting for its request): then on a fresh one. No
//               connection is opened when no request can follow, and one
//               that no request needs after all is closed unused.
//   kept        as an ordinary client: keep the connection for the next
//               request unless the answer said "Connection: close"
//
// A handshake that has not completed within a bound near the link's round
// trip is taken for lost, as the program takes it: its connection is closed
// and a new one made, from another local port, instead of waiting the
// second or more that the system takes to send a lost SYN again (or, at a
// device that still holds the port in TIME_WAIT, the minutes until that
// ends). The bound is twice the longest of the last handshakes measured on
// this run's connections, and 2 ms more, for jitter (200 ms before any was
// measured), and it doubles with each replacement that fails in turn. No
// more than one attempt is pending for a request besides the connection
// made early for the next one, and all within the exchange's limit. Nothing
// is ever sent twice: nothing was sent on a connection whose handshake did
// not complete.
//
// It writes "raw-sync: N requests, M connections, B books, the longest
// exchange L ms" when done (M counts every attempt). With
// VARNEL_XTEINK_SYNC_TRACE=1 it also writes to standard error, as the
// program does, "trace: handshake-replaced after-ms=A" for each handshake
// given up A ms after it began, and "trace: connected wait-ms=W
// replaced=K" for each request's connection: W ms is how long the request
// waited for a connection whose handshake was done (0 for one made early
// and ready), K how many handshakes were replaced on the way.
//
// --rtt COUNT measures the network instead: COUNT connections to a port
// where nothing listens, each refused after one round trip, and writes
// their shortest, median and longest time.
//
// Built for Linux and, with Winsock, for Windows: run under Wine beside the
// Windows build of the program, it shows what Wine itself costs a client
// that waits as plainly as it can: a connection is made without blocking
// (so that the next one can be made while an answer is awaited), and once
// made it blocks, so that each read is one call that waits for data (under
// Wine every socket call is a round trip to Wine's server). Only the few
// socket calls below differ between the two (namespace net); every wait ends
// when the socket is ready, or at the exchange's limit.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// mstcpip.h builds on winsock2.h.
#include <mstcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "count_arg.hpp"
#include "handshake_bound.hpp"

#ifndef RAW_SYNC_USER_AGENT
#define RAW_SYNC_USER_AGENT "varnel-xteink-sync"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// As long as the program gives each exchange, unless --limit-ms says
// otherwise (set once, before the first exchange).
std::chrono::milliseconds exchangeLimit{20000};

// Whether trace lines are wanted, as the program writes them.
bool tracing() {
  const char* t = std::getenv("VARNEL_XTEINK_SYNC_TRACE");
  return t != nullptr && std::string_view(t) == "1";
}

long long msOf(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int msLeft(Clock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000));
}

// The sockets of the system, as plainly as it offers them.
namespace net {

#ifdef _WIN32

using Fd = SOCKET;
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kTimedOut = WSAETIMEDOUT;

void start() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::cerr << "raw-sync: no Winsock\n";
    std::exit(1);
  }
}

int lastError() { return WSAGetLastError(); }
bool wouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool interrupted(int error) { return error == WSAEINTR; }

std::string describe(int error) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string s = n ? std::string(text, n) : "error " + std::to_string(error);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

void closeFd(Fd fd) { ::closesocket(fd); }

// A TCP socket that does not block (yet), whose reads, once it blocks,
// wait at most the exchange's limit; nothing when the system has none.
std::optional<Fd> tcpSocket() {
  const Fd fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return std::nullopt;
  u_long nonBlocking = 1;
  ::ioctlsocket(fd, static_cast<long>(FIONBIO), &nonBlocking);
  const auto limitMs = static_cast<DWORD>(exchangeLimit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs),
               sizeof limitMs);
  return fd;
}

void makeBlocking(Fd fd) {
  u_long nonBlocking = 0;
  ::ioctlsocket(fd, static_cast<long>(FIONBIO), &nonBlocking);
}

// A read that ran out of time.
bool timedOut(int error) { return error == WSAETIMEDOUT; }

// What arrives is acknowledged at once, as the program asks; Wine refuses
// this, which costs only time.
void acknowledgeAtOnce(Fd fd) {
  DWORD frequency = 1;
  DWORD returned = 0;
  ::WSAIoctl(fd, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned,
             nullptr, nullptr);
}
// The setting lasts for the socket's life.
void beforeRead(Fd) {}

bool connectPending(int error) { return error == WSAEWOULDBLOCK; }

long sendSome(Fd fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
}
long recvSome(Fd fd, char* buffer, std::size_t room) {
  return ::recv(fd, buffer, static_cast<int>(room), 0);
}

// Waits until `fd` can be read (or written), or `end`; false when the time
// is up. A connection that fails counts as ready: the call after the wait
// tells. select() is the plain Winsock wait, and it reports a failed
// connect, which WSAPoll() does not on every Windows.
bool await(Fd fd, bool write, Clock::time_point end) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(fd, &ready);
  FD_SET(fd, &failed);
  const int ms = msLeft(end);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
  if (n == SOCKET_ERROR) {
    std::cerr << "raw-sync: select failed: " << describe(lastError()) << "\n";
    std::exit(1);
  }
  return n > 0;
}

// Whether something (data, the end, a reset) can be read on `fd` now.
bool readable(Fd fd) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(fd, &ready);
  timeval now{0, 0};
  return ::select(0, &ready, nullptr, nullptr, &now) > 0;
}

#else

using Fd = int;
constexpr int kRefused = ECONNREFUSED;
constexpr int kTimedOut = ETIMEDOUT;

void start() {}

int lastError() { return errno; }
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool interrupted(int error) { return error == EINTR; }
std::string describe(int error) { return std::strerror(error); }

void closeFd(Fd fd) { ::close(fd); }

std::optional<Fd> tcpSocket() {
  const Fd fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval limit{static_cast<time_t>(exchangeLimit.count() / 1000),
                      static_cast<suseconds_t>(exchangeLimit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void makeBlocking(Fd fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

bool timedOut(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Acknowledging at once wears off on Linux: beforeRead() asks again.
void acknowledgeAtOnce(Fd) {}
// As the program does: what arrives is acknowledged at once, so that a
// server with Nagle's algorithm on never waits for a delayed
// acknowledgement. The system turns it off by itself, so it is set again
// before each read.
void beforeRead(Fd fd) {
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
}

bool connectPending(int error) { return error == EINPROGRESS; }

long sendSome(Fd fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}
long recvSome(Fd fd, char* buffer, std::size_t room) { return ::recv(fd, buffer, room, 0); }

bool readable(Fd fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool await(Fd fd, bool write, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, msLeft(end));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::cerr << "raw-sync: poll failed: " << describe(errno) << "\n";
      std::exit(1);
    }
    return n > 0;
  }
}

#endif

// Sets TCP_NODELAY on `fd`, as the program does.
void noDelay(Fd fd) {
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// The local port of `fd`; 0 when it has none yet.
int localPort(Fd fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The error a connection begun on `fd` ended with; 0 when it was made.
int connectResult(Fd fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
    return lastError();
  }
  return error;
}

}  // namespace net

constexpr std::string_view kBooksDir = "/.crosspoint";
constexpr std::string_view kBookPrefix = "epub_";
constexpr std::size_t kMaxFolderName = 4096;

struct Options {
  std::string host;
  int port = 80;
  enum class Mode { Sequential, Early, Kept } mode = Mode::Sequential;
  int rtt = 0;  // connections to time; 0 syncs
  int limitMs = 20000;  // each exchange's limit
};

[[noreturn]] void usage(const char* self, const std::string& complaint) {
  if (!complaint.empty()) std::cerr << self << ": " << complaint << "\n";
  std::cerr << "Usage: " << self << " --host ADDR [--port N] [--mode sequential|early|kept]\n"
            << "                [--limit-ms N]\n"
            << "       " << self << " --host ADDR --port N --rtt COUNT\n"
               "Asks the X4's File Transfer server at ADDR (an IPv4 address) what a sync\n"
               "asks, with the same bytes, on raw sockets.\n"
               "  --port N       the server's port (default 80)\n"
               "  --mode sequential  a new connection for each request, made once the one\n"
               "                 before is done (the default)\n"
               "  --mode early   a new connection for each request, made right after the\n"
               "                 request before it was sent\n"
               "  --mode kept    one connection for as long as the server keeps it open\n"
               "  --limit-ms N   each exchange's time limit (default 20000, the program's)\n"
               "  --rtt COUNT    instead: time COUNT connections to port N, where nothing\n"
               "                 may listen, each refused after one round trip\n";
  std::exit(complaint.empty() ? 0 : 2);
}

int count(const char* self, const std::string& flag, const std::string& v, int max) {
  const std::expected<int, std::string> n = sim::parseCount(flag, v, max);
  if (!n) usage(self, n.error());
  return *n;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  const char* self = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(self, a + " needs a value");
      return argv[++i];
    };
    if (a == "--host") {
      o.host = value();
    } else if (a == "--port") {
      o.port = count(self, a, value(), 65535);
    } else if (a == "--mode") {
      const std::string m = value();
      if (m == "sequential") o.mode = Options::Mode::Sequential;
      else if (m == "early") o.mode = Options::Mode::Early;
      else if (m == "kept") o.mode = Options::Mode::Kept;
      else usage(self, "bad value for --mode: " + m);
    } else if (a == "--rtt") {
      o.rtt = count(self, a, value(), 100000);
    } else if (a == "--limit-ms") {
      o.limitMs = count(self, a, value(), 3'600'000);
      if (o.limitMs == 0) usage(self, "--limit-ms must be at least 1");
    } else if (a == "-h" || a == "--help") {
      usage(self, "");
    } else {
      usage(self, "unknown argument: " + a);
    }
  }
  if (o.host.empty()) usage(self, "--host is needed");
  return o;
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "raw-sync: " << what << "\n";
  std::exit(1);
}

// A query component as the program escapes it.
std::string escapeQuery(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

sockaddr_in addressOf(const Options& o, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1) fail("not an IPv4 address: " + o.host);
  return a;
}

// A connection being made, without waiting for it; as the program opens
// them: non-blocking, TCP_NODELAY set.
struct Connecting {
  net::Fd fd{};
  int error = 0;  // from connect() itself, when it failed at once
  bool blocking = false;  // made, and switched to blocking
  Clock::time_point started;
  int port = 0;  // the local port
};

Connecting startConnect(const sockaddr_in& to) {
  Connecting c;
  c.started = Clock::now();
  const std::optional<net::Fd> fd = net::tcpSocket();
  if (!fd) fail("cannot make a socket: " + net::describe(net::lastError()));
  c.fd = *fd;
  net::noDelay(c.fd);
  sockaddr_storage s{};
  std::memcpy(&s, &to, sizeof to);
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&s), sizeof to) != 0) {
    const int error = net::lastError();
    if (!net::connectPending(error)) c.error = error;
  }
  net::acknowledgeAtOnce(c.fd);
  c.port = net::localPort(c.fd);
  return c;
}


// Waits until `c` is connected; 0, or the error it failed with.
int finishConnect(const Connecting& c, Clock::time_point end) {
  if (c.error != 0) return c.error;
  if (!net::await(c.fd, true, end)) return net::kTimedOut;
  return net::connectResult(c.fd);
}

void sendAll(net::Fd fd, std::string_view bytes, Clock::time_point end) {
  while (!bytes.empty()) {
    const long n = net::sendSome(fd, bytes);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = net::lastError();
    if (n < 0 && net::interrupted(error)) continue;
    if (n < 0 && net::wouldBlock(error)) {
      if (!net::await(fd, true, end)) fail("time limit passed while sending");
    } else {
      fail("send failed: " + net::describe(error));
    }
  }
}

struct Answer {
  int status = 0;
  std::string body;    // dechunked
  bool closes = true;  // the server closes the connection after it
};

// Reads one answer from `fd` to its end: by its Content-Length, or to the
// chunked terminator. Fails when the connection ends first.
class AnswerReader {
 public:
  AnswerReader(net::Fd fd, Clock::time_point end) : fd_(fd), end_(end) {}

  Answer read() {
    Answer a;
    std::size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) more();
    const std::string head = in_.substr(0, headEnd);
    in_.erase(0, headEnd + 4);
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) fail("not an HTTP answer");
    a.status = std::atoi(head.c_str() + 9);
    a.closes = !head.starts_with("HTTP/1.1");
    std::optional<std::size_t> length;
    bool chunked = false;
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t eol = std::min(head.find("\r\n", at + 2), head.size());
      std::string field = head.substr(at + 2, eol - at - 2);
      at = eol < head.size() ? eol : std::string::npos;
      std::transform(field.begin(), field.end(), field.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
      if (field.starts_with("content-length:")) {
        length = std::strtoull(field.c_str() + 15, nullptr, 10);
      } else if (field.starts_with("transfer-encoding:") && field.find("chunked") != field.npos) {
        chunked = true;
      } else if (field.starts_with("connection:")) {
        a.closes = field.find("close") != field.npos;
      } else if (field.starts_with("content-encoding:")) {
        fail("a compressed answer, which the device never sends");
      }
    }
    if (chunked) {
      for (;;) {
        std::size_t eol;
        while ((eol = in_.find("\r\n")) == std::string::npos) more();
        const std::size_t size = std::strtoull(in_.c_str(), nullptr, 16);
        in_.erase(0, eol + 2);
        while (in_.size() < size + 2) more();
        if (size == 0) break;  // no trailer fields: the device sends none
        a.body.append(in_, 0, size);
        in_.erase(0, size + 2);
      }
    } else if (length) {
      while (in_.size() < *length) more();
      a.body = in_.substr(0, *length);
    } else {
      fail("an answer without a length");
    }
    return a;
  }

 private:
  // Reads what comes next, waiting for it (the connection blocks).
  void more() {
    char buf[4096];
    for (;;) {
      net::beforeRead(fd_);
      const long n = net::recvSome(fd_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        return;
      }
      if (n == 0) fail("the connection ended before the answer did");
      const int error = net::lastError();
      if (net::interrupted(error)) continue;
      if (net::timedOut(error) || Clock::now() >= end_) {
        fail("time limit passed while reading an answer");
      }
      fail("recv failed: " + net::describe(error));
    }
  }

  net::Fd fd_;
  Clock::time_point end_;
  std::string in_;
};

// The requests of one sync, asked one after another; each answer decides
// what comes next.
class Sync {
 public:
  explicit Sync(const Options& o) : options_(o), to_(addressOf(o, o.port)) {
    hostField_ = o.port == 80 ? o.host : o.host + ":" + std::to_string(o.port);
  }

  int run() {
    // The status check, then the listing.
    if (ask("/api/status", true).status != 200) fail("the status check failed");
    const Answer listing = ask("/api/files?path=" + escapeQuery(kBooksDir), true);
    if (listing.status != 200) fail("the listing failed");
    const auto entries = nlohmann::json::parse(listing.body, nullptr, false);
    if (!entries.is_array()) fail("the listing is not a JSON array");
    std::vector<std::string> books;
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
      const std::string name = e["name"].get<std::string>();
      const bool folder = e.contains("isDirectory") && e["isDirectory"] == true;
      if (folder && name.size() > kBookPrefix.size() && name.starts_with(kBookPrefix) &&
          name.size() <= kMaxFolderName) {
        books.push_back(name);
      }
    }
    // Each book: its stats, then its position when the stats are valid.
    // Only the last book's position is sure to have no request after it.
    for (std::size_t i = 0; i < books.size(); ++i) {
      const std::string dir = std::string(kBooksDir) + "/" + books[i];
      const bool last = i + 1 == books.size();
      const Answer stats = ask("/download?path=" + escapeQuery(dir + "/reading_stats.bin"), true);
      const std::string& b = stats.body;
      const bool valid = stats.status == 200 && b.size() >= 16 && b.starts_with("TIME") && b[4] == 1;
      if (valid) ask("/download?path=" + escapeQuery(dir + "/progress.bin"), !last);
    }
    closeAll();
    std::cout << "raw-sync: " << requests_ << " requests, " << connections_ << " connections, "
              << books.size() << " books, the longest exchange " << msOf(longest_) << " ms"
              << std::endl;
    return 0;
  }

 private:
  // One exchange: `target` asked on a new connection (the spare, when one was
  // opened; the kept one, when there is one), its answer read to the end,
  // the connection closed unless it is kept. `more` says whether a request
  // may follow, and so whether to open the next connection early.
  Answer ask(const std::string& target, bool more) {
    const Clock::time_point wanted = Clock::now();
    const Clock::time_point end = wanted + exchangeLimit;
    const bool spare = spare_.has_value();
    Connecting c = spare_ ? *spare_ : kept_ ? *kept_ : open();
    spare_.reset();
    kept_.reset();
    if (!c.blocking) {
      c = connected(c, spare, wanted, end);
      net::makeBlocking(c.fd);
      c.blocking = true;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + hostField_ +
                                "\r\nUser-Agent: " RAW_SYNC_USER_AGENT
                                "\r\nAccept-Encoding: gzip\r\n\r\n";
    sendAll(c.fd, request, end);
    ++requests_;
    if (options_.mode == Options::Mode::Early && more) spare_ = open();
    Answer a = AnswerReader(c.fd, end).read();
    longest_ = std::max(longest_, Clock::now() - wanted);
    if (options_.mode == Options::Mode::Kept && !a.closes) {
      kept_ = c;
    } else {
      net::closeFd(c.fd);
    }
    return a;
  }

  // `c` once its handshake is done: `c` itself, or the connection made in
  // its place when its handshake did not complete within the bound (each
  // from another local port than the one given up), or when it was made
  // early (`early`) and the server has closed it meanwhile. `wanted`: when
  // the request wanted it.
  Connecting connected(Connecting c, bool early, Clock::time_point wanted, Clock::time_point end) {
    int replaced = 0;
    for (;;) {
      if (c.error != 0) fail("cannot connect: " + net::describe(c.error));
      // A connection made already tells nothing of how long it took.
      const bool made = net::await(c.fd, true, Clock::now());
      const Clock::time_point giveUp = std::min(end, c.started + bound_.after(replaced));
      if (made || net::await(c.fd, true, giveUp)) {
        const int error = net::connectResult(c.fd);
        if (error != 0) fail("cannot connect: " + net::describe(error));
        if (!made) bound_.measured(Clock::now() - c.started);
        if (early && net::readable(c.fd)) {
          // Nothing is ever sent first on it: the server has closed it.
          net::closeFd(c.fd);
          c = open();
          early = false;
          continue;
        }
        if (tracing()) {
          std::cerr << "trace: connected wait-ms=" << msOf(Clock::now() - wanted)
                    << " replaced=" << replaced << std::endl;
        }
        return c;
      }
      if (Clock::now() >= end) fail("cannot connect: " + net::describe(net::kTimedOut));
      // Taken for lost: made afresh from another port. The one given up is
      // closed first, so that no more than one is pending.
      if (tracing()) {
        std::cerr << "trace: handshake-replaced after-ms=" << msOf(Clock::now() - c.started)
                  << std::endl;
      }
      const int lostPort = c.port;
      net::closeFd(c.fd);
      c = open();
      for (int tries = 0; c.port == lostPort && tries < 3; ++tries) {
        net::closeFd(c.fd);
        c = open();
      }
      early = false;
      ++replaced;
    }
  }

  Connecting open() {
    ++connections_;
    return startConnect(to_);
  }

  void closeAll() {
    if (spare_) net::closeFd(spare_->fd);
    if (kept_) net::closeFd(kept_->fd);
    spare_.reset();
    kept_.reset();
  }

  const Options& options_;
  sockaddr_in to_;
  std::string hostField_;
  std::optional<Connecting> spare_;
  std::optional<Connecting> kept_;
  long requests_ = 0;
  long connections_ = 0;
  sim::HandshakeBound bound_;
  Clock::duration longest_{};  // the longest exchange
};

// Times `count` connections to a port that refuses them.
int measureRoundTrips(const Options& o) {
  const sockaddr_in to = addressOf(o, o.port);
  std::vector<double> us;
  for (int i = 0; i < o.rtt; ++i) {
    const Clock::time_point start = Clock::now();
    const Connecting c = startConnect(to);
    const int error = finishConnect(c, start + std::chrono::seconds(5));
    const Clock::time_point done = Clock::now();
    net::closeFd(c.fd);
    if (error != net::kRefused) {
      fail("a connection to port " + std::to_string(o.port) + " was not refused: " +
           (error == 0 ? "it was taken" : net::describe(error)));
    }
    us.push_back(std::chrono::duration<double, std::micro>(done - start).count());
  }
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  const std::size_t n = us.size();
  const double median = n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
  std::printf("raw-sync: %zu refused connections: shortest %.3f ms, median %.3f ms, longest %.3f ms\n",
              n, us.front() / 1000, median / 1000, us.back() / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  net::start();
  if (o.rtt > 0) return measureRoundTrips(o);
  exchangeLimit = std::chrono::milliseconds(o.limitMs);
  return Sync(o).run();
}
