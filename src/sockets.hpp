// The sockets of an HTTP client's connections, and the connection it makes
// ahead of a request (a spare).
//
// A server that closes every connection after its answer, as the X4 does,
// costs a new connection per request: a round trip for the handshake, and
// on the X4 up to 1 ms more while its server loop sleeps between looks for a
// new connection. So while a request that another may follow is answered,
// the next connection to the same address is made. The server takes waiting
// connections in the order their handshakes completed, so it answers the
// current request first; the spare waits in its queue, and the next request
// goes out on it at once. The rules that keep this safe on a server that
// serves one client at a time:
//  - At most one spare. It is made only within a series (beginSeries), once
//    a request that another may follow has gone out, and only to an address
//    whose server said in its latest answer that it closes its connections.
//    A server that keeps them gets none: its kept connection serves the
//    next request.
//  - On a lossy link the spare's handshake can complete before the
//    request's own, when the request's last handshake segment and the
//    request itself were lost; the server then takes the spare first and
//    waits on it for a request that will not come. The client cannot see
//    that. It sees that the answer has not begun and, where the system
//    tells (platform::sendState), whether the request has been
//    acknowledged. While the answer has not begun, the spare is closed:
//     - when the request has not been acknowledged within a few round trips
//       (kAcknowledgedWithin) at a server whose system was seen to
//       acknowledge a request that soon before: it was lost (or its
//       acknowledgement was, and the answer is late too);
//     - else when the least resend wait (SpareRules::answerWait) and two
//       round trips have passed, by which time a lost request has been sent
//       again; unless the request was acknowledged the first time it went
//       out. It then reached the server before the spare's handshake could
//       have completed, a round trip later, so the server took it first,
//       and it is the answer that was lost on the way: the server waits on
//       the spare for the next request, as it would anyway. The spare gets
//       that wait once more (should the request have been held up on the
//       way past the spare's handshake after all, that still frees the
//       server).
//    A closed spare frees such a server at its next look. It is not
//    replaced: should the request be lost once more, a new spare could get
//    ahead of it again. The next request connects afresh, which costs one
//    round trip.
//  - A spare is used only while it is younger than the spare limit and
//    nothing has come from the other end (a server drops a connection that
//    sends no request in time). One still being made when a request wants it
//    has almost always lost its handshake on the way (which costs a second
//    or more to repeat), so it gets at most one round trip of its link, as
//    measured on the connections made to that address so far. Otherwise it
//    is closed, and the request connects afresh. Nothing here ever sends a
//    request again.
//  - A spare that no request will use is closed at once: when a request goes
//    out without it, when its series ends, and with the sockets. An idle
//    open connection holds such a server for everyone.
//
// Every socket is also asked to acknowledge what it receives at once (see
// platform::acknowledgeAtOnce).
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "error.hpp"
#include "platform.hpp"

namespace http {

// The times a spare is kept to.
struct SpareRules {
  // How long a spare stays usable: far less than the 5 s a small device's
  // server waits for a request on a connection it has taken before it drops
  // it.
  std::chrono::milliseconds limit{1000};
  // With two round trips of the link, how long the answer to a request may
  // take to begin before the spare made after it is closed.
  std::chrono::milliseconds answerWait = platform::kLeastResendWait;
};

class Sockets {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Sockets(SpareRules rules) : rules_(rules) {}
  // Closes the spare, if any.
  ~Sockets();
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // ---- The sockets of the client's connections, as libcurl asks for them.

  // A socket for a new connection to `to`, made as socket(family, type,
  // protocol) would make it; or the spare, when it goes to `to` and may be
  // used.
  Result<platform::Socket> open(const platform::SocketAddress& to, int family, int type,
                                int protocol);

  // What open() gave.
  enum class Given {
    NewSocket,       // to be connected
    ConnectedSpare,  // the spare, whose connection is made already
  };

  // Sets up a socket that open() gave, and says which it is.
  Given setUp(platform::Socket socket);

  // Closes a socket that open() gave.
  void close(platform::Socket socket);

  // True while a socket that open() gave is open.
  bool isOpen(platform::Socket socket) const;

  // ---- What the client's exchanges tell.

  // A request has gone out, on the connection of `socket` when open() gave
  // it (nothing for a connection it does not know). A spare it did not take
  // will not be used, and is closed. With `followUp`, within a series, a
  // spare is made for the next request, when the server is known to close
  // its connections.
  void requestSent(std::optional<platform::Socket> socket, bool followUp);

  // The answer to the request on the connection of `socket` has begun.
  void answerBegan(platform::Socket socket);

  // The final answer on the connection of `socket` has said whether its
  // server closes the connection after it. The latest answer decides.
  void serverAnswered(platform::Socket socket, bool closes);

  // ---- Series.

  // Spares are made only between beginSeries() and the matching
  // endSeries(); when the outermost series ends, the spare is closed.
  void beginSeries();
  void endSeries();

  // ---- The client's waits.

  // Before a wait for data: renews the acknowledgement setting where it
  // does not last, and closes the spare when the answer it follows has not
  // begun in time. Returns when this should be called again at the latest
  // (time_point::max() when there is no need).
  Clock::time_point beforeWait();

  // Closes the spare, if any.
  void dropSpare();

 private:
  struct Open {
    platform::Socket socket;
    platform::SocketAddress to;
    bool lasting = false;  // the acknowledgement setting holds for the socket's life
    // When a socket for a new connection was opened, until its first request
    // goes out: the time between gives the link's round trip.
    std::optional<Clock::time_point> opened = std::nullopt;
  };
  // What is known of the server at an address.
  struct Server {
    platform::SocketAddress to;
    bool closes = false;  // its latest answer said it closes its connections
    std::optional<Clock::duration> roundTrip = std::nullopt;  // the shortest handshake and request seen
    bool acknowledgesAtOnce = false;  // a request was seen acknowledged within kAcknowledgedWithin
  };
  struct Spare {
    platform::Socket socket;
    platform::SocketAddress to;
    Clock::time_point started;
  };
  // The request that the spare follows, while its answer has not begun.
  struct Awaited {
    platform::Socket socket;
    Clock::duration wait;              // how long the answer may take to begin
    Clock::time_point late;            // when that has passed
    Clock::time_point acknowledgedBy;  // when the request should have been acknowledged
    bool waitedAgain = false;          // the request was delivered, and the wait runs once more
  };
  // Round trips within which a server that acknowledges at once has done so.
  static constexpr int kAcknowledgedWithin = 4;

  const Open* find(platform::Socket socket) const;
  Open* find(platform::Socket socket);
  Server& server(const platform::SocketAddress& to);
  Clock::duration roundTrip(const platform::SocketAddress& to);
  bool makeSpare(const platform::SocketAddress& to);
  bool spareMayHoldUp(Awaited& a);
  std::optional<platform::Socket> takeSpare(const platform::SocketAddress& to);

  SpareRules rules_;
  std::vector<Open> open_;
  std::vector<Server> servers_;
  std::optional<Spare> spare_;
  std::optional<Awaited> awaited_;
  std::optional<platform::Socket> handedOver_;  // a spare open() gave, not yet set up
  int series_ = 0;
};

}  // namespace http
