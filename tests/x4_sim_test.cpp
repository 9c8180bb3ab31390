// x4-sim takes connections as the X4's server does: one at a time, in the
// order they were made, and once it has taken one it waits for that one's
// request (up to its request wait, made short here) before it serves anyone
// else. The keep-alive model, like other servers, serves everyone at once.
// Raw sockets on loopback, so that the order of connections and requests is
// the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "child.hpp"
#include "test_support.hpp"

namespace {

using testing_support::Child;
using testing_support::ChildResult;
using testing_support::Millis;
using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:`port`, made (its handshake done) when this
// returns; closed with the object.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }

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

// The two times, in ms, of the line on the time held by connections without
// a request: all of it, and the longest; -1 when the line is missing.
std::pair<long, long> heldMs(const std::string& report) {
  std::smatch m;
  static const std::regex line(
      R"(x4-sim: time held by connections without a request: (\d+) ms, the longest (\d+) ms)");
  if (!std::regex_search(report, m, line)) return {-1, -1};
  return {std::stol(m[1]), std::stol(m[2])};
}

// Three connections made in turn: the first never asks, the other two ask
// in the opposite order. The device takes the first and waits for its
// request, serving no one else, until its request wait ends and it drops
// it; then it serves the second, and only once that answer has been sent
// whole and its connection closed, the third.
TEST(X4Sim, ServesConnectionsOneAtATimeInTheOrderTheyWereMade) {
  Child sim({.args = {"--root", VXS_DEMO_DIR "/x4", "--port", "0", "--request-wait-ms", "300"},
             .program = VXS_X4_SIM});
  const std::string url = testing_support::simulatorUrl(sim);
  ASSERT_FALSE(url.empty());
  const int port = portOf(url);
  const Clock::time_point start = Clock::now();
  Socket first(port), second(port), third(port);
  ASSERT_TRUE(first.connected() && second.connected() && third.connected());
  third.ask("/api/status");
  second.ask("/api/files?path=%2F.crosspoint");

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
  {
    auto held = std::make_unique<Socket>(port);
    Socket asking(port);
    ASSERT_TRUE(held->connected() && asking.connected());
    asking.ask("/api/status");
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

}  // namespace
