// A TCP server on 127.0.0.1 that runs a script for each connection, for
// answers that no well-behaved HTTP server gives: stalls, resets, broken
// framing, endless bodies.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

class RawServer;

class Connection {
 public:
  // Reads one request: its head and, if it declares a Content-Length, its
  // body. Returns "" when the peer closed first.
  std::string readRequest();
  // Writes all of `bytes`; false once the peer is gone.
  bool send(std::string_view bytes);
  // Waits until the peer closes the connection or the server stops.
  void stall();
  // Waits up to `ms` milliseconds, or less if the server stops.
  void pause(int ms);
  // Ends the connection with a reset instead of an orderly close.
  void reset();
  // Where the connection came in the order the server took them, from 0.
  int index() const { return index_; }

 private:
  friend class RawServer;
  Connection(int fd, int index, RawServer& server) : fd_(fd), index_(index), server_(server) {}
  int fd_;
  int index_;
  RawServer& server_;
  std::string buffered_;
};

class RawServer {
 public:
  using Script = std::function<void(Connection&)>;
  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // Waits until no connection made to it is still waiting to be taken and
  // every one it took has ended (a failure when that takes seconds).
  void settle() const;
  // Every request read so far, in order.
  std::vector<std::string> requests() const;

 private:
  friend class Connection;
  void acceptLoop();
  Script script_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, and
// held for the object's life so that nothing else takes it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A whole HTTP/1.1 response with Content-Length and Connection: close.
std::string httpResponse(int status, std::string_view body,
                         std::string_view contentType = "application/json",
                         std::string_view extraHeaders = "");

}  // namespace testing_support
