// The sockets of an HTTP client's connections: the one owner of each
// connection the client makes, from its handshake to its close, and of the
// connection made ahead of a request (the spare). What to do and when is
// ConnectionPolicy's (connection_policy.hpp, which holds the rules); this
// carries it out on the system's sockets, and traces each spare's end and
// each handshake given up (trace.hpp).
//
// A handshake given up (one replaced, or a spare still being made when it
// was wanted) is not closed at once but kept aside, the first four of them
// (as many as the X4's queue holds), for a few seconds: where only the
// server's answer to it was lost, the server holds a half-made connection
// in its small queue (the X4's holds four, half-made ones counted) until
// it sends its answer again, three seconds later, and a closed socket
// would let it. Kept, its system sends the
// handshake again after a second, the server answers at once, and the
// connection, made, is closed at once; the server frees its place. One
// whose handshake fails, or that is not made in time, is closed. This is
// done only for a server not known to acknowledge a request at once (see
// ConnectionPolicy): a system that does (Linux) keeps half-made connections
// apart from the queue of those to be taken, and made ones would add to it.
//
// Every socket is also asked to acknowledge what it receives at once (see
// platform::acknowledgeAtOnce), again before each wait where the setting
// wears off.
#pragma once

#include <optional>
#include <vector>

#include "connection_policy.hpp"
#include "error.hpp"
#include "platform.hpp"

namespace http {

struct ConnectionRules {
  // The client makes each connection itself, replacing a handshake that
  // stalls (see ConnectionPolicy). Otherwise libcurl makes them, trying a
  // name's addresses as it does (IPv6 and IPv4 side by side): for servers
  // far away, whose links the client has not measured.
  bool makeConnections = true;
  SpareRules spares;
};

class Sockets {
 public:
  explicit Sockets(ConnectionRules rules) : rules_(rules), policy_(rules.spares) {}
  // Closes the spare, if any.
  ~Sockets();
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // ---- The sockets of the client's connections, as libcurl asks for them.

  // A socket for a new connection to `to`, made as socket(family, type,
  // protocol) would make it: the spare, when it goes to `to` and may be
  // taken; else, when the client makes its connections, a new connection
  // made by `deadline`; else one for libcurl to connect. Fails when the
  // connection is refused or unreachable, and when `deadline` passes
  // before it is made.
  Result<platform::Socket> open(const platform::SocketAddress& to, int family, int type,
                                int protocol, Time deadline = Time::max());

  // What open() gave.
  enum class Given {
    NewSocket,  // to be connected
    Connected,  // its connection is made already
  };

  // Sets up a socket that open() gave, and says which it is.
  Given setUp(platform::Socket socket);

  // Closes a socket that open() gave.
  void close(platform::Socket socket);

  // True while a socket that open() gave is open.
  bool isOpen(platform::Socket socket) const;

  // ---- What the client's exchanges tell.

  // A request has gone out, on the connection of `socket` when open() gave
  // it (nothing for a connection it does not know). `followUp`: another
  // request to the same server may follow at once.
  void requestSent(std::optional<platform::Socket> socket, bool followUp);

  // The answer to the request on the connection of `socket` has begun.
  void answerBegan(platform::Socket socket);

  // The final answer on the connection of `socket` has said whether its
  // server closes the connection after it.
  void serverAnswered(platform::Socket socket, bool closes);

  // ---- Series (ConnectionPolicy::beginSeries).
  void beginSeries();
  void endSeries();

  // ---- The client's waits.

  // Before a wait for data: renews the acknowledgement setting where it
  // does not last, and carries out the policy's look when it is due.
  // Returns when this should be called again at the latest (Time::max()
  // when there is no need).
  Time beforeWait();

  // Closes the spare, if any.
  void dropSpare();

  // The sockets whose handshakes the client's waits should also wake for:
  // those kept aside.
  std::vector<platform::Socket> watched() const;

  const ConnectionPolicy& policy() const { return policy_; }
  // How many spares were made so far.
  int sparesMade() const { return sparesMade_; }

 private:
  struct Open {
    platform::Socket socket;
    platform::SocketAddress to;
    bool lasting = false;    // the acknowledgement setting holds for the socket's life
    bool connected = false;  // given with its connection made, not set up yet
  };
  struct Spare {
    platform::Socket socket;
    platform::SocketAddress to;
  };

  // A handshake given up, kept aside.
  struct Orphan {
    platform::Socket socket;
    Time given;
  };
  static constexpr std::size_t kMostOrphans = 4;
  // Long enough for the system's first two resends of a handshake (Linux:
  // 1 and 3 s).
  static constexpr std::chrono::milliseconds kOrphanLife{3500};
  // How often those kept aside are looked at, at the least.
  static constexpr std::chrono::milliseconds kOrphanLook{10};

  Result<platform::Socket> connect(const platform::SocketAddress& to, Time deadline);
  void orphan(platform::Socket socket, const platform::SocketAddress& to, Time now);
  void tendOrphans(Time now);
  std::optional<platform::Socket> takeSpare(const platform::SocketAddress& to);
  void endSpare(const Ended& ended);
  static void traceEnd(const Ended& ended);
  const Open* find(platform::Socket socket) const;
  Open* find(platform::Socket socket);

  ConnectionRules rules_;
  ConnectionPolicy policy_;
  std::vector<Open> open_;
  std::optional<Spare> spare_;
  std::vector<Orphan> orphans_;
  int sparesMade_ = 0;
  bool askSendState_ = true;  // the system has not refused to tell
};

}  // namespace http
