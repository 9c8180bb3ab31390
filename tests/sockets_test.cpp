// The sockets of a client's connections and the connection made ahead of a
// request (a spare), against a listener on loopback that shows each
// connection made to it: when a spare is made, when it is handed out, and
// that every one not handed out is closed.
#include "sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "raw_server.hpp"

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
    for (const int fd : fillers_) ::close(fd);
    ::close(fd_);
  }

  const platform::SocketAddress& address() const { return address_; }

  // Fills its queue of waiting connections, so that the handshake of any
  // connection made to it from now on is lost.
  void fill() {
    ::listen(fd_, 0);
    for (bool full = false; !full;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address_.bytes.data()),
                               static_cast<socklen_t>(address_.length));
      pollfd made{fd, POLLOUT, 0};
      full = rc != 0 && errno == EINPROGRESS && ::poll(&made, 1, 20) == 0;
    }
  }

  // Empties the queue that fill() filled and closes the connections that
  // filled it, so that the connections made to it from now on are made.
  void drain() {
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
    for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ::close(fd);
    }
    ::listen(fd_, 8);
  }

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
  std::vector<int> fillers_;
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
  const bool made = sockets.setUp(*s) == Sockets::Given::ConnectedSpare;
  if (!made) {
    EXPECT_EQ(::connect(static_cast<int>(*s), reinterpret_cast<const sockaddr*>(to.bytes.data()),
                        static_cast<socklen_t>(to.length)),
              0);
  }
  return {*s, made};
}

// The first request of a series, to a server that says it closes its
// connections, has gone out with another to follow: the connection it went
// out on, and the spare made for the next one, as the server took it.
struct Followed {
  Opened first;
  int spare;
};

std::optional<Followed> sendFollowed(Sockets& sockets, Listener& server) {
  const Opened first = connectThrough(sockets, server.address());
  EXPECT_TRUE(server.take());
  sockets.serverAnswered(first.socket, true);
  sockets.requestSent(first.socket, true);
  const std::optional<int> spare = server.take();
  EXPECT_TRUE(spare);
  if (!spare) return std::nullopt;
  return Followed{first, *spare};
}

// A spare is made only within a series, for a request that another may
// follow, to a server whose latest answer said that it closes its
// connections, and only once the request has gone out.
TEST(Sockets, ASpareIsMadeOnlyForAFollowUpToAServerThatCloses) {
  struct Case {
    const char* what;
    std::vector<bool> answers;  // whether each answer so far said the server closes
    bool followUp;
    bool series;
    bool spare;
  };
  const Case cases[] = {
      {"the server has not answered yet", {}, true, true, false},
      {"the server keeps its connections", {false}, true, true, false},
      {"no request follows", {true}, false, true, false},
      {"the server closes, and a request follows", {true}, true, true, true},
      {"outside a series", {true}, true, false, false},
      {"the server closed, then kept", {true, false}, true, true, false},
      {"the server kept, then closed", {false, true}, true, true, true},
  };
  for (const Case& c : cases) {
    Listener server;
    Sockets sockets(http::SpareRules{});
    if (c.series) sockets.beginSeries();
    const Opened first = connectThrough(sockets, server.address());
    ASSERT_TRUE(server.take()) << c.what;
    for (const bool closes : c.answers) sockets.serverAnswered(first.socket, closes);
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
    Sockets sockets(http::SpareRules{.limit = c.limit});
    sockets.beginSeries();
    const std::optional<Followed> followed = sendFollowed(sockets, server);
    ASSERT_TRUE(followed) << c.what;
    const Opened first = followed->first;
    const int spare = followed->spare;
    if (c.serverCloses) {
      ::shutdown(spare, SHUT_RDWR);
      std::this_thread::sleep_for(50ms);  // for the close to reach the client
    }
    std::this_thread::sleep_for(c.before);
    const Opened next = connectThrough(sockets, server.address());
    EXPECT_EQ(next.made, c.used) << c.what;
    if (!c.used) {
      // The request connected afresh, and the spare was closed.
      EXPECT_TRUE(server.take()) << c.what;
      if (!c.serverCloses) {
        EXPECT_TRUE(closedByClient(spare)) << c.what;
      }
    }
    sockets.close(next.socket);
    sockets.close(first.socket);
  }
}

// At most one spare, and none outlives its use: a request that goes out
// without taking it closes it (and makes the next, or not, or goes out on a
// connection the sockets do not know); a connection to another address
// leaves it for its own; the end of the series and of the sockets close it.
TEST(Sockets, ASpareNotTakenIsClosed) {
  Listener server;
  Listener other;
  std::optional<int> spare;
  {
    Sockets sockets(http::SpareRules{});
    sockets.beginSeries();
    const std::optional<Followed> followed = sendFollowed(sockets, server);
    ASSERT_TRUE(followed);
    const Opened first = followed->first;
    const int firstSpare = followed->spare;
    // Another request goes out on the same connection: the first spare was
    // not taken, so it goes, and one new spare is made.
    sockets.requestSent(first.socket, true);
    EXPECT_TRUE(closedByClient(firstSpare));
    spare = server.take();
    ASSERT_TRUE(spare);
    EXPECT_FALSE(server.take(100ms));
    // A connection elsewhere does not take it, nor close it.
    const Opened elsewhere = connectThrough(sockets, other.address());
    EXPECT_FALSE(elsewhere.made);
    sockets.close(elsewhere.socket);
    pollfd p{*spare, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);
    // Requests that no request may follow, on a connection the sockets made
    // or on one they do not know, close it too.
    for (const std::optional<platform::Socket> on :
         {std::optional<platform::Socket>(first.socket), std::optional<platform::Socket>()}) {
      sockets.requestSent(on, false);
      EXPECT_TRUE(closedByClient(*spare));
      sockets.requestSent(first.socket, true);
      spare = server.take();
      ASSERT_TRUE(spare);
    }
    // The end of a nested series leaves it; the end of the outermost one
    // closes it.
    sockets.beginSeries();
    sockets.endSeries();
    pollfd q{*spare, POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 50), 0);
    sockets.endSeries();
    EXPECT_TRUE(closedByClient(*spare));
    // The next spare goes with the sockets.
    sockets.beginSeries();
    sockets.requestSent(first.socket, true);
    spare = server.take();
    ASSERT_TRUE(spare);
    sockets.close(first.socket);
  }
  EXPECT_TRUE(closedByClient(*spare));
}

// A connection opened through `sockets`, and taken by `server`. With
// `resent`, it is made while the server's queue is full, and so only when its
// system sends the handshake again, a second later.
Opened connectTaken(Sockets& sockets, Listener& server, bool resent) {
  std::optional<std::thread> drain;
  if (resent) {
    server.fill();
    drain.emplace([&server] {
      std::this_thread::sleep_for(100ms);
      server.drain();
    });
  }
  const Opened opened = connectThrough(sockets, server.address());
  if (drain) drain->join();
  EXPECT_TRUE(server.take());
  return opened;
}

// Sends a request on `socket` that its system holds back (a corked short
// segment waits up to 200 ms), so that it is not acknowledged yet.
void sendHeldBack(platform::Socket socket) {
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(::send(static_cast<int>(socket), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
}

// When the answer to the request that a spare follows has not begun, the
// server may have taken the spare first and wait on it: the spare is closed,
// and no other is made for that request, which one could overtake again. A
// request not acknowledged within a few round trips, at a server seen to
// acknowledge at once before, was lost: its spare is closed then. Any other
// is closed once the answer wait has passed; but the spare of a request
// acknowledged the first time it went out came after it, and gets a second
// wait. An answer that has begun, or a request whose connection has ended,
// waits on nothing.
TEST(Sockets, ASpareIsClosedWhenTheAnswerBeforeItDoesNotBegin) {
  enum class Request { Acknowledged, Unacknowledged, Resent };
  enum class Closed { Never, Early, AfterTheWait, AfterASecondWait };
  struct Case {
    const char* what;
    Request request;
    bool acknowledgedAtOnceBefore;  // an earlier request was seen acknowledged at once
    bool answerBegins;
    bool requestEnds;
    Closed closed;
  };
  const Case cases[] = {
      {"not acknowledged", Request::Unacknowledged, false, false, false, Closed::AfterTheWait},
      {"not acknowledged, at a server seen to acknowledge at once", Request::Unacknowledged, true,
       false, false, Closed::Early},
      {"its connection's handshake was sent again", Request::Resent, false, false, false,
       Closed::AfterTheWait},
      {"acknowledged the first time", Request::Acknowledged, false, false, false,
       Closed::AfterASecondWait},
      {"acknowledged the first time, at a server seen to acknowledge at once",
       Request::Acknowledged, true, false, false, Closed::AfterASecondWait},
      {"the answer begins", Request::Unacknowledged, true, true, false, Closed::Never},
      {"the request's connection ends", Request::Unacknowledged, true, false, true, Closed::Never},
  };
  constexpr auto kWait = 100ms;
  for (const Case& c : cases) {
    Listener server;
    Sockets sockets(http::SpareRules{.answerWait = kWait});
    sockets.beginSeries();
    // A request on an ordinary connection first gives the link's round trip.
    const Opened before = connectTaken(sockets, server, false);
    sockets.serverAnswered(before.socket, true);
    if (c.acknowledgedAtOnceBefore) {
      // Its spare's wait for the answer shows it acknowledged at once.
      sockets.requestSent(before.socket, true);
      ASSERT_TRUE(server.take()) << c.what;
      std::this_thread::sleep_until(sockets.beforeWait());
      sockets.beforeWait();
    }
    sockets.requestSent(before.socket, false);
    sockets.close(before.socket);

    const Opened first = connectTaken(sockets, server, c.request == Request::Resent);
    if (c.request == Request::Unacknowledged) sendHeldBack(first.socket);
    sockets.requestSent(first.socket, true);
    const Sockets::Clock::time_point sent = Sockets::Clock::now();
    const std::optional<int> spare = server.take();
    ASSERT_TRUE(spare) << c.what;
    if (c.answerBegins) sockets.answerBegan(first.socket);
    if (c.requestEnds) sockets.close(first.socket);
    // The sockets say when to look again; until then nothing changes. The
    // spare is seen at a quarter of the wait, at one and a half waits, and at
    // the end.
    auto closedBy = [&](Sockets::Clock::time_point until) {
      for (Sockets::Clock::time_point look = sockets.beforeWait();
           look < until && Sockets::Clock::now() < until; look = sockets.beforeWait()) {
        std::this_thread::sleep_until(look);
      }
      std::this_thread::sleep_until(until);
      pollfd p{*spare, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    };
    const bool early = closedBy(sent + kWait / 4);
    const bool afterTheWait = closedBy(sent + kWait * 3 / 2);
    const bool atTheEnd = closedBy(sent + kWait * 3);
    EXPECT_EQ(early, c.closed == Closed::Early) << c.what;
    EXPECT_EQ(afterTheWait, c.closed == Closed::Early || c.closed == Closed::AfterTheWait) << c.what;
    EXPECT_EQ(atTheEnd, c.closed != Closed::Never) << c.what;
    EXPECT_EQ(sockets.beforeWait(), Sockets::Clock::time_point::max()) << c.what;
    if (c.closed != Closed::Never) {
      EXPECT_TRUE(closedByClient(*spare)) << c.what;
    }
    // No connection in its place.
    EXPECT_FALSE(server.take(0ms)) << c.what;
    if (!c.requestEnds) sockets.close(first.socket);
  }
}

// The numbers of the process's open descriptors (the one that lists them
// aside).
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

// A connection still being made is not made: one whose handshake was lost
// stays pending, and the next request does not take it as the spare.
TEST(Sockets, AConnectionStillBeingMadeIsNotReportedAsMade) {
  Listener server;
  Sockets sockets(http::SpareRules{});
  sockets.beginSeries();
  const Opened first = connectThrough(sockets, server.address());
  ASSERT_TRUE(server.take());
  sockets.serverAnswered(first.socket, true);
  sockets.requestSent(first.socket, false);  // the round trip is measured
  server.fill();
  const Result<platform::Socket> pending = platform::startConnection(server.address());
  ASSERT_TRUE(pending) << pending.error().text;
  EXPECT_EQ(platform::connectionState(*pending, 50ms), platform::ConnectionState::Pending);
  platform::closeSocket(*pending);

  sockets.requestSent(first.socket, true);
  const Result<platform::Socket> next =
      sockets.open(server.address(), AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(sockets.setUp(*next), Sockets::Given::NewSocket);
  sockets.close(*next);
  sockets.close(first.socket);
}

// An IPv4 address and port as a socket address.
platform::SocketAddress ipv4(std::uint32_t address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  platform::SocketAddress to;
  std::memcpy(to.bytes.data(), &a, sizeof a);
  to.length = sizeof a;
  return to;
}

// A connection that fails, at once or later, leaves no socket behind: not
// when it is started, nor when a spare to a server that has gone is made
// and then wanted.
TEST(Sockets, AFailedConnectionLeavesNoSocketBehind) {
  const testing_support::RefusingPort closed;
  const std::set<int> before = openDescriptors();
  // TCP refuses a broadcast address at once, before anything is sent.
  EXPECT_FALSE(platform::startConnection(ipv4(INADDR_BROADCAST, 9)));
  EXPECT_EQ(openDescriptors(), before);
  // A refused connection fails a moment later.
  if (const Result<platform::Socket> s = platform::startConnection(ipv4(INADDR_LOOPBACK, closed.port()))) {
    EXPECT_EQ(platform::connectionState(*s, 1000ms), platform::ConnectionState::Broken);
    platform::closeSocket(*s);
  }
  EXPECT_EQ(openDescriptors(), before);

  std::optional<Listener> server(std::in_place);
  const platform::SocketAddress to = server->address();
  {
    Sockets sockets(http::SpareRules{});
    sockets.beginSeries();
    const Opened first = connectThrough(sockets, to);
    ASSERT_TRUE(server->take());
    sockets.serverAnswered(first.socket, true);
    server.reset();  // the server goes
    sockets.requestSent(first.socket, true);
    std::this_thread::sleep_for(20ms);
    const Result<platform::Socket> next = sockets.open(to, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(sockets.setUp(*next), Sockets::Given::NewSocket);
    sockets.close(*next);
    sockets.close(first.socket);
    EXPECT_EQ(openDescriptors(), before);
  }
  EXPECT_EQ(openDescriptors(), before);
}

// However a spare ends, its socket's number is closed once: the number is
// soon another socket's, which nothing here may close.
TEST(Sockets, ASpareEndedIsNeverClosedAgain) {
  enum class Ends { RequestWithout, SeriesEnd, TooOld, ClosedByServer, AnswerLate };
  struct Case {
    const char* what;
    Ends ends;
  };
  const Case cases[] = {
      {"a request goes out without it", Ends::RequestWithout},
      {"its series ends", Ends::SeriesEnd},
      {"older than the limit when wanted", Ends::TooOld},
      {"closed by the server when wanted", Ends::ClosedByServer},
      {"closed as the answer before it does not begin", Ends::AnswerLate},
  };
  for (const Case& c : cases) {
    Listener server;
    std::optional<Sockets> sockets(std::in_place, http::SpareRules{.limit = 30ms, .answerWait = 0ms});
    sockets->beginSeries();
    const Opened first = connectThrough(*sockets, server.address());
    ASSERT_TRUE(server.take()) << c.what;
    sockets->serverAnswered(first.socket, true);
    const std::set<int> before = openDescriptors();
    sockets->requestSent(first.socket, true);
    std::set<int> made = openDescriptors();
    for (const int fd : before) made.erase(fd);
    ASSERT_EQ(made.size(), 1u) << c.what;
    const int number = *made.begin();
    const std::optional<int> spare = server.take();
    ASSERT_TRUE(spare) << c.what;
    std::optional<platform::Socket> next;
    switch (c.ends) {
      case Ends::RequestWithout:
        sockets->requestSent(first.socket, false);
        break;
      case Ends::SeriesEnd:
        sockets->endSeries();
        break;
      case Ends::TooOld:
        std::this_thread::sleep_for(60ms);
        next = *sockets->open(server.address(), AF_INET, SOCK_STREAM, IPPROTO_TCP);
        break;
      case Ends::ClosedByServer:
        ::shutdown(*spare, SHUT_RDWR);
        std::this_thread::sleep_for(5ms);
        next = *sockets->open(server.address(), AF_INET, SOCK_STREAM, IPPROTO_TCP);
        break;
      case Ends::AnswerLate:
        // Acknowledged on loopback, the request gets a second wait.
        for (int looks = 0; looks < 4; ++looks) {
          const Sockets::Clock::time_point look = sockets->beforeWait();
          if (look == Sockets::Clock::time_point::max()) break;
          std::this_thread::sleep_until(look);
        }
        break;
    }
    EXPECT_TRUE(closedByClient(*spare)) << c.what;
    // The new socket and any spare made since go too, so that the number is
    // free; another socket takes it.
    if (next) sockets->close(*next);
    sockets->requestSent(first.socket, false);
    ASSERT_EQ(::fcntl(number, F_GETFD), -1) << c.what;
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::dup2(other, number), number) << c.what;
    if (other != number) ::close(other);
    // Whatever the sockets close from here on, it is not that number.
    sockets->close(first.socket);
    sockets->dropSpare();
    sockets->endSeries();
    sockets.reset();
    EXPECT_NE(::fcntl(number, F_GETFD), -1) << c.what;
    ::close(number);
  }
}

// A connection found made is finished as a blocking connect leaves one: a
// second connect() fails on it, as it does on Windows, so that a libcurl
// that connected a spare again would fail everywhere.
TEST(Sockets, AConnectionFoundMadeIsFinished) {
  Listener server;
  const Result<platform::Socket> s = platform::startConnection(server.address());
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_EQ(platform::connectionState(*s, 1000ms), platform::ConnectionState::MadeAndQuiet);
  EXPECT_NE(::connect(static_cast<int>(*s), reinterpret_cast<const sockaddr*>(server.address().bytes.data()),
                      static_cast<socklen_t>(server.address().length)),
            0);
  EXPECT_EQ(errno, EISCONN);
  platform::closeSocket(*s);
}

}  // namespace
