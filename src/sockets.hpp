// The sockets of an HTTP client's connections, and the connection it makes
// ahead of a request (a spare).
//
// A server that closes every connection after its answer, as the X4 does,
// costs a new connection per request: a round trip for the handshake, and
// on the X4 up to 1 ms more while its server loop sleeps between looks for a
// new connection. So while a request that another may follow is answered,
// the next connection to the same address is made. The server takes waiting
// connections in the order they were made, so it answers the current
// request first; the spare waits in its queue, and the next request goes out
// on it at once. The rules that keep this safe on a server that serves one
// client at a time:
//  - At most one spare. It is made only once the current request has gone
//    out, and only to an address whose server has shown that it closes its
//    connections. A server that keeps them gets none: its kept connection
//    serves the next request.
//  - A spare is used only while it is younger than the spare limit and
//    nothing has come from the other end (a server drops a connection that
//    sends no request in time). Otherwise it is closed, and the request
//    connects afresh. Nothing here ever sends a request again.
//  - A spare that no request will use is closed at once: an idle open
//    connection holds such a server for everyone.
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

class Sockets {
 public:
  explicit Sockets(std::chrono::milliseconds spareLimit) : spareLimit_(spareLimit) {}
  // Closes the spare, if any.
  ~Sockets();
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // A socket for a new connection to `to`, made as socket(family, type,
  // protocol) would make it; or the spare, when it goes to `to` and may be
  // used. A spare still being made gets the rest of its time to be made.
  Result<platform::Socket> open(const platform::SocketAddress& to, int family, int type,
                                int protocol);

  // Sets up a socket that open() gave. True when it is a spare, whose
  // connection is made already.
  bool configure(platform::Socket socket);

  // Closes a socket that open() gave.
  void close(platform::Socket socket);

  // Renews the acknowledgement setting where it does not last, before a
  // wait for data.
  void beforeWait();

  // True while a socket that open() gave is open.
  bool isOpen(platform::Socket socket) const;

  // The final answer on the connection of `socket` has said whether its
  // server closes the connection after it.
  void serverAnswered(platform::Socket socket, bool closes);

  // A request has gone out on the connection of `socket`. A spare it did not
  // take will not be used, and is closed. With `followUp`, a spare is made
  // for the next request, when the server is known to close its connections.
  void requestSent(platform::Socket socket, bool followUp);

  // Closes the spare, if any.
  void dropSpare();

 private:
  using Clock = std::chrono::steady_clock;

  struct Open {
    platform::Socket socket;
    platform::SocketAddress to;
    bool lasting = false;  // the acknowledgement setting holds for the socket's life
  };
  struct Spare {
    platform::Socket socket;
    platform::SocketAddress to;
    Clock::time_point started;
  };

  const Open* find(platform::Socket socket) const;
  Open* find(platform::Socket socket);
  std::optional<platform::Socket> takeSpare(const platform::SocketAddress& to);

  std::chrono::milliseconds spareLimit_;
  std::vector<Open> open_;
  std::vector<platform::SocketAddress> closing_;  // servers that close after each answer
  std::optional<Spare> spare_;
  std::optional<platform::Socket> handedOver_;  // a spare open() gave, not yet set up
};

}  // namespace http
