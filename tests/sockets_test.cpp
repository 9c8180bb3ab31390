// The sockets of a client's connections and the connection made ahead of a
// request (a spare), against a listener on loopback that shows each
// connection made to it: when a spare is made, when it is handed out, and
// that every one not handed out is closed.
#include "sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using http::Sockets;

// A listening socket on 127.0.0.1 whose connections the test takes itself.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    std::memcpy(address_.bytes.data(), &a, sizeof a);
    address_.length = sizeof a;
  }
  ~Listener() {
    for (const int fd : taken_) ::close(fd);
    ::close(fd_);
  }

  const platform::SocketAddress& address() const { return address_; }

  // The next connection made to it, if one comes within `wait`.
  std::optional<int> take(std::chrono::milliseconds wait = 1000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    taken_.push_back(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  platform::SocketAddress address_;
  std::vector<int> taken_;
};

// True when the other end of the taken connection `fd` closes it within a
// second, without sending anything.
bool closedByClient(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// A connection opened through `sockets` as libcurl opens one: the socket,
// then its set-up, then (unless it came made) the connection. Returns the
// socket and whether it came made.
struct Opened {
  platform::Socket socket;
  bool made;
};

Opened connectThrough(Sockets& sockets, const platform::SocketAddress& to) {
  const Result<platform::Socket> s = sockets.open(to, AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_TRUE(s.has_value());
  const bool made = sockets.configure(*s);
  if (!made) {
    EXPECT_EQ(::connect(static_cast<int>(*s), reinterpret_cast<const sockaddr*>(to.bytes.data()),
                        static_cast<socklen_t>(to.length)),
              0);
  }
  return {*s, made};
}

// A spare is made only for a request that another may follow, to a server
// that has shown that it closes its connections, and only once the request
// has gone out.
TEST(Sockets, ASpareIsMadeOnlyForAFollowUpToAServerThatCloses) {
  struct Case {
    const char* what;
    std::optional<bool> answered;  // what the server said; nothing: not yet
    bool followUp;
    bool spare;
  };
  const Case cases[] = {
      {"the server has not answered yet", std::nullopt, true, false},
      {"the server keeps its connections", false, true, false},
      {"no request follows", true, false, false},
      {"the server closes, and a request follows", true, true, true},
  };
  for (const Case& c : cases) {
    Listener server;
    Sockets sockets(1000ms);
    const Opened first = connectThrough(sockets, server.address());
    ASSERT_TRUE(server.take()) << c.what;
    if (c.answered) sockets.serverAnswered(first.socket, *c.answered);
    sockets.requestSent(first.socket, c.followUp);
    EXPECT_EQ(server.take(100ms).has_value(), c.spare) << c.what;
    // The next connection to the server is the spare, made already.
    const Opened next = connectThrough(sockets, server.address());
    EXPECT_EQ(next.made, c.spare) << c.what;
    sockets.close(next.socket);
    sockets.close(first.socket);
  }
}

// A spare is handed out only to a connection to its own address, only while
// younger than the limit, and only while the server has not closed it; a
// spare not handed out is closed, never left open.
TEST(Sockets, ASpareIsUsedOnlyWhileYoungAndOpenAndIsClosedOtherwise) {
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds before;  // waited before the next connection
    bool serverCloses;                 // the server closes the spare first
    bool used;
  };
  const Case cases[] = {
      {"young and open", 1000ms, 0ms, false, true},
      {"older than the limit", 20ms, 60ms, false, false},
      {"closed by the server", 1000ms, 0ms, true, false},
  };
  for (const Case& c : cases) {
    Listener server;
    Sockets sockets(c.limit);
    const Opened first = connectThrough(sockets, server.address());
    ASSERT_TRUE(server.take()) << c.what;
    sockets.serverAnswered(first.socket, true);
    sockets.requestSent(first.socket, true);
    const std::optional<int> spare = server.take();
    ASSERT_TRUE(spare) << c.what;
    if (c.serverCloses) {
      ::shutdown(*spare, SHUT_RDWR);
      std::this_thread::sleep_for(50ms);  // for the close to reach the client
    }
    std::this_thread::sleep_for(c.before);
    const Opened next = connectThrough(sockets, server.address());
    EXPECT_EQ(next.made, c.used) << c.what;
    if (!c.used) {
      // The request connected afresh, and the spare was closed.
      EXPECT_TRUE(server.take()) << c.what;
      if (!c.serverCloses) {
        EXPECT_TRUE(closedByClient(*spare)) << c.what;
      }
    }
    sockets.close(next.socket);
    sockets.close(first.socket);
  }
}

// At most one spare, and none outlives its use: a request that goes out
// without taking it closes it (and makes the next); a connection to another
// address leaves it for its own; dropSpare() and the end of the sockets
// close it.
TEST(Sockets, ASpareNotTakenIsClosed) {
  Listener server;
  Listener other;
  std::optional<int> spare;
  {
    Sockets sockets(1000ms);
    const Opened first = connectThrough(sockets, server.address());
    ASSERT_TRUE(server.take());
    sockets.serverAnswered(first.socket, true);
    sockets.requestSent(first.socket, true);
    const std::optional<int> firstSpare = server.take();
    ASSERT_TRUE(firstSpare);
    // Another request goes out on the same connection: the first spare was
    // not taken, so it goes, and one new spare is made.
    sockets.requestSent(first.socket, true);
    EXPECT_TRUE(closedByClient(*firstSpare));
    spare = server.take();
    ASSERT_TRUE(spare);
    EXPECT_FALSE(server.take(100ms));
    // A connection elsewhere does not take it, nor close it.
    const Opened elsewhere = connectThrough(sockets, other.address());
    EXPECT_FALSE(elsewhere.made);
    sockets.close(elsewhere.socket);
    pollfd p{*spare, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);
    sockets.dropSpare();
    EXPECT_TRUE(closedByClient(*spare));
    // The next spare goes with the sockets.
    sockets.requestSent(first.socket, true);
    spare = server.take();
    ASSERT_TRUE(spare);
    sockets.close(first.socket);
  }
  EXPECT_TRUE(closedByClient(*spare));
}

}  // namespace
