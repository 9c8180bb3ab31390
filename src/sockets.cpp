#include "sockets.hpp"

#include <algorithm>
#include <utility>

namespace http {

namespace {

std::chrono::milliseconds ceilMillis(Sockets::Clock::duration d) {
  return std::max(std::chrono::milliseconds{0}, std::chrono::ceil<std::chrono::milliseconds>(d));
}

}  // namespace

Sockets::~Sockets() { dropSpare(); }

Result<platform::Socket> Sockets::open(const platform::SocketAddress& to, int family, int type,
                                       int protocol) {
  if (const std::optional<platform::Socket> spare = takeSpare(to)) {
    handedOver_ = *spare;
    open_.push_back({.socket = *spare, .to = to});
    return *spare;
  }
  const Result<platform::Socket> s = platform::openSocket(family, type, protocol);
  if (s) open_.push_back({.socket = *s, .to = to, .opened = Clock::now()});
  return s;
}

Sockets::Given Sockets::setUp(platform::Socket socket) {
  if (Open* o = find(socket)) o->lasting = platform::acknowledgeAtOnce(socket);
  if (handedOver_ != socket) return Given::NewSocket;
  handedOver_.reset();
  return Given::ConnectedSpare;
}

void Sockets::close(platform::Socket socket) {
  std::erase_if(open_, [socket](const Open& o) { return o.socket == socket; });
  if (handedOver_ == socket) handedOver_.reset();
  // A request whose connection has ended waits on no answer; the spare made
  // after it stays for the next request.
  if (awaited_ && awaited_->socket == socket) awaited_.reset();
  platform::closeSocket(socket);
}

bool Sockets::isOpen(platform::Socket socket) const { return find(socket) != nullptr; }

void Sockets::requestSent(std::optional<platform::Socket> socket, bool followUp) {
  dropSpare();
  Open* o = socket ? find(*socket) : nullptr;
  if (o == nullptr || o->to.length == 0) return;
  Server& s = server(o->to);
  if (o->opened) {
    // The handshake and the request's going out, on a new connection.
    const Clock::duration took = Clock::now() - *o->opened;
    s.roundTrip = s.roundTrip ? std::min(*s.roundTrip, took) : took;
    o->opened.reset();
  }
  if (!followUp || series_ == 0 || !s.closes) return;
  if (makeSpare(o->to)) {
    const Clock::duration trip = roundTrip(o->to);
    const Clock::duration wait = rules_.answerWait + 2 * trip;
    const Clock::time_point now = Clock::now();
    awaited_ = Awaited{.socket = *socket,
                       .wait = wait,
                       .late = now + wait,
                       .acknowledgedBy = now + kAcknowledgedWithin * trip};
  }
}

void Sockets::answerBegan(platform::Socket socket) {
  if (awaited_ && awaited_->socket == socket) awaited_.reset();
}

void Sockets::serverAnswered(platform::Socket socket, bool closes) {
  const Open* o = find(socket);
  if (o == nullptr || o->to.length == 0) return;
  server(o->to).closes = closes;
}

void Sockets::beginSeries() { ++series_; }

void Sockets::endSeries() {
  if (series_ > 0 && --series_ == 0) dropSpare();
}

Sockets::Clock::time_point Sockets::beforeWait() {
  for (Open& o : open_) {
    if (!o.lasting) o.lasting = platform::acknowledgeAtOnce(o.socket);
  }
  if (!awaited_ || !spare_) return Clock::time_point::max();
  if (spareMayHoldUp(*awaited_)) {
    // Closing it frees the server for the request.
    dropSpare();
    return Clock::time_point::max();
  }
  return std::min(awaited_->acknowledgedBy, awaited_->late);
}

// Whether the server may have taken the spare ahead of the request `a`,
// whose answer has not begun, and wait on it; moves a's looks on.
bool Sockets::spareMayHoldUp(Awaited& a) {
  const Clock::time_point now = Clock::now();
  if (now >= a.acknowledgedBy) {
    a.acknowledgedBy = Clock::time_point::max();
    Server& s = server(spare_->to);
    const std::optional<platform::SendState> sent = platform::sendState(a.socket);
    if (sent && sent->allAcknowledged) {
      s.acknowledgesAtOnce = true;
    } else if (sent && s.acknowledgesAtOnce) {
      return true;  // lost on the way
    }
  }
  if (now < a.late) return false;
  if (a.waitedAgain) return true;
  const std::optional<platform::SendState> sent = platform::sendState(a.socket);
  if (sent && sent->allAcknowledged && !sent->resent) {
    // Delivered the first time it went out, before the spare's handshake
    // could complete: its answer was lost, and the server waits on the
    // spare for the next request.
    a.waitedAgain = true;
    a.late = now + a.wait;
    return false;
  }
  // A lost request has been sent again by now, maybe after the spare.
  return true;
}

void Sockets::dropSpare() {
  awaited_.reset();
  if (spare_) platform::closeSocket(std::exchange(spare_, std::nullopt)->socket);
}

const Sockets::Open* Sockets::find(platform::Socket socket) const {
  const auto it = std::ranges::find(open_, socket, &Open::socket);
  return it == open_.end() ? nullptr : &*it;
}

Sockets::Open* Sockets::find(platform::Socket socket) {
  const auto it = std::ranges::find(open_, socket, &Open::socket);
  return it == open_.end() ? nullptr : &*it;
}

Sockets::Server& Sockets::server(const platform::SocketAddress& to) {
  const auto it = std::ranges::find(servers_, to, &Server::to);
  if (it != servers_.end()) return *it;
  return servers_.emplace_back(Server{.to = to});
}

// The round trip measured to `to`; the spare limit when there is none yet.
Sockets::Clock::duration Sockets::roundTrip(const platform::SocketAddress& to) {
  return server(to).roundTrip.value_or(rules_.limit);
}

// Starts the spare to `to`; false when that failed at once.
bool Sockets::makeSpare(const platform::SocketAddress& to) {
  const Result<platform::Socket> s = platform::startConnection(to);
  if (s) spare_ = Spare{.socket = *s, .to = to, .started = Clock::now()};
  return s.has_value();
}

// The spare, when it goes to `to`, is made and quiet, and is younger than
// the limit; one still being made gets one round trip more. A spare that
// goes to `to` but is not is closed. One for another address is kept: a
// request whose server has several addresses may try that one next.
std::optional<platform::Socket> Sockets::takeSpare(const platform::SocketAddress& to) {
  if (!spare_ || spare_->to != to) return std::nullopt;
  awaited_.reset();
  const Spare spare = *std::exchange(spare_, std::nullopt);
  const Clock::time_point end = spare.started + rules_.limit;
  const Clock::time_point now = Clock::now();
  const auto wait = ceilMillis(std::min(end - now, roundTrip(to)));
  if (now < end &&
      platform::connectionState(spare.socket, wait) == platform::ConnectionState::MadeAndQuiet &&
      Clock::now() < end) {
    return spare.socket;
  }
  platform::closeSocket(spare.socket);
  return std::nullopt;
}

}  // namespace http
