// x4-sim takes connections as the X4's server does: one at a time, in the
// order they were made, and once it has taken one it waits for that one's
// request (up to its request wait, made short here) before it serves anyone
// else; on the system's stack and on lwIP, the X4's own. The keep-alive
// model, like other servers, serves everyone at once. What lwIP does on the
// wire that a client's rules depend on is shown by x4-sim's record of the
// link. Raw sockets on loopback, and in a namespace of the test's own for
// lwIP, so that the order of connections and requests is the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.hpp"
#include "test_support.hpp"
#include "home_network.hpp"

namespace {

using testing_support::Child;
using testing_support::ChildResult;
using testing_support::HomeNetwork;
using testing_support::Millis;
using Clock = std::chrono::steady_clock;

// A connection to `address`:`port`, from local port `from` (0: any), made
// (its handshake done) when this returns unless `wait` is false; closed with
// the object.
class Socket {
 public:
  explicit Socket(int port, const std::string& address = "127.0.0.1", int from = 0,
                  bool wait = true)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0)) {
    if (from != 0) {
      // The local port again, right after a connection from it ended: the
      // client's side of that one is closed (the server closed first).
      const int yes = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<std::uint16_t>(from));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    connected_ = fd_ >= 0 && r == 0;
    started_ = connected_ || (r != 0 && errno == EINPROGRESS);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  // The connection is made, or being made.
  bool started() const { return started_; }

  // The local port.
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // For a connection begun without waiting: waits up to `limit` for it to
  // be made; true when it was.
  bool awaitConnected(Millis limit) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    return error == 0;
  }

  // Reads the answer to its end: until the server closes.
  std::string readToEnd(Millis limit) {
    std::string all;
    for (;;) {
      if (!awaitAnswer(limit)) return all;
      const Arrived a = arrived();
      all += a.bytes;
      if (a.closed) return all;
    }
  }

  void ask(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }

  // Waits up to `limit` for the first byte of an answer, or for the end.
  bool awaitAnswer(Millis limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

  // What has arrived so far, without waiting, and whether the server has
  // closed the connection after it.
  struct Arrived {
    std::string bytes;
    bool closed = false;
  };
  Arrived arrived() {
    Arrived a;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        a.bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      a.closed = n == 0;
      return a;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  bool started_ = false;
};

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// What x4-sim writes when stopped.
std::string stopAndReport(Child& sim) {
  sim.terminate();
  return sim.finish(Millis{10000}).err;
}

// The line of `report` that begins with `start`, without its end.
std::string lineOf(const std::string& report, const std::string& start) {
  const auto at = report.find(start);
  return at == std::string::npos ? report : report.substr(at, report.find('\n', at) - at);
}

// The counts x4-sim writes first when stopped.
std::string stopAndCount(Child& sim) { return lineOf(stopAndReport(sim), "x4-sim: "); }

long msBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<Millis>(to - from).count());
}

// The two times, in ms, of the line on the time held by connections without
// a request: all of it, and the longest; -1 when the line is missing.
std::pair<long, long> heldMs(const std::string& report) {
  std::smatch m;
  static const std::regex line(
      R"(x4-sim: time held by connections without a request: (\d+) ms, the longest (\d+) ms)");
  if (!std::regex_search(report, m, line)) return {-1, -1};
  return {std::stol(m[1]), std::stol(m[2])};
}

// The two times, in ms, of the line on the part of that time during which a
// request waited behind them: all of it, and the longest wait; -1 when the
// line is missing.
std::pair<long, long> heldWhileAskedMs(const std::string& report) {
  std::smatch m;
  static const std::regex line(
      R"(x4-sim: time held by them while a request waited behind them: (\d+) ms, the longest wait (\d+) ms)");
  if (!std::regex_search(report, m, line)) return {-1, -1};
  return {std::stol(m[1]), std::stol(m[2])};
}

// Three connections made in turn to x4-sim at `address`:`port`, with a
// request wait of 300 ms: the first never asks, the other two ask in the
// opposite order. The device takes the first and waits for its request,
// serving no one else, until its request wait ends and it drops it; then it
// serves the second, and only once that answer has been sent whole and its
// connection closed, the third.
void servesOneAtATimeInTheOrderOfTheHandshakes(Child& sim, const std::string& address, int port) {
  const Clock::time_point start = Clock::now();
  Socket first(port, address), second(port, address), third(port, address);
  ASSERT_TRUE(first.connected() && second.connected() && third.connected());
  third.ask("/api/status");
  second.ask("/api/files?path=%2F.crosspoint");
  const Clock::time_point asked = Clock::now();

  ASSERT_TRUE(second.awaitAnswer(Millis{10000}));
  EXPECT_GE(Clock::now() - start, Millis{300});
  const Socket::Arrived dropped = first.arrived();
  EXPECT_EQ(dropped.bytes, "");
  EXPECT_TRUE(dropped.closed);
  ASSERT_TRUE(third.awaitAnswer(Millis{10000}));
  const Socket::Arrived listing = second.arrived();
  EXPECT_TRUE(listing.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << listing.bytes;
  EXPECT_TRUE(listing.bytes.ends_with("\r\n0\r\n\r\n")) << listing.bytes;
  EXPECT_TRUE(listing.closed);
  const std::string report = stopAndReport(sim);
  EXPECT_EQ(lineOf(report, "x4-sim: "), "x4-sim: 2 requests, 3 connections");
  // The first connection held the device for its whole request wait, and
  // was dropped at its end.
  EXPECT_NE(report.find("closed by the client 0, dropped after the request wait 1\n"),
            std::string::npos)
      << report;
  const auto [held, longest] = heldMs(report);
  EXPECT_GE(held, 300) << report;
  EXPECT_LT(held, 5000) << report;
  EXPECT_EQ(longest, held) << report;
  // The listing was asked while the first connection was held, and waited
  // until it was dropped: all of that hold but what came before the request
  // (the times are written in whole ms).
  const auto [whileAsked, longestWait] = heldWhileAskedMs(report);
  EXPECT_GE(whileAsked + msBetween(start, asked) + 2, held) << report;
  EXPECT_LE(whileAsked, held) << report;
  EXPECT_EQ(longestWait, whileAsked) << report;
}

TEST(X4Sim, ServesConnectionsOneAtATimeInTheOrderTheyWereMade) {
  Child sim({.args = {"--root", VXS_DEMO_DIR "/x4", "--port", "0", "--request-wait-ms", "300"},
             .program = VXS_X4_SIM});
  const std::string url = testing_support::simulatorUrl(sim);
  ASSERT_FALSE(url.empty());
  servesOneAtATimeInTheOrderOfTheHandshakes(sim, "127.0.0.1", portOf(url));
}

// A connection that carries no request holds the device from the moment it
// is taken until its client closes it; x4-sim adds up those holds and keeps
// the longest, and counts a request asked a second time (a sync asks for
// each thing once). Held connections closed at once count next to nothing.
TEST(X4Sim, CountsTheTimeHeldByConnectionsWithoutARequestAndRequestsAskedAgain) {
  Child sim({.args = {"--root", VXS_DEMO_DIR "/x4", "--port", "0"}, .program = VXS_X4_SIM});
  const std::string url = testing_support::simulatorUrl(sim);
  ASSERT_FALSE(url.empty());
  const int port = portOf(url);
  const Clock::time_point start = Clock::now();
  Clock::time_point asked;
  {
    auto held = std::make_unique<Socket>(port);
    Socket asking(port);
    ASSERT_TRUE(held->connected() && asking.connected());
    asking.ask("/api/status");
    asked = Clock::now();
    std::this_thread::sleep_for(Millis{200});
    held.reset();
    ASSERT_TRUE(asking.awaitAnswer(Millis{10000}));
  }
  for (const char* target : {"/api/status", "/api/files?path=%2F", "/api/files?path=/"}) {
    Socket again(port);
    ASSERT_TRUE(again.connected());
    again.ask(target);
    ASSERT_TRUE(again.awaitAnswer(Millis{10000}));
    while (!again.arrived().closed) ASSERT_TRUE(again.awaitAnswer(Millis{10000}));
  }
  const std::string report = stopAndReport(sim);
  EXPECT_EQ(lineOf(report, "x4-sim: "), "x4-sim: 4 requests, 5 connections");
  EXPECT_NE(report.find("closed by the client 1, dropped after the request wait 0\n"),
            std::string::npos)
      << report;
  const auto [held, longest] = heldMs(report);
  EXPECT_GE(held, 150) << report;
  EXPECT_LT(held, 5000) << report;
  EXPECT_EQ(longest, held) << report;
  // The status waited behind the held connection for all of its hold but
  // what came before the request.
  const auto [whileAsked, longestWait] = heldWhileAskedMs(report);
  EXPECT_GE(whileAsked + msBetween(start, asked) + 2, held) << report;
  EXPECT_LE(whileAsked, held) << report;
  EXPECT_EQ(longestWait, whileAsked) << report;
  // The status asked twice, and the root listed twice (its path written
  // escaped and plain).
  EXPECT_NE(report.find("x4-sim: requests asked again: 2\n"), std::string::npos) << report;
}

// Unlike the device, a keep-alive server serves a later client at once while
// an earlier connection sits idle, and leaves that one open.
TEST(X4Sim, AKeepAliveServerServesEveryoneAtOnce) {
  Child sim({.args = {"--root", VXS_DEMO_DIR "/x4", "--port", "0", "--keep-alive"},
             .program = VXS_X4_SIM});
  const std::string url = testing_support::simulatorUrl(sim);
  ASSERT_FALSE(url.empty());
  const int port = portOf(url);
  Socket idle(port), asking(port);
  ASSERT_TRUE(idle.connected() && asking.connected());
  asking.ask("/api/status");
  ASSERT_TRUE(asking.awaitAnswer(Millis{10000}));
  const Socket::Arrived waiting = idle.arrived();
  EXPECT_EQ(waiting.bytes, "");
  EXPECT_FALSE(waiting.closed);
  EXPECT_TRUE(asking.arrived().bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(stopAndCount(sim), "x4-sim: 1 requests, 2 connections");
}

// With --sd-kb-per-s, finding a file costs what the device reads from its
// card: each lookup reads every folder on the path from its first sector to
// the sector of the entry sought, a download looks its path up twice, and a
// listing reads its folder whole after its lookup. Here a name of 11 to 13
// characters takes 64 bytes of entries, one of 14 to 26 characters 96, so:
// the root's .crosspoint is in its first sector, the sixth book folder in
// the second sector of /.crosspoint, the twelfth in the third, and a book
// folder's two files in its first.
TEST(X4Sim, ASdCardCostReadsEachFolderOnThePathUpToTheEntry) {
  const std::string root = testing_support::makeTempDir();
  for (int i = 1; i <= 12; ++i) {
    const std::string number = std::to_string(i);
    const std::string dir = root + "/.crosspoint/epub_" + std::string(10 - number.size(), '0') + number;
    std::filesystem::create_directories(dir);
    testing_support::writeFile(dir + "/reading_stats.bin", "TIME");
    testing_support::writeFile(dir + "/progress.bin", "1234");
  }
  struct Case {
    const char* target;
    long bytes;
  };
  const Case cases[] = {
      {"/download?path=%2F.crosspoint%2Fepub_0000000006%2Freading_stats.bin", 2 * (512 + 1024 + 512)},
      {"/download?path=%2F.crosspoint%2Fepub_0000000001%2Fprogress.bin", 2 * (512 + 512 + 512)},
      {"/download?path=%2F.crosspoint%2Fepub_0000000012%2Fprogress.bin", 2 * (512 + 1536 + 512)},
      // Not there: all of /.crosspoint is read, twice.
      {"/download?path=%2F.crosspoint%2Fepub_missing%2Fprogress.bin", 2 * (512 + 1536)},
      {"/api/files?path=%2F.crosspoint", 512 + 1536},
      {"/api/status", 0},
  };
  for (const Case& c : cases) {
    Child sim({.args = {"--root", root, "--port", "0", "--sd-kb-per-s", "100000"},
               .program = VXS_X4_SIM});
    const std::string url = testing_support::simulatorUrl(sim);
    ASSERT_FALSE(url.empty());
    Socket asking(portOf(url));
    ASSERT_TRUE(asking.connected());
    asking.ask(c.target);
    ASSERT_TRUE(asking.awaitAnswer(Millis{10000})) << c.target;
    while (!asking.arrived().closed) ASSERT_TRUE(asking.awaitAnswer(Millis{10000})) << c.target;
    EXPECT_EQ(lineOf(stopAndReport(sim), "x4-sim: SD card"),
              "x4-sim: SD card read to find things: " + std::to_string(c.bytes) + " bytes")
        << c.target;
  }
  std::filesystem::remove_all(root);
}

// ---- On lwIP, the X4's own TCP/IP stack ----

// x4-sim on lwIP in the computer's namespace of a home network (see
// HomeNetwork::startLwipX4); the test's sockets are made on a thread inside
// that namespace.
class X4SimOnLwip : public testing_support::LwipNetworkTest {
 protected:
  void inside(const std::function<void()>& work) { net->onComputer(work); }
};

// One segment on lwIP's link, from x4-sim's record of it.
struct WireSegment {
  bool in = false;  // to lwIP
  int from = 0, to = 0;
  std::string flags;
  long long length = 0;
};

// Looks every 5 ms, for up to 10 s, until `done` holds; whether it did.
bool waitUntil(const std::function<bool()>& done) {
  const Clock::time_point end = Clock::now() + Millis{10000};
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(Millis{5});
  }
  return true;
}

std::vector<WireSegment> readWire(const std::string& path) {
  std::vector<WireSegment> all;
  std::ifstream file(path);
  static const std::regex line(R"(^\d+ (in|out) (\d+)>(\d+) (\S+) seq=\d+ ack=\d+ len=(\d+)$)");
  for (std::string text; std::getline(file, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    all.push_back({.in = m[1] == "in", .from = std::stoi(m[2]), .to = std::stoi(m[3]),
                   .flags = m[4], .length = std::stoll(m[5])});
  }
  return all;
}

// On the system's stack a client's connection is made as on any other
// server: one at a time, in the order of the handshakes.
TEST_F(X4SimOnLwip, ServesConnectionsOneAtATimeInTheOrderTheirHandshakesCompleted) {
  std::unique_ptr<Child> sim = net->startLwipX4({"--request-wait-ms", "300"});
  inside([&] { servesOneAtATimeInTheOrderOfTheHandshakes(*sim, HomeNetwork::kLwipX4, 80); });
}

// lwIP acknowledges a lone segment only on its fast timer's next tick, up to
// 250 ms later, unless data goes out before: a request's acknowledgement
// comes with its answer, where Linux would acknowledge at once. (Should the
// timer tick in the moment between the request and its answer, the
// acknowledgement goes first: most requests show it, not every one.)
TEST_F(X4SimOnLwip, ALoneRequestIsAcknowledgedWithItsAnswer) {
  const std::string wire = testing_support::makeTempDir() + "/wire";
  std::unique_ptr<Child> sim = net->startLwipX4({"--wire-log", wire});
  std::vector<int> ports;
  inside([&] {
    for (int i = 0; i < 5; ++i) {
      Socket asking(80, HomeNetwork::kLwipX4);
      ASSERT_TRUE(asking.connected());
      ports.push_back(asking.port());
      asking.ask("/api/status");
      EXPECT_TRUE(asking.readToEnd(Millis{10000}).starts_with("HTTP/1.1 200 OK\r\n"));
    }
  });
  stopAndReport(*sim);
  const std::vector<WireSegment> segments = readWire(wire);
  int withTheAnswer = 0;
  for (const int port : ports) {
    // What lwIP sent first on this connection after its request came.
    bool asked = false;
    for (const WireSegment& s : segments) {
      if (s.in && s.from == port && s.length > 0) asked = true;
      if (asked && !s.in && s.to == port) {
        if (s.length > 0) ++withTheAnswer;
        break;
      }
    }
  }
  EXPECT_GE(withTheAnswer, 3) << testing_support::readFile(wire);
}

// The server closes first, so lwIP keeps each connection in TIME_WAIT for
// 2 MSL (120 s). A new connection from the same port meets it: lwIP answers
// its SYN with a bare acknowledgement and ignores the client's reset (RFC
// 1337), so the connection cannot be made, however often the client's
// system sends its SYN again, until the TIME_WAIT ends. Two minutes of the
// device's rest (SIGUSR1) end it, and the next SYN is answered.
TEST_F(X4SimOnLwip, AConnectionFromAPortInTimeWaitStallsUntilTheDeviceRests) {
  const std::string wire = testing_support::makeTempDir() + "/wire";
  std::unique_ptr<Child> sim = net->startLwipX4({"--wire-log", wire});
  inside([&] {
    int port = 0;
    {
      Socket first(80, HomeNetwork::kLwipX4);
      ASSERT_TRUE(first.connected());
      port = first.port();
      first.ask("/api/status");
      EXPECT_TRUE(first.readToEnd(Millis{10000}).starts_with("HTTP/1.1 200 OK\r\n"));
    }
    // The client's side of the first connection is gone once lwIP has
    // acknowledged its close.
    auto closed = [&] {
      bool fin = false;
      for (const WireSegment& s : readWire(wire)) {
        if (s.in && s.from == port && s.flags.find('F') != std::string::npos) fin = true;
        if (fin && !s.in && s.to == port && s.flags == "A") return true;
      }
      return false;
    };
    ASSERT_TRUE(waitUntil(closed)) << testing_support::readFile(wire);
    std::unique_ptr<Socket> again;
    ASSERT_TRUE(waitUntil([&] {
      again = std::make_unique<Socket>(80, HomeNetwork::kLwipX4, port, false);
      return again->started();
    }));
    // Waits until lwIP has answered the new SYN with a bare
    // acknowledgement, and the client has reset that.
    auto answered = [&] {
      bool syn = false, ack = false;
      for (const WireSegment& s : readWire(wire)) {
        if (s.in && s.from == port && s.flags == "S") syn = true;
        if (syn && !s.in && s.to == port && s.flags == "A") ack = true;
        if (ack && s.in && s.from == port && s.flags.find('R') != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(waitUntil(answered)) << testing_support::readFile(wire);
    // Every SYN from the port meets the same TIME_WAIT.
    EXPECT_FALSE(again->awaitConnected(Millis{0}));

    ::kill(sim->pid(), SIGUSR1);
    const std::string rested = sim->readOutUntil("ended\n", Millis{10000});
    EXPECT_NE(rested.find("x4-sim rested: 1 connections in TIME_WAIT ended\n"),
              std::string::npos)
        << rested;
    // The client's system sends its SYN again 1 s after the first, 3 s
    // after the first at the latest by now.
    ASSERT_TRUE(again->awaitConnected(Millis{10000})) << testing_support::readFile(wire);
    again->ask("/api/status");
    EXPECT_TRUE(again->readToEnd(Millis{10000}).starts_with("HTTP/1.1 200 OK\r\n"));
  });
  EXPECT_EQ(stopAndCount(*sim), "x4-sim: 2 requests, 2 connections");
}

}  // namespace
