// A fake X4 on raw sockets on 127.0.0.1 that writes down every connection it
// takes and every request each one carries, byte for byte, and how each
// connection ended. It serves files from memory by their full paths, lists
// the folders they make and answers the status check, as FakeX4 does.
//
// By default it takes connections as the device does: one at a time, in the
// order they were made, each waiting for its request up to 5 s and closed
// after its answer ("Connection: close"). Options make it keep connections,
// serve several at once, drop a connection that sends nothing for a while,
// or take a while over each answer.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct WireX4Options {
  // Takes a connection only once the one before it has ended, as the device
  // does; otherwise serves every connection at once, each on a thread.
  bool oneAtATime = true;
  // Keeps each connection for further requests ("Connection: keep-alive").
  bool keepAlive = false;
  // How long a connection it has taken may go without sending a request
  // before it drops it.
  std::chrono::milliseconds requestWait{5000};
  // Taken over each answer, before it is written.
  std::chrono::milliseconds work{0};
};

class WireX4 {
 public:
  explicit WireX4(std::map<std::string, std::string> files, WireX4Options options = {});
  ~WireX4();
  WireX4(const WireX4&) = delete;
  WireX4& operator=(const WireX4&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  enum class End {
    Open,            // not ended yet
    AfterAnswer,     // closed by the server after its answer
    ByClient,        // the client closed it (or reset it) while it waited for a request
    DroppedIdle,     // no request came within requestWait
  };

  struct Connection {
    std::vector<std::string> requests;  // each request's head, as sent
    End end = End::Open;
  };

  // Waits up to `limit` until the server is idle: every connection made so
  // far taken and ended, and none waiting. Returns the connections in the
  // order they were taken (for one at a time, the order they were made).
  std::vector<Connection> connections(std::chrono::milliseconds limit = std::chrono::seconds{10});

 private:
  void acceptLoop();
  void serve(int fd, std::size_t index);
  std::string answer(const std::string& head) const;
  bool idle() const;

  std::map<std::string, std::string> files_;
  WireX4Options options_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> taking_{false};  // between seeing a connection and ending it
  mutable std::mutex mu_;
  std::vector<Connection> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The request heads of `connections`, in order.
std::vector<std::string> requestsOf(const std::vector<WireX4::Connection>& connections);

// The request head that the program sends for `target` to `host`.
std::string getRequest(const std::string& host, const std::string& target);

}  // namespace testing_support
