#include "wire_x4.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "fake_x4.hpp"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query value as sent: "+" is a space, "%XX" a byte.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string response(int status, const std::string& type, const std::string& body, bool keep) {
  const char* reason = status == 200 ? "OK" : "Not Found";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         (keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + body;
}

}  // namespace

WireX4::WireX4(std::map<std::string, std::string> files, WireX4Options options)
    : files_(std::move(files)), options_(std::move(options)) {
  if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe failed");
  sockaddr_storage addr{};
  socklen_t len;
  if (options_.ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  }
  listenFd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 4) != 0) {  // the device's backlog
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error(options_.ipv6 ? "cannot listen on ::1" : "cannot listen on loopback");
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  address_.assign(reinterpret_cast<unsigned char*>(&addr), reinterpret_cast<unsigned char*>(&addr) + len);
  port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                              : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WireX4::~WireX4() {
  [[maybe_unused]] const auto n = ::write(stopPipe_[1], "x", 1);
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  for (const Taken& t : ahead_) ::close(t.fd);
  for (const int fd : fillers_) ::close(fd);
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

// The next connection from the queue, if one comes within `wait` (for ever
// when negative) and the server is not stopped meanwhile.
std::optional<WireX4::Taken> WireX4::take(std::chrono::milliseconds wait) {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return std::nullopt;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Taken{fd, made_++};
    if (wait.count() >= 0) return std::nullopt;
  }
}

void WireX4::acceptLoop() {
  for (;;) {
    std::optional<Taken> next;
    bool waiting = true;
    const bool fromQueue = ahead_.empty();
    if (!fromQueue) {
      next = ahead_.front();
      ahead_.pop_front();
    } else {
      pollfd queued{listenFd_, POLLIN, 0};
      waiting = ::poll(&queued, 1, 0) > 0;
      next = take(std::chrono::milliseconds{-1});
      if (!next) return;
    }
    taking_ = true;
    if (options_.oneAtATime && fromQueue && options_.overtaken == next->made) {
      // The next connection's handshake completes first: it is taken first.
      if (const std::optional<Taken> after = take(std::chrono::milliseconds{1000})) {
        ahead_.push_front(*next);
        next = after;
      }
    }
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = connections_.size();
      connections_.push_back({.made = next->made, .waiting = waiting});
    }
    if (options_.oneAtATime) {
      serve(*next, index);
    } else {
      workers_.emplace_back([this, c = *next, index] { serve(c, index); });
    }
    taking_ = !ahead_.empty();
  }
}

void WireX4::serve(Taken connection, std::size_t index) {
  const int fd = connection.fd;
  const bool fillsQueue = options_.oneAtATime && options_.queueFullDuring == connection.made + 1;
  const bool queueFull = options_.oneAtATime && options_.queueFullDuring == connection.made;
  std::string buffered;
  End end = End::AfterAnswer;
  for (;;) {
    // The next request's head, within the request wait.
    const Clock::time_point deadline = Clock::now() + options_.requestWait;
    std::size_t headEnd;
    while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      const int ready = left > 0 ? ::poll(fds, 2, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) {
        end = End::DroppedIdle;
        break;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        end = End::ByClient;
        break;
      }
      buffered.append(buf, static_cast<std::size_t>(n));
    }
    if (headEnd == std::string::npos) break;
    const std::string head = buffered.substr(0, headEnd + 4);
    buffered.erase(0, headEnd + 4);
    {
      std::lock_guard lock(mu_);
      connections_[index].requests.push_back(head);
    }
    std::this_thread::sleep_for(options_.work);
    if (fillsQueue) {
      // The next connection, made while this request is answered, is taken
      // now, and the queue filled, before the client can make another.
      if (const std::optional<Taken> next = take(std::chrono::milliseconds{1000})) {
        ahead_.push_back(*next);
        fillQueue();
      }
    }
    if (queueFull) emptyQueue();
    const std::size_t space = head.find(' ');
    const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    const bool keep = options_.keepAlive || (options_.keepsAfter && options_.keepsAfter(target));
    const std::string bytes = answer(head, keep);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      end = End::ByClient;
      break;
    }
    end = End::AfterAnswer;
    if (!keep) break;
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  connections_[index].end = end;
}

// Connects to itself until a connection is not made within 20 ms: its
// handshake was lost, so the queue is full.
void WireX4::fillQueue() {
  const auto* to = reinterpret_cast<const sockaddr*>(address_.data());
  for (int tries = 0; tries < 64; ++tries) {
    const int fd = ::socket(to->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    fillers_.push_back(fd);
    if (::connect(fd, to, static_cast<socklen_t>(address_.size())) == 0) continue;
    pollfd made{fd, POLLOUT, 0};
    if (errno == EINPROGRESS && ::poll(&made, 1, 20) == 0) {
      filled_ = true;
      return;
    }
  }
}

// Takes the fillers out of the queue again, and closes them.
void WireX4::emptyQueue() {
  for (const int fd : fillers_) ::close(fd);
  fillers_.clear();
  for (;;) {
    pollfd queued{listenFd_, POLLIN, 0};
    if (::poll(&queued, 1, 0) <= 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
  }
}

std::string WireX4::answer(const std::string& head, bool keep) const {
  const std::size_t space = head.find(' ');
  const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  std::string param;
  if (question != std::string::npos && target.compare(question + 1, 5, "path=") == 0) {
    param = decode(std::string_view(target).substr(question + 6));
  }
  if (path == "/api/status") {
    return response(200, "application/json", R"({"version":"1.0","ip":"127.0.0.1","mode":"STA"})",
                    keep);
  }
  if (path == "/api/files") {
    return response(200, "application/json", listingOf(files_, param).dump(), keep);
  }
  if (path == "/download") {
    const auto it = files_.find(param);
    if (it != files_.end()) return response(200, "application/octet-stream", it->second, keep);
    return response(404, "text/plain", "Item not found", keep);
  }
  return response(404, "text/plain", "404 Not Found\r\n\r\nURI: " + path, keep);
}

bool WireX4::idle() const {
  if (taking_) return false;
  pollfd waiting{listenFd_, POLLIN, 0};
  if (::poll(&waiting, 1, 0) > 0) return false;
  std::lock_guard lock(mu_);
  for (const Connection& c : connections_) {
    if (c.end == End::Open) return false;
  }
  return true;
}

std::vector<WireX4::Connection> WireX4::connections(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!idle() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<std::string> requestsOf(const std::vector<WireX4::Connection>& connections) {
  std::vector<std::string> all;
  for (const WireX4::Connection& c : connections) {
    all.insert(all.end(), c.requests.begin(), c.requests.end());
  }
  return all;
}

std::string getRequest(const std::string& host, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: varnel-xteink-sync/" VXS_VERSION "\r\nAccept-Encoding: gzip\r\n\r\n";
}

}  // namespace testing_support
