#include "listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

constexpr int kBacklog = 8;
constexpr int kTakeWaitMs = 5000;

}  // namespace

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd_, kBacklog), 0);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
  std::memcpy(address_.bytes.data(), &a, sizeof a);
  address_.length = sizeof a;
}

Listener::~Listener() {
  for (const int fd : taken_) ::close(fd);
  for (const int fd : fillers_) ::close(fd);
  ::close(fd_);
}

int Listener::port() const {
  sockaddr_in a{};
  std::memcpy(&a, address_.bytes.data(), sizeof a);
  return ntohs(a.sin_port);
}

void Listener::fill() {
  ::listen(fd_, 0);
  for (bool full = false; !full;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers_.push_back(fd);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address_.bytes.data()),
                             static_cast<socklen_t>(address_.length));
    pollfd made{fd, POLLOUT, 0};
    full = rc != 0 && errno == EINPROGRESS && ::poll(&made, 1, 20) == 0;
  }
}

void Listener::drain() {
  for (const int fd : fillers_) ::close(fd);
  fillers_.clear();
  for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
  ::listen(fd_, kBacklog);
}

std::optional<int> Listener::take() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kTakeWaitMs) <= 0) return std::nullopt;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  taken_.push_back(fd);
  return fd;
}

}  // namespace testing_support
