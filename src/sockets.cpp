#include "sockets.hpp"

#include <algorithm>
#include <utility>

namespace http {

Sockets::~Sockets() { dropSpare(); }

Result<platform::Socket> Sockets::open(const platform::SocketAddress& to, int family, int type,
                                       int protocol) {
  if (const std::optional<platform::Socket> spare = takeSpare(to)) {
    handedOver_ = *spare;
    open_.push_back({.socket = *spare, .to = to});
    return *spare;
  }
  const Result<platform::Socket> s = platform::openSocket(family, type, protocol);
  if (s) open_.push_back({.socket = *s, .to = to});
  return s;
}

bool Sockets::configure(platform::Socket socket) {
  if (Open* o = find(socket)) o->lasting = platform::acknowledgeAtOnce(socket);
  if (handedOver_ != socket) return false;
  handedOver_.reset();
  return true;
}

void Sockets::close(platform::Socket socket) {
  std::erase_if(open_, [socket](const Open& o) { return o.socket == socket; });
  if (handedOver_ == socket) handedOver_.reset();
  platform::closeSocket(socket);
}

void Sockets::beforeWait() {
  for (Open& o : open_) {
    if (!o.lasting) o.lasting = platform::acknowledgeAtOnce(o.socket);
  }
}

bool Sockets::isOpen(platform::Socket socket) const { return find(socket) != nullptr; }

void Sockets::serverAnswered(platform::Socket socket, bool closes) {
  const Open* o = find(socket);
  if (o == nullptr || o->to.length == 0) return;
  std::erase(closing_, o->to);
  if (closes) closing_.push_back(o->to);
}

void Sockets::requestSent(platform::Socket socket, bool followUp) {
  dropSpare();
  if (!followUp) return;
  const Open* o = find(socket);
  if (o == nullptr || std::ranges::find(closing_, o->to) == closing_.end()) return;
  if (const Result<platform::Socket> s = platform::startConnection(o->to)) {
    spare_ = Spare{*s, o->to, Clock::now()};
  }
}

void Sockets::dropSpare() {
  if (spare_) platform::closeSocket(spare_->socket);
  spare_.reset();
}

const Sockets::Open* Sockets::find(platform::Socket socket) const {
  const auto it = std::ranges::find(open_, socket, &Open::socket);
  return it == open_.end() ? nullptr : &*it;
}

Sockets::Open* Sockets::find(platform::Socket socket) {
  const auto it = std::ranges::find(open_, socket, &Open::socket);
  return it == open_.end() ? nullptr : &*it;
}

// The spare, when it goes to `to`, is made and open, and is younger than the
// limit; a spare that goes to `to` but is not is closed. One for another
// address is kept: a request whose server has several addresses may try
// that one next.
std::optional<platform::Socket> Sockets::takeSpare(const platform::SocketAddress& to) {
  if (!spare_ || spare_->to != to) return std::nullopt;
  const Spare spare = *std::exchange(spare_, std::nullopt);
  const Clock::time_point end = spare.started + spareLimit_;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
  if (left.count() > 0 &&
      platform::connectionState(spare.socket, left) == platform::ConnectionState::Open &&
      Clock::now() < end) {
    return spare.socket;
  }
  platform::closeSocket(spare.socket);
  return std::nullopt;
}

}  // namespace http
