#include "sockets.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "trace.hpp"

namespace http {

namespace {

std::chrono::milliseconds ceilMillis(Duration d) {
  return std::max(std::chrono::milliseconds{0}, std::chrono::ceil<std::chrono::milliseconds>(d));
}

std::string millis(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Sockets::~Sockets() {
  dropSpare();
  for (const Orphan& o : orphans_) platform::closeSocket(o.socket);
}

Result<platform::Socket> Sockets::open(const platform::SocketAddress& to, int family, int type,
                                       int protocol, Time deadline) {
  if (const std::optional<platform::Socket> spare = takeSpare(to)) {
    open_.push_back({.socket = *spare, .to = to, .connected = true});
    return *spare;
  }
  if (rules_.makeConnections && to.length != 0) return connect(to, deadline);
  const Result<platform::Socket> s = platform::openSocket(family, type, protocol);
  if (s) open_.push_back({.socket = *s, .to = to});
  return s;
}

// A new connection to `to`, made by `deadline`. A handshake that has not
// completed within the policy's bound is given up (kept aside) before
// another is begun, from another local port that the system gives it, so
// that only one is being tried at a time besides the spare.
Result<platform::Socket> Sockets::connect(const platform::SocketAddress& to, Time deadline) {
  const Time first = Clock::now();
  for (int replaced = 0;; ++replaced) {
    const Result<platform::Socket> s = platform::startConnection(to);
    if (!s) return s;
    const Time started = Clock::now();
    const Time giveUp = std::min(started + policy_.handshakeBound(to), deadline);
    platform::Handshake state = platform::Handshake::Pending;
    for (Time now = started; state == platform::Handshake::Pending && now < giveUp;
         now = Clock::now()) {
      // Those kept aside are seen to as they are made, too.
      std::vector<platform::Socket> waits = watched();
      waits.push_back(*s);
      platform::awaitHandshakes(waits, ceilMillis(giveUp - now));
      state = platform::handshake(*s, std::chrono::milliseconds{0});
      tendOrphans(Clock::now());
    }
    if (state == platform::Handshake::Made) {
      const Time made = Clock::now();
      policy_.handshakeMade(to, made - started);
      if (trace::enabled()) {
        trace::line("connected wait-ms=" + millis(made - first) +
                    " replaced=" + std::to_string(replaced));
      }
      if (Status finished = platform::finishConnect(*s); !finished) {
        platform::closeSocket(*s);
        return std::unexpected(finished.error());
      }
      open_.push_back({.socket = *s, .to = to, .connected = true});
      return *s;
    }
    if (state == platform::Handshake::Failed) {
      platform::closeSocket(*s);
      return fail("connect: refused or unreachable");
    }
    orphan(*s, to, Clock::now());
    if (Clock::now() >= deadline) return fail("connect: time limit passed");
    policy_.handshakeGivenUp(to);
    trace::line("handshake-replaced after-ms=" + millis(Clock::now() - started));
  }
}

Sockets::Given Sockets::setUp(platform::Socket socket) {
  Open* o = find(socket);
  if (o == nullptr) return Given::NewSocket;
  o->lasting = platform::acknowledgeAtOnce(socket);
  return std::exchange(o->connected, false) ? Given::Connected : Given::NewSocket;
}

void Sockets::close(platform::Socket socket) {
  std::erase_if(open_, [socket](const Open& o) { return o.socket == socket; });
  policy_.connectionEnded(socket);
  platform::closeSocket(socket);
}

bool Sockets::isOpen(platform::Socket socket) const { return find(socket) != nullptr; }

void Sockets::requestSent(std::optional<platform::Socket> socket, bool followUp) {
  const Open* o = socket ? find(*socket) : nullptr;
  const platform::SocketAddress to = o != nullptr ? o->to : platform::SocketAddress{};
  const ConnectionPolicy::Sent sent = policy_.requestSent(
      o != nullptr ? socket : std::nullopt, to, followUp, Clock::now());
  if (sent.ended) endSpare(*sent.ended);
  if (!sent.makeSpare) return;
  if (const Result<platform::Socket> s = platform::startConnection(to)) {
    spare_ = Spare{.socket = *s, .to = to};
    ++sparesMade_;
    policy_.spareMade(to, *socket, Clock::now());
  }
}

void Sockets::answerBegan(platform::Socket socket) {
  // What was acknowledged before the answer shows how its server's system
  // acknowledges: asked of the request that a spare follows.
  const bool ask = askSendState_ && policy_.awaited() == socket;
  policy_.answerBegan(socket, Clock::now(), ask ? platform::sendState(socket) : std::nullopt);
}

void Sockets::serverAnswered(platform::Socket socket, bool closes) {
  const Open* o = find(socket);
  if (o != nullptr && o->to.length != 0) policy_.answered(o->to, closes);
}

void Sockets::beginSeries() { policy_.beginSeries(); }

void Sockets::endSeries() {
  if (const std::optional<Ended> ended = policy_.endSeries(Clock::now())) endSpare(*ended);
  // No request follows to wait for those kept aside: they go too, rather
  // than be made and left open while nothing watches them.
  if (!policy_.inSeries()) {
    for (const Orphan& o : orphans_) platform::closeSocket(o.socket);
    orphans_.clear();
  }
}

Time Sockets::beforeWait() {
  for (Open& o : open_) {
    if (!o.lasting) o.lasting = platform::acknowledgeAtOnce(o.socket);
  }
  const Time now = Clock::now();
  tendOrphans(now);
  if (policy_.nextLook() <= now) {
    const std::optional<ConnectionId> awaited = policy_.awaited();
    const std::optional<platform::SendState> sent =
        awaited && askSendState_ ? platform::sendState(*awaited) : std::nullopt;
    // A system that does not tell (Wine) is not asked again.
    if (awaited && !sent) askSendState_ = false;
    if (const std::optional<Ended> ended = policy_.look(now, sent)) endSpare(*ended);
  }
  Time next = policy_.nextLook();
  // Those kept aside are looked at often, whether or not the wait wakes
  // for them as they are made: made, each is closed at once.
  if (!orphans_.empty()) next = std::min(next, now + kOrphanLook);
  return next;
}

std::vector<platform::Socket> Sockets::watched() const {
  std::vector<platform::Socket> sockets;
  for (const Orphan& o : orphans_) sockets.push_back(o.socket);
  return sockets;
}

// Keeps a handshake given up aside, unless four are kept already: those
// are kept rather than this one, since a handshake given up while the
// server's queue is full (of half-made connections, say) was dropped there
// and left nothing to free. Only for a server not known to acknowledge at
// once: a system that does, as Linux does, keeps half-made connections
// apart from those waiting to be taken, and made ones would only add to
// the latter.
void Sockets::orphan(platform::Socket socket, const platform::SocketAddress& to, Time now) {
  if (orphans_.size() == kMostOrphans || policy_.acks(to) == Acks::AtOnce) {
    platform::closeSocket(socket);
    return;
  }
  orphans_.push_back({socket, now});
}

// Closes those kept aside that have been made, have failed, or have had
// their time.
void Sockets::tendOrphans(Time now) {
  std::erase_if(orphans_, [now](const Orphan& o) {
    const platform::Handshake state = platform::handshake(o.socket, std::chrono::milliseconds{0});
    if (state == platform::Handshake::Pending && now < o.given + kOrphanLife) return false;
    if (trace::enabled()) {
      trace::line(std::string("kept-handshake-ended ") +
                  (state == platform::Handshake::Made     ? "made"
                   : state == platform::Handshake::Failed ? "failed"
                                                          : "not-made") +
                  " after-ms=" + millis(now - o.given));
    }
    platform::closeSocket(o.socket);
    return true;
  });
}

void Sockets::dropSpare() {
  if (const std::optional<Ended> ended = policy_.drop(Clock::now())) endSpare(*ended);
}

// The spare, when it goes to `to` and the policy lets a request take it;
// one that goes to `to` but may not be taken is closed.
std::optional<platform::Socket> Sockets::takeSpare(const platform::SocketAddress& to) {
  const ConnectionPolicy::Wanted wanted = policy_.spareWanted(to, Clock::now());
  switch (wanted.what) {
    case ConnectionPolicy::Wanted::Do::Nothing:
      return std::nullopt;
    case ConnectionPolicy::Wanted::Do::Close:
      endSpare(*wanted.ended);
      return std::nullopt;
    case ConnectionPolicy::Wanted::Do::Check:
      break;
  }
  const platform::ConnectionState state =
      platform::connectionState(spare_->socket, ceilMillis(wanted.wait));
  Ended ended = policy_.spareChecked(state, Clock::now());
  if (ended.why == SpareEnd::Taken && !platform::finishConnect(spare_->socket)) {
    ended.why = SpareEnd::ClosedByServer;
  }
  const platform::Socket socket = spare_->socket;
  if (ended.why == SpareEnd::HandshakeLost) {
    traceEnd(ended);
    spare_.reset();
    orphan(socket, to, Clock::now());
    return std::nullopt;
  }
  if (ended.why != SpareEnd::Taken) {
    endSpare(ended);
    return std::nullopt;
  }
  traceEnd(ended);
  spare_.reset();
  return socket;
}

// Closes the spare, which the policy has ended.
void Sockets::endSpare(const Ended& ended) {
  traceEnd(ended);
  if (spare_) platform::closeSocket(std::exchange(spare_, std::nullopt)->socket);
}

void Sockets::traceEnd(const Ended& ended) {
  if (!trace::enabled()) return;
  trace::line("spare-ended reason=" + std::string(nameOf(ended.why)) + " age-ms=" + millis(ended.age));
}

const Sockets::Open* Sockets::find(platform::Socket socket) const {
  const auto it = std::ranges::find(open_, socket, &Open::socket);
  return it == open_.end() ? nullptr : &*it;
}

Sockets::Open* Sockets::find(platform::Socket socket) {
  const auto it = std::ranges::find(open_, socket, &Open::socket);
  return it == open_.end() ? nullptr : &*it;
}

}  // namespace http
