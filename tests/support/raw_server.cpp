#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

RawServer::RawServer(Script script) : script_(std::move(script)) {
  if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  [[maybe_unused]] auto n = ::write(stopPipe_[1], "x", 1);
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::settle() const {
  for (int looks = 0; looks < 5000; ++looks) {
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 0 && ended_ == connections_) return;
    pollfd stop{stopPipe_[0], POLLIN, 0};
    ::poll(&stop, 1, 1);
  }
}

void RawServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stopping_) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int index = connections_++;
    workers_.emplace_back([this, fd, index] {
      Connection c(fd, index, *this);
      script_(c);
      if (c.fd_ >= 0) ::close(c.fd_);
      ++ended_;
    });
  }
}

std::string Connection::readRequest() {
  char buf[65536];
  auto fill = [&]() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return false;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t headEnd;
  while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  headEnd += 4;
  std::size_t bodyLen = 0;
  const std::string head = buffered_.substr(0, headEnd);
  for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
    pos += 2;
    std::string name = head.substr(pos, 15);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "content-length:") bodyLen = std::strtoul(head.c_str() + pos + 15, nullptr, 10);
  }
  while (buffered_.size() < headEnd + bodyLen) {
    if (!fill()) break;
  }
  const std::string request = buffered_.substr(0, headEnd + bodyLen);
  buffered_.erase(0, request.size());
  std::lock_guard lock(server_.mu_);
  server_.requests_.push_back(request);
  return request;
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::stall() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (::read(fd_, buf, sizeof buf) <= 0) return;
  }
}

void Connection::pause(int ms) {
  pollfd fd{server_.stopPipe_[0], POLLIN, 0};
  ::poll(&fd, 1, ms);
}

void Connection::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("cannot bind on loopback");
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string httpResponse(int status, std::string_view body, std::string_view contentType,
                         std::string_view extraHeaders) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  r += "Content-Type: " + std::string(contentType) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += std::string(extraHeaders);
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

}  // namespace testing_support
