#include "udp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

namespace testing_support {

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port, Script script,
                 const std::string& netns, AnswerFrom from)
    : script_(std::move(script)) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The socket is made on the peer's own thread, which alone moves into the
  // namespace; the rest of this process stays where it is.
  std::promise<std::string> bound;
  std::future<std::string> outcome = bound.get_future();
  thread_ = std::thread([&, this] {
    if (!netns.empty()) {
      const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      const bool moved = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) ::close(ns);
      if (!moved) {
        bound.set_value(std::string("cannot enter ") + netns + ": " + std::strerror(errno));
        return;
      }
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      bound.set_value("cannot bind udp " + address + ":" + std::to_string(port) + ": " +
                      std::strerror(errno));
      return;
    }
    port_ = ntohs(a.sin_port);
    answerFd_ = fd_;
    if (from == AnswerFrom::kAnotherPort) {
      a.sin_port = 0;
      answerFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (answerFd_ < 0 || ::bind(answerFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        bound.set_value("cannot bind udp " + address + ":0: " + std::strerror(errno));
        return;
      }
    }
    bound.set_value("");
    serve();
  });
  if (const std::string failure = outcome.get(); !failure.empty()) {
    thread_.join();
    if (answerFd_ >= 0 && answerFd_ != fd_) ::close(answerFd_);
    if (fd_ >= 0) ::close(fd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    throw std::runtime_error(failure);
  }
}

UdpPeer::~UdpPeer() {
  [[maybe_unused]] auto n = ::write(stopPipe_[1], "x", 1);
  thread_.join();
  if (answerFd_ != fd_) ::close(answerFd_);
  ::close(fd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::string> UdpPeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void UdpPeer::serve() {
  std::string buf(65536, '\0');
  for (int index = 0;; ++index) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      --index;
      continue;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      --index;
      continue;
    }
    const std::string datagram = buf.substr(0, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mu_);
      received_.push_back(datagram);
    }
    for (const std::string& answer : script_(datagram, index)) {
      ::sendto(answerFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  }
}

UdpPeer::Script answering(std::vector<std::string> answers) {
  return [answers = std::move(answers)](std::string_view, int) { return answers; };
}

}  // namespace testing_support
