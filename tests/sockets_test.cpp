// The sockets of a client's connections on the system's own sockets, against
// a listener on loopback that shows each connection made to it: what only
// the system shows (a connection made or still being made, a full queue, a
// close, what was acknowledged), and that the policy's decisions are carried
// out on them. When the policy decides is connection_policy_test's.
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

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "listener.hpp"
#include "raw_server.hpp"

namespace {

using namespace std::chrono_literals;
using http::Sockets;
using testing_support::Listener;

// Long enough for anything on loopback to have happened; only failing cases
// wait that long.
constexpr auto kAmple = 5000ms;

// True when the other end of the taken connection `fd` closes it, without
// sending anything.
bool closedByClient(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kAmple.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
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

bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A connection opened through `sockets` as libcurl opens one: the socket,
// then its set-up.
struct Opened {
  platform::Socket socket;
  bool made;  // it came with its connection made
};

Opened openThrough(Sockets& sockets, const platform::SocketAddress& to) {
  const Result<platform::Socket> s = sockets.open(to, AF_INET, SOCK_STREAM, IPPROTO_TCP,
                                                  http::Clock::now() + kAmple);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  return {*s, sockets.setUp(*s) == Sockets::Given::Connected};
}

// The spare made after the first request on `first`, the connection the
// test's listener took first: its number in the process, and its other end.
struct Spare {
  int client;
  int server;
};

// The descriptor of this process whose connection's other end is `server`,
// a connection that the listener took.
std::optional<int> clientEndOf(int server) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  for (const int fd : openDescriptors()) {
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (fd != server && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        localLength == peerLength && std::memcmp(&local, &peer, peerLength) == 0) {
      return fd;
    }
  }
  return std::nullopt;
}

// The first request of a series, to a server that says it closes its
// connections, goes out on `first` with another to follow: the spare made
// for the next one.
std::optional<Spare> sendFollowed(Sockets& sockets, Listener& listener, platform::Socket first) {
  sockets.serverAnswered(first, true);
  sockets.requestSent(first, true);
  const std::optional<int> server = listener.take();
  EXPECT_TRUE(server);
  if (!server) return std::nullopt;
  const std::optional<int> client = clientEndOf(*server);
  EXPECT_TRUE(client);
  if (!client) return std::nullopt;
  return Spare{*client, *server};
}

// Sends on `socket`, which does not block, until its system takes no more:
// the other end reads nothing, so what was sent stays unacknowledged for
// good.
void sendUnacknowledged(platform::Socket socket) {
  const std::string bytes(65536, 'x');
  while (::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
  }
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

// Waits until the system has had every byte sent on `socket` acknowledged.
bool awaitAcknowledged(platform::Socket socket) {
  for (const auto end = std::chrono::steady_clock::now() + kAmple;
       std::chrono::steady_clock::now() < end; std::this_thread::yield()) {
    if (platform::sendState(socket)->allAcknowledged) return true;
  }
  return false;
}

// Calls beforeWait at each time it names, until the looks at the request
// that the spare follows are done (the spare's limit, seconds later, aside).
void letTimePass(Sockets& sockets) {
  for (http::Time next = sockets.beforeWait(); sockets.policy().awaited(); next = sockets.beforeWait()) {
    std::this_thread::sleep_until(next);
  }
}

// Every connection the client makes itself comes made, and the spare
// made for a follow-up is the next one handed out, made already too; with
// libcurl making the connections, a socket comes to be connected.
TEST(Sockets, ConnectionsComeMadeAndTheSpareIsHandedToTheNextRequest) {
  Listener server;
  Sockets sockets(http::ConnectionRules{});
  sockets.beginSeries();
  const Opened first = openThrough(sockets, server.address());
  EXPECT_TRUE(first.made);
  ASSERT_TRUE(server.take());
  const std::optional<Spare> spare = sendFollowed(sockets, server, first.socket);
  ASSERT_TRUE(spare);
  const Opened next = openThrough(sockets, server.address());
  EXPECT_TRUE(next.made);
  EXPECT_EQ(next.socket, static_cast<platform::Socket>(spare->client));
  sockets.close(next.socket);
  sockets.close(first.socket);

  Sockets byLibcurl(http::ConnectionRules{.makeConnections = false, .spares = {}});
  const Opened unmade = openThrough(byLibcurl, server.address());
  EXPECT_FALSE(unmade.made);
  byLibcurl.close(unmade.socket);
}

// A spare the server has closed is not handed out, nor one older than the
// limit: the request connects afresh, and the spare is closed.
TEST(Sockets, ASpareClosedByTheServerOrTooOldIsClosedAndNotHandedOut) {
  for (const bool serverCloses : {true, false}) {
    const char* what = serverCloses ? "closed by the server" : "older than the limit";
    Listener server;
    // A server that waits no time at all leaves no spare young enough.
    Sockets sockets(http::ConnectionRules{
        .makeConnections = true, .spares = {.serverWait = serverCloses ? 5000ms : 0ms}});
    sockets.beginSeries();
    const Opened first = openThrough(sockets, server.address());
    ASSERT_TRUE(server.take()) << what;
    const std::optional<Spare> spare = sendFollowed(sockets, server, first.socket);
    ASSERT_TRUE(spare) << what;
    if (serverCloses) {
      ::shutdown(spare->server, SHUT_RDWR);
      pollfd p{spare->client, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(kAmple.count())), 1) << what;
    }
    const Opened next = openThrough(sockets, server.address());
    EXPECT_TRUE(server.take()) << what;  // a new connection
    if (!serverCloses) {
      EXPECT_TRUE(closedByClient(spare->server)) << what;
    }
    sockets.close(next.socket);
    sockets.close(first.socket);
  }
}

// At most one spare, and none outlives its use: a request that goes out
// without taking it closes it; a connection to another address leaves it
// for its own; the end of the outermost series and of the sockets close it.
TEST(Sockets, ASpareNotTakenIsClosed) {
  Listener server;
  Listener other;
  std::optional<Spare> spare;
  {
    Sockets sockets(http::ConnectionRules{});
    sockets.beginSeries();
    const Opened first = openThrough(sockets, server.address());
    ASSERT_TRUE(server.take());
    spare = sendFollowed(sockets, server, first.socket);
    ASSERT_TRUE(spare);
    // Another request goes out on the same connection: the first spare was
    // not taken, so it goes, and one new spare is made.
    const Spare firstSpare = *spare;
    spare = sendFollowed(sockets, server, first.socket);
    ASSERT_TRUE(spare);
    EXPECT_TRUE(closedByClient(firstSpare.server));
    // A connection elsewhere does not take it, nor close it.
    const Opened elsewhere = openThrough(sockets, other.address());
    EXPECT_TRUE(other.take());
    sockets.close(elsewhere.socket);
    EXPECT_TRUE(isOpenDescriptor(spare->client));
    // A request that no request may follow, on a connection the sockets
    // made or on one they do not know, closes it too.
    for (const std::optional<platform::Socket> on :
         {std::optional<platform::Socket>(first.socket), std::optional<platform::Socket>()}) {
      sockets.requestSent(on, false);
      EXPECT_TRUE(closedByClient(spare->server));
      spare = sendFollowed(sockets, server, first.socket);
      ASSERT_TRUE(spare);
    }
    // The end of a nested series leaves it; the end of the outermost one
    // closes it.
    sockets.beginSeries();
    sockets.endSeries();
    EXPECT_TRUE(isOpenDescriptor(spare->client));
    sockets.endSeries();
    EXPECT_TRUE(closedByClient(spare->server));
    // The next spare goes with the sockets.
    sockets.beginSeries();
    spare = sendFollowed(sockets, server, first.socket);
    ASSERT_TRUE(spare);
    sockets.close(first.socket);
  }
  EXPECT_TRUE(closedByClient(spare->server));
}

// The policy's looks are carried out on the request's own connection: a
// request its system has not got acknowledged when the answer wait has
// passed ends its spare, one acknowledged keeps it; an answer that has
// begun, or a request whose connection has ended, waits on nothing.
TEST(Sockets, WhatTheSystemAcknowledgedDecidesWhetherASpareIsClosed) {
  enum class Then { Nothing, AnswerBegins, ConnectionEnds };
  struct Case {
    const char* what;
    bool heldBack;  // the request is not acknowledged
    Then then;
    bool closed;
  };
  const Case cases[] = {
      {"not acknowledged", true, Then::Nothing, true},
      {"acknowledged", false, Then::Nothing, false},
      {"not acknowledged, the answer begins", true, Then::AnswerBegins, false},
      {"not acknowledged, its connection ends", true, Then::ConnectionEnds, false},
  };
  for (const Case& c : cases) {
    Listener server;
    // No resend wait: the answer wait is two round trips of loopback.
    Sockets sockets(http::ConnectionRules{.makeConnections = true, .spares = {.answerWait = 0ms}});
    sockets.beginSeries();
    const Opened first = openThrough(sockets, server.address());
    const std::optional<int> taken = server.take();
    ASSERT_TRUE(taken) << c.what;
    if (c.heldBack) {
      sendUnacknowledged(first.socket);
    } else {
      const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
      ASSERT_EQ(::send(static_cast<int>(first.socket), request.data(), request.size(), 0),
                static_cast<ssize_t>(request.size()));
      ASSERT_TRUE(awaitAcknowledged(first.socket)) << c.what;
    }
    const std::optional<Spare> spare = sendFollowed(sockets, server, first.socket);
    ASSERT_TRUE(spare) << c.what;
    if (c.then == Then::AnswerBegins) sockets.answerBegan(first.socket);
    if (c.then == Then::ConnectionEnds) sockets.close(first.socket);
    letTimePass(sockets);
    EXPECT_EQ(isOpenDescriptor(spare->client), !c.closed) << c.what;
    if (c.closed) {
      EXPECT_TRUE(closedByClient(spare->server)) << c.what;
    }
    sockets.dropSpare();
    if (c.then != Then::ConnectionEnds) sockets.close(first.socket);
  }
}

// What the system tells of a connection: a request that arrived is
// acknowledged, here on its own; bytes the other end does not take are not;
// data from the other end shows; a handshake sent again counts as sent
// again.
TEST(Sockets, TheSystemTellsWhatWasAcknowledgedResentAndReceived) {
  Listener server;
  const Result<platform::Socket> s = platform::startConnection(server.address());
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_EQ(platform::handshake(*s, kAmple), platform::Handshake::Made);
  const std::optional<int> taken = server.take();
  ASSERT_TRUE(taken);
  std::optional<platform::SendState> state = platform::sendState(*s);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->allAcknowledged);
  EXPECT_FALSE(state->resent);
  EXPECT_FALSE(state->answerArriving);
  EXPECT_FALSE(state->acknowledgedAlone);
  const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(static_cast<int>(*s), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(awaitAcknowledged(*s));
  EXPECT_TRUE(platform::sendState(*s)->acknowledgedAlone);  // Linux acknowledges at once
  sendUnacknowledged(*s);
  EXPECT_FALSE(platform::sendState(*s)->allAcknowledged);
  ASSERT_EQ(::send(*taken, "HTTP/1.1", 8, 0), 8);
  pollfd p{static_cast<int>(*s), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kAmple.count())), 1);
  EXPECT_TRUE(platform::sendState(*s)->answerArriving);
  platform::closeSocket(*s);

  // A handshake made once the full queue is emptied, its SYN sent again.
  server.fill();
  const Result<platform::Socket> late = platform::startConnection(server.address());
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_EQ(platform::handshake(*late, 50ms), platform::Handshake::Pending);
  server.drain();
  ASSERT_EQ(platform::handshake(*late, kAmple), platform::Handshake::Made);
  EXPECT_TRUE(platform::sendState(*late)->resent);
  platform::closeSocket(*late);
}

// A handshake that does not complete within the bound is given up and
// another one started: against a full queue, every handshake is lost until
// the queue is emptied, and the system would send one again only a second
// later; the connection is made well before that.
TEST(Sockets, AHandshakeThatStallsIsReplaced) {
  Listener server;
  Sockets sockets(http::ConnectionRules{});
  sockets.beginSeries();
  // A first connection measures the link, so the bound is tens of ms.
  const Opened first = openThrough(sockets, server.address());
  ASSERT_TRUE(server.take());
  ASSERT_LT(sockets.policy().handshakeBound(server.address()), 100ms);
  server.fill();
  // A spare made now is lost too: the next request waits a round trip for
  // it, then connects afresh.
  sockets.serverAnswered(first.socket, true);
  sockets.requestSent(first.socket, true);
  std::thread drain([&server] {
    // Whenever it is emptied, the handshakes lost before were lost for a
    // second; the first is given up within the bound.
    std::this_thread::sleep_for(300ms);
    server.drain();
  });
  const Result<platform::Socket> next = sockets.open(server.address(), AF_INET, SOCK_STREAM,
                                                     IPPROTO_TCP, http::Clock::now() + kAmple);
  drain.join();
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(sockets.setUp(*next), Sockets::Given::Connected);
  // The bound grew with each handshake given up (at least two in the first
  // 300 ms), and fell back by one once one was made.
  EXPECT_GT(sockets.policy().handshakeBound(server.address()),
            2 * *sockets.policy().roundTrip(server.address()) + http::kHandshakeMargin);
  sockets.close(*next);
  sockets.close(first.socket);
}

// A handshake given up is kept aside and closed once it is made: when the
// server's queue has room again, the system's resend of the handshake (a
// second later) completes it, and the server sees it made and closed
// without a request, instead of holding a half-made connection.
TEST(Sockets, AHandshakeGivenUpIsClosedOnceMade) {
  Listener server;
  Sockets sockets(http::ConnectionRules{});
  const Opened first = openThrough(sockets, server.address());
  ASSERT_TRUE(server.take());
  server.fill();
  // With the queue full, no handshake is made by the limit; those given
  // up are kept aside.
  EXPECT_FALSE(sockets.open(server.address(), AF_INET, SOCK_STREAM, IPPROTO_TCP,
                            http::Clock::now() + 200ms));
  const std::vector<platform::Socket> kept = sockets.watched();
  ASSERT_FALSE(kept.empty());
  server.drain();
  // The client's waits wake as they are made, and close them.
  for (const auto end = std::chrono::steady_clock::now() + kAmple;
       !sockets.watched().empty() && std::chrono::steady_clock::now() < end;) {
    std::vector<pollfd> p;
    for (const platform::Socket s : sockets.watched()) p.push_back({static_cast<int>(s), POLLOUT, 0});
    ::poll(p.data(), p.size(), static_cast<int>(kAmple.count()));
    sockets.beforeWait();
  }
  EXPECT_TRUE(sockets.watched().empty());
  // The server takes each, already closed by the client.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::optional<int> taken = server.take();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(closedByClient(*taken));
  }
  sockets.close(first.socket);
}

// A server seen to acknowledge a request at once keeps half-made
// connections apart from those waiting to be taken (Linux does): none is
// kept aside for it.
TEST(Sockets, NoHandshakeIsKeptAsideForAServerThatAcknowledgesAtOnce) {
  Listener server;
  Sockets sockets(http::ConnectionRules{});
  sockets.beginSeries();
  const Opened first = openThrough(sockets, server.address());
  const std::optional<int> taken = server.take();
  ASSERT_TRUE(taken);
  const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(static_cast<int>(first.socket), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(awaitAcknowledged(first.socket));
  ASSERT_TRUE(sendFollowed(sockets, server, first.socket));
  letTimePass(sockets);  // the look after four round trips finds it acknowledged
  ASSERT_EQ(sockets.policy().acks(server.address()), http::Acks::AtOnce);
  sockets.requestSent(first.socket, false);  // the spare goes
  server.fill();
  EXPECT_FALSE(sockets.open(server.address(), AF_INET, SOCK_STREAM, IPPROTO_TCP,
                            http::Clock::now() + 200ms));
  EXPECT_TRUE(sockets.watched().empty());
  sockets.close(first.socket);
}

// A connection that fails, at once or later, leaves no socket behind: not
// when it is started, nor when it is refused while made, nor when the time
// limit passes while it is being made, nor when a spare to a server that
// has gone is wanted.
TEST(Sockets, AFailedConnectionLeavesNoSocketBehind) {
  const testing_support::RefusingPort closed;
  const std::set<int> before = openDescriptors();
  auto ipv4 = [](std::uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    platform::SocketAddress to;
    std::memcpy(to.bytes.data(), &a, sizeof a);
    to.length = sizeof a;
    return to;
  };
  // TCP refuses a broadcast address at once, before anything is sent.
  EXPECT_FALSE(platform::startConnection(ipv4(INADDR_BROADCAST, 9)));
  EXPECT_EQ(openDescriptors(), before);
  {
    Sockets sockets(http::ConnectionRules{});
    // Refused a moment later.
    EXPECT_FALSE(sockets.open(ipv4(INADDR_LOOPBACK, closed.port()), AF_INET, SOCK_STREAM,
                              IPPROTO_TCP, http::Clock::now() + kAmple));
    EXPECT_EQ(openDescriptors(), before);
    // The time limit passes while handshakes are lost: those given up are
    // kept aside, four at most, until the sockets go.
    Listener full;
    full.fill();
    const std::set<int> filled = openDescriptors();
    EXPECT_FALSE(sockets.open(full.address(), AF_INET, SOCK_STREAM, IPPROTO_TCP,
                              http::Clock::now() + 300ms));
    EXPECT_GE(sockets.watched().size(), 1u);
    EXPECT_LE(sockets.watched().size(), 4u);
    EXPECT_EQ(openDescriptors().size(), filled.size() + sockets.watched().size());
  }
  EXPECT_EQ(openDescriptors(), before);

  std::optional<Listener> server(std::in_place);
  const platform::SocketAddress to = server->address();
  {
    Sockets sockets(http::ConnectionRules{});
    sockets.beginSeries();
    const Opened first = openThrough(sockets, to);
    ASSERT_TRUE(server->take());
    sockets.serverAnswered(first.socket, true);
    server.reset();  // the server goes: the spare is refused
    sockets.requestSent(first.socket, true);
    EXPECT_FALSE(sockets.open(to, AF_INET, SOCK_STREAM, IPPROTO_TCP, http::Clock::now() + kAmple));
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
      {"closed as the answer before it is late", Ends::AnswerLate},
  };
  for (const Case& c : cases) {
    Listener server;
    std::optional<Sockets> sockets(
        std::in_place,
        http::ConnectionRules{.makeConnections = true,
                              .spares = {.serverWait = c.ends == Ends::TooOld ? 0ms : 5000ms,
                                         .answerWait = 0ms}});
    sockets->beginSeries();
    const Opened first = openThrough(*sockets, server.address());
    ASSERT_TRUE(server.take()) << c.what;
    if (c.ends == Ends::AnswerLate) sendUnacknowledged(first.socket);
    const std::optional<Spare> spare = sendFollowed(*sockets, server, first.socket);
    ASSERT_TRUE(spare) << c.what;
    const int number = spare->client;
    std::optional<platform::Socket> next;
    switch (c.ends) {
      case Ends::RequestWithout:
        sockets->requestSent(first.socket, false);
        break;
      case Ends::SeriesEnd:
        sockets->endSeries();
        break;
      case Ends::TooOld:
        next = openThrough(*sockets, server.address()).socket;
        break;
      case Ends::ClosedByServer: {
        ::shutdown(spare->server, SHUT_RDWR);
        pollfd p{number, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(kAmple.count())), 1) << c.what;
        next = openThrough(*sockets, server.address()).socket;
        break;
      }
      case Ends::AnswerLate:
        letTimePass(*sockets);
        break;
    }
    if (c.ends != Ends::ClosedByServer) {
      EXPECT_TRUE(closedByClient(spare->server)) << c.what;
    }
    // The new socket and any spare made since go too, so that the number is
    // free; another socket takes it.
    if (next) sockets->close(*next);
    sockets->requestSent(first.socket, false);
    ASSERT_FALSE(isOpenDescriptor(number)) << c.what;
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::dup2(other, number), number) << c.what;
    if (other != number) ::close(other);
    // Whatever the sockets close from here on, it is not that number.
    sockets->close(first.socket);
    sockets->dropSpare();
    sockets->endSeries();
    sockets.reset();
    EXPECT_TRUE(isOpenDescriptor(number)) << c.what;
    ::close(number);
  }
}

// A connection found made is finished as a blocking connect leaves one: a
// second connect() fails on it, as it does on Windows, so that a libcurl
// that connected it again would fail everywhere. Asking its state finishes
// nothing.
TEST(Sockets, AConnectionFoundMadeIsFinished) {
  Listener server;
  const Result<platform::Socket> s = platform::startConnection(server.address());
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_EQ(platform::connectionState(*s, kAmple), platform::ConnectionState::MadeAndQuiet);
  const auto* peer = reinterpret_cast<const sockaddr*>(server.address().bytes.data());
  const auto length = static_cast<socklen_t>(server.address().length);
  ASSERT_TRUE(platform::finishConnect(*s));
  EXPECT_NE(::connect(static_cast<int>(*s), peer, length), 0);
  EXPECT_EQ(errno, EISCONN);
  platform::closeSocket(*s);
}

// The setting that makes a socket acknowledge at once wears off on Linux:
// it is renewed before every wait, on every open connection.
TEST(Sockets, AcknowledgingAtOnceIsRenewedBeforeEachWait) {
  Listener server;
  Sockets sockets(http::ConnectionRules{});
  const Opened kept = openThrough(sockets, server.address());
  ASSERT_TRUE(server.take());
  auto quick = [&] {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(static_cast<int>(kept.socket), IPPROTO_TCP, TCP_QUICKACK, &value, &length);
    return value;
  };
  for (int wait = 0; wait < 3; ++wait) {
    const int off = 0;
    ::setsockopt(static_cast<int>(kept.socket), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    ASSERT_EQ(quick(), 0) << wait;
    sockets.beforeWait();
    EXPECT_EQ(quick(), 1) << wait;
  }
  sockets.close(kept.socket);
}

}  // namespace
