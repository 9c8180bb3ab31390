// A web server on raw sockets that puts its answers on the wire the way a
// small device's web server does, so that a client meets the same segments,
// waits and connection handling as it would on the device. By default it
// behaves as the X4's server (the ESP32 Arduino core's WebServer):
//
// - One client at a time, taken as the core's loop takes them: it looks for
//   a waiting connection, and when there is none it sleeps 1 ms before it
//   looks again, so a client that connects while the server is idle waits
//   up to 1 ms to be taken. The system completes handshakes on its own
//   while a client is served, and keeps up to 4 such connections waiting;
//   the server takes them in the order their handshakes completed, each as
//   soon as the one before is done. Once it has taken a connection it waits
//   up to 5 s for the request and serves no one else meanwhile, so an idle
//   open connection holds the server.
// - TCP_NODELAY on every connection.
// - Each answer goes out as its header block in one write and then its body
//   in writes of its own: a body of known length in pieces of 4096 bytes, a
//   chunked body as three writes per chunk (size line in lower-case hex,
//   data, line end).
// - Every answer says "Connection: close", and the server closes first,
//   right after the answer.
//
// Older cores and other small servers are harsher, and remain as options:
// Nagle's algorithm left on, a wait of up to 2 s for the client to close
// after each answer, or keep-alive with several clients at once (taken as
// soon as they connect). A delay on each new connection is a stress option
// too, not part of the device: it is work done in the server's thread once a
// connection is taken, which a one-client server spends before it serves
// anyone else; the device's own handshakes cost it nothing of the kind.
//
// The server runs on the system's own TCP/IP stack, or on another one behind
// the same calls (ServerSockets): x4-sim serves through lwIP, the device's
// own stack, that way (lwip_stack.hpp).
//
// Linux only, like the simulators.

#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The socket calls the server makes, as POSIX has them: a failed call
// returns -1 and leaves the cause in errno, with the system's values. The
// descriptors are the stack's own.
class ServerSockets {
 public:
  virtual ~ServerSockets() = default;
  // A TCP socket bound to `address` (IPv4) and `port` (0 takes a free one),
  // listening with `backlog`; with `nonBlocking`, accept() on it does not
  // wait. Sets `bound` to the port taken.
  virtual int listen(const std::string& address, int port, int backlog, bool nonBlocking,
                     int& bound) = 0;
  // The next connection whose handshake is done, in the order they were
  // completed.
  virtual int accept(int listener) = 0;
  virtual void setNoDelay(int fd) = 0;
  virtual int poll(pollfd* fds, nfds_t count, int ms) = 0;
  virtual long recv(int fd, char* buffer, std::size_t room) = 0;
  // Sends what the stack takes of `bytes` without waiting (and without
  // SIGPIPE).
  virtual long send(int fd, const char* bytes, std::size_t size) = 0;
  virtual void close(int fd) = 0;
  // When the bytes waiting unread on connection `fd`, which the server has
  // just taken, reached the stack; nothing when none are waiting.
  virtual std::optional<std::chrono::steady_clock::time_point> unreadSince(int fd) = 0;
};

// The system's own sockets.
ServerSockets& systemSockets();

struct WireRequest {
  std::string method;                         // as sent, e.g. "GET"
  std::string path;                           // the target without its query
  std::map<std::string, std::string> query;   // decoded ('+' is a space)
};

struct WireAnswer {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // added as given
  // A body of known length, read piece by piece: `read` fills the buffer
  // and returns how many bytes it put there, 0 at the end. Without `read`,
  // `body` is the whole body.
  std::string body;
  std::size_t length = 0;                                  // with `read`
  std::function<std::size_t(char* buffer, std::size_t room)> read;
  // Sent with unknown length, one chunk per element, when `chunked`.
  bool chunked = false;
  std::vector<std::string> chunks;
};

using WireHandler = std::function<WireAnswer(const WireRequest&)>;

struct WireListening {
  std::string name;              // starts the "listening on" line, e.g. "x4-sim"
  ServerSockets* sockets = nullptr;  // nullptr: the system's own
  std::string address = "127.0.0.1";  // an IPv4 address of this machine
  int port = 0;                  // 0 takes any free port
  bool keepAlive = false;        // keep connections open and serve clients at once
  bool noDelay = true;           // set TCP_NODELAY on each connection
  // After an answer that said "Connection: close", wait up to 2 s for the
  // client to close before serving anyone else, instead of closing first.
  bool waitForClose = false;
  int delayMs = 0;               // waited before each answer
  // Waited in the server's thread on each connection it takes, before its
  // first request is read (a stress option, not the device).
  int connectDelayMs = 0;
  // How long a taken connection may take to send a request, and a kept one
  // may sit idle, before the server drops it (the device: 5 s).
  int requestWaitMs = 5000;
  std::atomic<long>* requests = nullptr;     // when given, counts the requests read
  std::atomic<long>* connections = nullptr;  // when given, counts the connections taken
  // When given, counts the connections that came in while a client served
  // one at a time still held its connection after its answer, and so had to
  // wait for it.
  std::atomic<long>* waits = nullptr;
  // When given, count (one client at a time only) the requests that came on
  // a connection that was already waiting when the server looked for the
  // next one: a connection the client made while the one before was served.
  std::atomic<long>* requestsOnWaiting = nullptr;
  // When given, count the connections that carried no request: closed by
  // the client, or dropped by the server after the request wait.
  std::atomic<long>* closedUnused = nullptr;
  std::atomic<long>* droppedIdle = nullptr;
  // When given (one client at a time only), add up the time the server
  // spent waiting on connections that carried no request, from taking each
  // to its close or drop, in microseconds, and keep the longest such wait:
  // all that time nobody else was served.
  std::atomic<long>* unusedHeldUs = nullptr;
  std::atomic<long>* unusedLongestUs = nullptr;
  // When given (one client at a time only), add up the part of that time
  // during which a connection whose request had already arrived waited for
  // the server behind them, in microseconds (a request that arrives on a
  // connection before the server takes it has waited since it arrived), and
  // keep the longest such wait of one request.
  std::atomic<long>* heldWhileAskedUs = nullptr;
  std::atomic<long>* heldWhileAskedLongestUs = nullptr;
  std::function<void()> onStop;  // when given, runs on SIGINT or SIGTERM before the exit
  // When given, runs once the server listens and has written its line, before
  // it serves; it may start threads.
  std::function<void()> onListening;
};

// Serves `handler` on `how.address` until SIGINT or SIGTERM, which run
// `onStop` and end the process with status 0. Call it before any thread has
// started. When the address and port cannot be bound it writes "SELF: cannot
// listen on ADDRESS:PORT" to standard error and returns 1; otherwise it
// writes "NAME listening on http://ADDRESS:PORT" (the port taken) to standard
// output, flushes it, and serves.
int serveLikeADevice(const WireHandler& handler, const char* self, const WireListening& how);

}  // namespace sim
