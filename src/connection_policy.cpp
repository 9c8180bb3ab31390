#include "connection_policy.hpp"

#include <algorithm>
#include <utility>

namespace http {

namespace {

// Doublings of the handshake bound at most: far past any link's round trip.
constexpr int kMostDoublings = 10;

}  // namespace

std::string_view nameOf(SpareEnd end) {
  switch (end) {
    case SpareEnd::Taken: return "taken";
    case SpareEnd::NotTaken: return "not-taken";
    case SpareEnd::SeriesEnded: return "series-ended";
    case SpareEnd::TooOld: return "too-old";
    case SpareEnd::ClosedByServer: return "closed-by-server";
    case SpareEnd::HandshakeLost: return "handshake-lost";
    case SpareEnd::RequestLost: return "request-lost";
    case SpareEnd::AnswerLate: return "answer-late";
  }
  return "?";
}

void ConnectionPolicy::answered(const platform::SocketAddress& to, bool closes) {
  server(to).closes = closes;
}

Duration ConnectionPolicy::handshakeBound(const platform::SocketAddress& to) const {
  const Server* s = find(to);
  const Duration base = s != nullptr && s->roundTrip ? 2 * *s->roundTrip + kHandshakeMargin
                                                     : Duration{kUnknownHandshakeBound};
  return base * (1 << (s != nullptr ? s->givenUp : 0));
}

void ConnectionPolicy::handshakeMade(const platform::SocketAddress& to, Duration took) {
  Server& s = server(to);
  s.roundTrip = s.roundTrip ? std::min(*s.roundTrip, took) : took;
  s.givenUp = std::max(0, s.givenUp - 1);
}

void ConnectionPolicy::handshakeGivenUp(const platform::SocketAddress& to) {
  Server& s = server(to);
  s.givenUp = std::min(kMostDoublings, s.givenUp + 1);
}

std::optional<Duration> ConnectionPolicy::roundTrip(const platform::SocketAddress& to) const {
  const Server* s = find(to);
  return s != nullptr ? s->roundTrip : std::nullopt;
}

Acks ConnectionPolicy::acks(const platform::SocketAddress& to) const {
  const Server* s = find(to);
  return s != nullptr ? s->acks : Acks::Unknown;
}

void ConnectionPolicy::beginSeries() { ++series_; }

std::optional<Ended> ConnectionPolicy::endSeries(Time now) {
  if (series_ == 0 || --series_ > 0) return std::nullopt;
  return drop(now);
}

std::optional<Ended> ConnectionPolicy::drop(Time now) {
  if (!spare_) return std::nullopt;
  return end(SpareEnd::SeriesEnded, now);
}

ConnectionPolicy::Sent ConnectionPolicy::requestSent(std::optional<ConnectionId> on,
                                                     const platform::SocketAddress& to,
                                                     bool followUp, Time now) {
  Sent sent;
  if (spare_) sent.ended = end(SpareEnd::NotTaken, now);
  awaited_.reset();
  const Server* s = find(to);
  sent.makeSpare = on && to.length != 0 && followUp && series_ > 0 && s != nullptr && s->closes;
  return sent;
}

void ConnectionPolicy::spareMade(const platform::SocketAddress& to, ConnectionId after, Time now) {
  const Duration trip = roundTripOrLongest(to);
  const Duration wait = std::min(rules_.answerWait + 2 * trip, rules_.longestWait());
  spare_ = Spare{.to = to, .started = now, .phase = SparePhase::AwaitingAnswer};
  const std::optional<Duration> usual = usualAnswer(server(to));
  const Duration unusual =
      usual ? std::max(kUnusual * *usual, kAcknowledgedWithin * trip) : Duration::max();
  awaited_ = Awaited{.on = after,
                     .to = to,
                     .sent = now,
                     .resendFrom = now + rules_.answerWait,
                     .acknowledgedBy = now + std::min(kAcknowledgedWithin * trip, wait),
                     .unusual = unusual < wait ? now + unusual : Time::max(),
                     .late = now + wait,
                     .roundTrip = trip,
                     .seenUnacknowledged = false};
}

void ConnectionPolicy::answerBegan(ConnectionId on, Time now,
                                   std::optional<platform::SendState> sent) {
  if (!awaited_ || awaited_->on != on) return;
  const Awaited& a = *awaited_;
  Server& s = server(a.to);
  s.answers[s.answersSeen++ % kAnswersKept] = now - a.sent;
  Acks& acks = s.acks;
  if (a.seenUnacknowledged && now < a.resendFrom) {
    // Seen unacknowledged, then acknowledged by the answer itself, before
    // anything could have been sent again.
    acks = Acks::Later;
  } else if (sent && !sent->resent && now - a.sent <= kAcknowledgedWithin * a.roundTrip) {
    // An answer that came soon: whether the request was acknowledged on
    // its own before it.
    acks = sent->acknowledgedAlone ? Acks::AtOnce : Acks::Later;
  }
  awaited_.reset();
  if (spare_ && spare_->phase == SparePhase::AwaitingAnswer) spare_->phase = SparePhase::Idle;
}

void ConnectionPolicy::connectionEnded(ConnectionId on) {
  // A request whose connection has ended waits on no answer; its spare
  // stays for the next request.
  if (!awaited_ || awaited_->on != on) return;
  awaited_.reset();
  if (spare_ && spare_->phase == SparePhase::AwaitingAnswer) spare_->phase = SparePhase::Idle;
}

ConnectionPolicy::Wanted ConnectionPolicy::spareWanted(const platform::SocketAddress& to, Time now) {
  // One for another address is kept: a request whose server has several
  // addresses may try that one next.
  if (!spare_ || spare_->to != to) return {};
  if (now - spare_->started >= rules_.limit()) {
    return {.what = Wanted::Do::Close, .wait = {}, .ended = end(SpareEnd::TooOld, now)};
  }
  const Duration left = spare_->started + rules_.limit() - now;
  return {.what = Wanted::Do::Check, .wait = std::min(left, roundTripOrLongest(to)), .ended = {}};
}

Ended ConnectionPolicy::spareChecked(platform::ConnectionState state, Time now) {
  switch (state) {
    case platform::ConnectionState::MadeAndQuiet:
      return end(now - spare_->started < rules_.limit() ? SpareEnd::Taken : SpareEnd::TooOld, now);
    case platform::ConnectionState::Pending:
      return end(SpareEnd::HandshakeLost, now);
    case platform::ConnectionState::Broken:
      break;
  }
  return end(SpareEnd::ClosedByServer, now);
}

Time ConnectionPolicy::nextLook() const {
  const Time old = spare_ ? spare_->started + rules_.limit() : Time::max();
  if (!awaited_) return old;
  return std::min({awaited_->acknowledgedBy, awaited_->unusual, awaited_->late, old});
}

std::optional<ConnectionId> ConnectionPolicy::awaited() const {
  if (!awaited_) return std::nullopt;
  return awaited_->on;
}

std::optional<Ended> ConnectionPolicy::look(Time now, std::optional<platform::SendState> sent) {
  if (now < nextLook()) return std::nullopt;
  // A spare that has waited as long as the server would wait on it, had
  // it taken it at once, ends, whatever it waits for.
  if (spare_ && now >= spare_->started + rules_.limit()) {
    const Ended ended = end(SpareEnd::TooOld, now);
    if (awaited_ && now >= awaited_->late) awaited_.reset();
    return ended;
  }
  if (!awaited_) return std::nullopt;
  Awaited& a = *awaited_;
  Server& at = server(a.to);
  // The spare this look decides about, if it still waits on the answer.
  const bool spareWaits = spare_ && spare_->phase == SparePhase::AwaitingAnswer;
  if (sent && sent->answerArriving) {
    // The server is answering the request, so it took the request's
    // connection first. Its data acknowledges the request whatever the
    // system: that says something only of a request seen unacknowledged.
    if (a.seenUnacknowledged) at.acks = Acks::Later;
    awaited_.reset();
    if (spareWaits) spare_->phase = SparePhase::Delivered;
    return std::nullopt;
  }
  if (now >= a.acknowledgedBy && a.acknowledgedBy != Time::max()) {
    a.acknowledgedBy = Time::max();
    if (sent && sent->allAcknowledged) {
      if (!sent->resent) at.acks = Acks::AtOnce;
    } else if (sent) {
      a.seenUnacknowledged = !sent->resent;
      if (at.acks == Acks::AtOnce && spareWaits) return end(SpareEnd::RequestLost, now);
    }
  }
  if (now >= a.unusual && a.unusual != Time::max()) {
    a.unusual = Time::max();
    if (spareWaits && at.acks != Acks::AtOnce && !(sent && sent->allAcknowledged)) {
      return end(SpareEnd::AnswerLate, now);
    }
  }
  if (now < a.late) return std::nullopt;
  const bool delivered = sent && sent->allAcknowledged && !sent->resent;
  // Acknowledged late, with nothing sent again: a system that acknowledges
  // on a timer.
  if (delivered && a.seenUnacknowledged) at.acks = Acks::Later;
  awaited_.reset();
  if (!spareWaits) return std::nullopt;
  if (delivered) {
    spare_->phase = SparePhase::Delivered;
    return std::nullopt;
  }
  return end(SpareEnd::AnswerLate, now);
}

ConnectionPolicy::Server& ConnectionPolicy::server(const platform::SocketAddress& to) {
  const auto it = std::ranges::find(servers_, to, &Server::to);
  if (it != servers_.end()) return *it;
  servers_.push_back(Server{});
  servers_.back().to = to;
  return servers_.back();
}

const ConnectionPolicy::Server* ConnectionPolicy::find(const platform::SocketAddress& to) const {
  const auto it = std::ranges::find(servers_, to, &Server::to);
  return it == servers_.end() ? nullptr : &*it;
}

// The middle of the times the latest answers from `s` took to begin, once
// there are enough of them.
std::optional<Duration> ConnectionPolicy::usualAnswer(const Server& s) const {
  if (s.answersSeen < kAnswersKept) return std::nullopt;
  std::array<Duration, kAnswersKept> sorted = s.answers;
  std::ranges::nth_element(sorted, sorted.begin() + kAnswersKept / 2);
  return sorted[kAnswersKept / 2];
}

// The round trip seen to `to`, no more than the longest wait; the longest
// wait when none was seen.
Duration ConnectionPolicy::roundTripOrLongest(const platform::SocketAddress& to) const {
  const std::optional<Duration> trip = roundTrip(to);
  return trip ? std::min(*trip, rules_.longestWait()) : rules_.longestWait();
}

Ended ConnectionPolicy::end(SpareEnd why, Time now) {
  const Ended ended{why, now - spare_->started};
  spare_.reset();
  return ended;
}

}  // namespace http
