// A listening socket on 127.0.0.1 whose connections the test takes itself,
// and whose queue of waiting connections it can fill, so that handshakes to
// it are lost.
#pragma once

#include <optional>
#include <vector>

#include "platform.hpp"

namespace testing_support {

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const platform::SocketAddress& address() const { return address_; }
  int port() const;

  // Fills its queue of waiting connections, so that the handshake of any
  // connection made to it from now on is lost (the system sends it again
  // only a second later).
  void fill();

  // Empties the queue that fill() filled and closes the connections that
  // filled it, so that the connections made to it from now on are made.
  void drain();

  // The next connection made to it, within 5 s; nothing if none comes (a
  // failure).
  std::optional<int> take();

 private:
  int fd_ = -1;
  platform::SocketAddress address_;
  std::vector<int> taken_;
  std::vector<int> fillers_;
};

}  // namespace testing_support
