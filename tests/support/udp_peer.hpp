// A UDP peer for the discovery tests: bound to an address of this machine,
// optionally inside a network namespace, it answers every datagram it
// receives with what its script says, from its own address to the sender,
// and keeps what it received. It answers from the port it was sent to, as
// the device does, unless told to answer from another.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// Which port a UdpPeer answers from.
enum class AnswerFrom {
  kItsPort,     // the port it was sent to, as the device does
  kAnotherPort  // a free port of the same address, taken for the answers
};

class UdpPeer {
 public:
  // The datagrams to send back for the `index`th datagram received (0 first).
  using Script = std::function<std::vector<std::string>(std::string_view datagram, int index)>;

  // Binds `address`:`port` (port 0 takes a free one) inside the network
  // namespace at `netns` ("" for this process's own); throws when it cannot.
  UdpPeer(const std::string& address, std::uint16_t port, Script script,
          const std::string& netns = "", AnswerFrom from = AnswerFrom::kItsPort);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every datagram received so far, in order.
  std::vector<std::string> received() const;

 private:
  void serve();
  Script script_;
  int fd_ = -1;
  int answerFd_ = -1;  // where answers go out from: fd_, or a socket of its own
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A script that answers each datagram with `answers`.
UdpPeer::Script answering(std::vector<std::string> answers);

}  // namespace testing_support
