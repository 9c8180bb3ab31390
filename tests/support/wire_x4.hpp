// A fake X4 on raw sockets on 127.0.0.1 that writes down every connection it
// takes and every request each one carries, byte for byte, and how each
// connection ended. It serves files from memory by their full paths, lists
// the folders they make and answers the status check, as FakeX4 does.
//
// By default it takes connections as the device does: one at a time, in the
// order they were made, each waiting for its request up to 5 s and closed
// after its answer ("Connection: close"). Options make it keep connections,
// serve several at once, drop a connection that sends nothing for a while,
// take a while over each answer, listen on IPv6, and play two things a lossy
// Wi-Fi link does to a client that makes its next connection early.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // Keeps the connection after answering a request whose target this
  // accepts, though it closes every other (and drops a kept one once it has
  // gone requestWait without a request).
  std::function<bool(const std::string& target)> keepsAfter;
  // Listens on ::1 instead of 127.0.0.1.
  bool ipv6 = false;

  // The rest holds one at a time only; connections count from 0 in the
  // order they were made.

  // The connection with this number is taken only after the next one, which
  // is taken first and waited on for a request: as when the device's stack
  // never got that connection's last handshake segment nor its request
  // (both sent again only some 200 ms later), and so completed the next
  // connection's handshake first.
  std::optional<std::size_t> overtaken;
  // While the connection with this number is served, up to its answer, the
  // queue of waiting connections is full, so that the handshake of a
  // connection made meanwhile is lost: the client's system sends it again
  // only a second later. (The connection itself is taken early, while the
  // one before it is served, so that the queue can be filled before the
  // client may make another.)
  std::optional<std::size_t> queueFullDuring;
};

class WireX4 {
 public:
  explicit WireX4(std::map<std::string, std::string> files, WireX4Options options = {});
  ~WireX4();
  WireX4(const WireX4&) = delete;
  WireX4& operator=(const WireX4&) = delete;

  std::string url() const {
    return (options_.ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
  }

  enum class End {
    Open,            // not ended yet
    AfterAnswer,     // closed by the server after its answer
    ByClient,        // the client closed it (or reset it) while it waited for a request
    DroppedIdle,     // no request came within requestWait
  };

  struct Connection {
    std::size_t made = 0;               // its number in the order connections were made
    bool waiting = false;               // made already when the server came to take it
    std::vector<std::string> requests;  // each request's head, as sent
    End end = End::Open;
  };

  // Waits up to `limit` until the server is idle: every connection made so
  // far taken and ended, and none waiting. Returns the connections in the
  // order they were taken (for one at a time, the order they were made).
  std::vector<Connection> connections(std::chrono::milliseconds limit = std::chrono::seconds{10});

  // Whether the queue of waiting connections was found full when it was
  // filled (WireX4Options::queueFullDuring).
  bool queueWasFilled() const { return filled_; }

 private:
  // A connection taken from the queue, and its number.
  struct Taken {
    int fd;
    std::size_t made;
  };
  void acceptLoop();
  std::optional<Taken> take(std::chrono::milliseconds wait);
  void serve(Taken connection, std::size_t index);
  std::string answer(const std::string& head, bool keep) const;
  void fillQueue();
  void emptyQueue();
  bool idle() const;

  std::map<std::string, std::string> files_;
  WireX4Options options_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::vector<unsigned char> address_;  // its own socket address
  std::size_t made_ = 0;                // connections taken from the queue so far
  std::deque<Taken> ahead_;             // taken early, to be served in this order
  std::vector<int> fillers_;            // connections that fill the queue
  std::atomic<bool> filled_{false};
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
