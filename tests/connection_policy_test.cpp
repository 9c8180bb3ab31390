// The rules of a client's connections, on a fake clock: each case is a
// sequence of events at the times a link would give them (round trips of 5
// to 30 ms; a device's TCP that acknowledges on its 250 ms timer or with the
// answer; lost requests sent again some 200 ms later; lost answers), and
// the decisions expected, to the millisecond.
#include "connection_policy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using http::Acks;
using http::ConnectionPolicy;
using http::Duration;
using http::SpareEnd;
using http::SparePhase;
using http::Time;
using Millis = std::chrono::milliseconds;
using platform::ConnectionState;
using platform::SendState;

constexpr http::ConnectionId kRequest = 7;
constexpr http::ConnectionId kOther = 8;
const Time kStart = Time{} + std::chrono::hours{1};

platform::SocketAddress address(unsigned char last) {
  platform::SocketAddress a;
  a.bytes[0] = last;
  a.length = 16;
  return a;
}
const platform::SocketAddress kX4 = address(1);

Time at(Duration d) { return kStart + d; }

Millis msSince(Time t) { return std::chrono::duration_cast<Millis>(t - kStart); }

// What the system tells of a request's connection over time: when its
// request was acknowledged, when anything was sent again, when data of the
// answer came (nothing: never); or nothing at all.
struct Fate {
  std::optional<Millis> acknowledged;
  std::optional<Millis> resent;
  std::optional<Millis> answerData;
  bool tells = true;
  bool alone = false;  // the acknowledgement came on its own, not with data

  std::optional<SendState> at(Millis t) const {
    if (!tells) return std::nullopt;
    return SendState{.allAcknowledged = acknowledged && *acknowledged <= t,
                     .resent = resent && *resent <= t,
                     .answerArriving = answerData && *answerData <= t,
                     .acknowledgedAlone = alone && acknowledged && *acknowledged <= t};
  }
};

// A policy that has seen the server at kX4 close its connections, with
// handshakes of `rtt`, within a series.
ConnectionPolicy closingServer(Millis rtt, http::SpareRules rules = {}) {
  ConnectionPolicy p(rules);
  p.answered(kX4, true);
  p.handshakeMade(kX4, rtt);
  p.beginSeries();
  return p;
}

// The request on kRequest goes out at `sent` with another to follow, and
// its spare is made.
void sendFollowed(ConnectionPolicy& p, Duration sent) {
  const ConnectionPolicy::Sent s = p.requestSent(kRequest, kX4, true, at(sent));
  ASSERT_TRUE(s.makeSpare);
  p.spareMade(kX4, kRequest, at(sent));
}

// What became of a spare made at 0 after a request whose system tells
// `fate`: looks are made when the policy asks for them, the answer begins
// at `answer` (if ever), until nothing waits for time or `until`.
struct Outcome {
  std::optional<SpareEnd> ended;
  Millis when{0};  // of the end, or of the last look
  std::vector<Millis> looks;
};

Outcome follow(ConnectionPolicy& p, const Fate& fate, std::optional<Millis> answer = {},
               Millis until = 10s, Millis made = 0ms) {
  Outcome o;
  for (Time next = p.nextLook(); next != Time::max() && msSince(next) <= until;
       next = p.nextLook()) {
    if (answer && *answer <= msSince(next)) {
      p.answerBegan(kRequest, at(*answer), fate.at(*answer));
      break;
    }
    const Millis t = msSince(next);
    o.looks.push_back(t);
    if (!o.ended) o.when = t;
    // Looks go on once the spare has ended, for what the request shows.
    if (const std::optional<http::Ended> e = p.look(next, fate.at(t))) {
      EXPECT_FALSE(o.ended);
      o.ended = e->why;
      EXPECT_EQ(e->age, t - made);
    }
  }
  return o;
}

// Teaches the policy how the server at kX4 acknowledges: one request
// followed through to its end with that server's behaviour, its spare then
// not taken.
void learn(ConnectionPolicy& p, Acks acks) {
  sendFollowed(p, 0ms);
  switch (acks) {
    case Acks::AtOnce:
      follow(p, Fate{.acknowledged = 5ms}, {}, 2s);
      break;
    case Acks::Later:
      follow(p, Fate{.acknowledged = 150ms}, {}, 2s);
      break;
    case Acks::Unknown:
      break;
  }
  p.requestSent(kOther, kX4, false, at(1s));
  ASSERT_EQ(p.acks(kX4), acks);
}

TEST(ConnectionPolicy, ASpareIsMadeOnlyWithinASeriesForAFollowUpToAServerThatCloses) {
  struct Case {
    const char* what;
    std::vector<bool> answers;  // whether each answer so far said the server closes
    bool series;
    bool followUp;
    bool known;  // the request went out on a connection the client made
    bool spare;
  };
  const Case cases[] = {
      {"the server closes, and a request follows", {true}, true, true, true, true},
      {"the server has not answered yet", {}, true, true, true, false},
      {"the server keeps its connections", {false}, true, true, true, false},
      {"the server closed, then kept", {true, false}, true, true, true, false},
      {"the server kept, then closed", {false, true}, true, true, true, true},
      {"no request follows", {true}, true, false, true, false},
      {"outside a series", {true}, false, true, true, false},
      {"on a connection the client does not know", {true}, true, true, false, false},
  };
  for (const Case& c : cases) {
    ConnectionPolicy p;
    for (const bool closes : c.answers) p.answered(kX4, closes);
    if (c.series) p.beginSeries();
    const auto on = c.known ? std::optional<http::ConnectionId>(kRequest) : std::nullopt;
    EXPECT_EQ(p.requestSent(on, kX4, c.followUp, at(0ms)).makeSpare, c.spare) << c.what;
  }
}

// While the answer before it has not begun, the spare's fate depends on
// what the system tells of the request: the decision and its time, to the
// millisecond. Round trip 5 ms unless said; Linux's least resend wait
// (200 ms), so the answer wait is 210 ms and the look for an
// acknowledgement at 20 ms.
TEST(ConnectionPolicy, TheRequestBeforeTheSpareDecidesWhetherItEnds) {
  struct Case {
    const char* what;
    Acks server;  // as learned before
    Fate fate;
    std::optional<Millis> answer;  // when the answer begins
    std::optional<SpareEnd> ended;
    Millis when;
    SparePhase phase;  // after, when the spare has not ended
    Millis rtt = 5ms;
    Millis answerWait = 200ms;
    bool connectionEnds = false;  // the request's connection ends at once
  };
  const Case cases[] = {
      // Linux's TCP acknowledges at once.
      {"lost, at a server that acknowledges at once", Acks::AtOnce, {.resent = 208ms}, {},
       SpareEnd::RequestLost, 20ms, SparePhase::None},
      {"acknowledged just within four round trips", Acks::AtOnce, {.acknowledged = 20ms}, {},
       std::nullopt, 210ms, SparePhase::Delivered},
      {"acknowledged just after four round trips", Acks::AtOnce, {.acknowledged = 21ms}, {},
       SpareEnd::RequestLost, 20ms, SparePhase::None},
      {"acknowledged at once, its answer lost", Acks::AtOnce, {.acknowledged = 6ms}, {},
       std::nullopt, 210ms, SparePhase::Delivered},
      {"acknowledged at once, the answer begins at 15 ms", Acks::AtOnce, {.acknowledged = 6ms},
       15ms, std::nullopt, 0ms, SparePhase::Idle},
      {"the answer begins after the look for its acknowledgement", Acks::AtOnce,
       {.acknowledged = 6ms}, 100ms, std::nullopt, 20ms, SparePhase::Idle},
      // lwIP acknowledges with the answer or on its 250 ms timer.
      {"not acknowledged, at a server that acknowledges later", Acks::Later, {}, {},
       SpareEnd::AnswerLate, 210ms, SparePhase::None},
      {"acknowledged on the device's timer before the answer wait ends", Acks::Later,
       {.acknowledged = 130ms}, {}, std::nullopt, 210ms, SparePhase::Delivered},
      {"acknowledged on the device's timer just before the answer wait ends", Acks::Later,
       {.acknowledged = 209ms}, {}, std::nullopt, 210ms, SparePhase::Delivered},
      {"acknowledged on the device's timer just after the answer wait", Acks::Later,
       {.acknowledged = 211ms}, {}, SpareEnd::AnswerLate, 210ms, SparePhase::None},
      {"the answer's first segment lost, a later one in", Acks::Later,
       {.acknowledged = 12ms, .answerData = 12ms}, {}, std::nullopt, 20ms, SparePhase::Delivered},
      {"lost and sent again, then acknowledged", Acks::Later,
       {.acknowledged = 215ms, .resent = 205ms}, {}, SpareEnd::AnswerLate, 210ms,
       SparePhase::None},
      // Whatever was learned.
      {"lost, at a server not known yet", Acks::Unknown, {.resent = 208ms}, {},
       SpareEnd::AnswerLate, 210ms, SparePhase::None},
      {"acknowledged, its handshake sent again", Acks::Unknown,
       {.acknowledged = 6ms, .resent = 0ms}, {}, SpareEnd::AnswerLate, 210ms, SparePhase::None},
      {"the system tells nothing (Wine)", Acks::Unknown, {.acknowledged = 6ms, .tells = false}, {},
       SpareEnd::AnswerLate, 210ms, SparePhase::None},
      {"the request's connection ends", Acks::AtOnce, {}, {}, std::nullopt, 0ms, SparePhase::Idle,
       5ms, 200ms, true},
      // Other links and systems.
      {"a round trip of 30 ms", Acks::AtOnce, {.resent = 230ms}, {}, SpareEnd::RequestLost, 120ms,
       SparePhase::None, 30ms},
      {"a round trip of 30 ms, not known", Acks::Unknown, {.resent = 230ms}, {},
       SpareEnd::AnswerLate, 260ms, SparePhase::None, 30ms},
      {"Windows, acknowledged", Acks::Unknown, {.acknowledged = 6ms}, {}, std::nullopt, 310ms,
       SparePhase::Delivered, 5ms, 300ms},
      {"Windows, not acknowledged", Acks::Unknown, {}, {}, SpareEnd::AnswerLate, 310ms,
       SparePhase::None, 5ms, 300ms},
      // However slow the link was measured, no wait is longer than a
      // fifth of the server's 5 s wait.
      {"a round trip of 600 ms", Acks::Unknown, {}, {}, SpareEnd::AnswerLate, 1000ms,
       SparePhase::None, 600ms},
  };
  for (const Case& c : cases) {
    ConnectionPolicy p = closingServer(c.rtt, http::SpareRules{.answerWait = c.answerWait});
    learn(p, c.server);
    sendFollowed(p, 0ms);
    if (c.connectionEnds) p.connectionEnded(kRequest);
    const Outcome o = follow(p, c.fate, c.answer, 2s);
    EXPECT_EQ(o.ended, c.ended) << c.what;
    EXPECT_EQ(o.when, c.when) << c.what;
    EXPECT_EQ(p.phase(), c.phase) << c.what;
    // Nothing waits for time but the spare's limit.
    EXPECT_EQ(p.nextLook(), c.phase == SparePhase::None ? Time::max() : at(4s)) << c.what;
  }
}

// A spare that has waited as long as the server would wait on it ends,
// wanted or not: while the answer before it is late, after it, and with
// nothing told.
TEST(ConnectionPolicy, ASpareEndsAtItsLimitWantedOrNot) {
  struct Case {
    const char* what;
    Fate fate;
    std::optional<Millis> answer;
  };
  const Case cases[] = {
      {"the answer late, the request delivered", {.acknowledged = 6ms}, {}},
      {"the answer begun", {.acknowledged = 6ms}, 12ms},
      {"a server taking 2 s to answer", {.acknowledged = 6ms}, 2s},
  };
  for (const Case& c : cases) {
    ConnectionPolicy p = closingServer(5ms);
    sendFollowed(p, 0ms);
    const Outcome o = follow(p, c.fate, c.answer, 10s);
    if (c.answer) {
      const Outcome after = follow(p, c.fate, {}, 10s);
      EXPECT_EQ(after.ended, SpareEnd::TooOld) << c.what;
      EXPECT_EQ(after.when, 4000ms) << c.what;
    } else {
      EXPECT_EQ(o.ended, SpareEnd::TooOld) << c.what;
      EXPECT_EQ(o.when, 4000ms) << c.what;
    }
    EXPECT_EQ(p.phase(), SparePhase::None) << c.what;
  }
}

// How a server acknowledges is learned from each request, and revised by
// the next sign to the contrary; where it acknowledges later, a request not
// acknowledged in four round trips is not taken for lost.
TEST(ConnectionPolicy, WhatIsLearnedOfAServersAcknowledgementsIsRevised) {
  struct Step {
    Fate fate;
    Acks after;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"acknowledged at once", {{{.acknowledged = 6ms}, Acks::AtOnce}}},
      {"acknowledged on a timer, with nothing sent again",
       {{{.acknowledged = 150ms}, Acks::Later}}},
      // Data of the answer acknowledges the request on any system.
      {"acknowledged by data of the answer", {{{.acknowledged = 9ms, .answerData = 9ms}, Acks::Unknown}}},
      {"seen unacknowledged, then acknowledged by data of the answer",
       {{{.acknowledged = 30ms, .answerData = 30ms}, Acks::Later}}},
      {"at once, then on a timer", {{{.acknowledged = 6ms}, Acks::AtOnce}, {{.acknowledged = 150ms}, Acks::Later}}},
      {"on a timer, then at once", {{{.acknowledged = 150ms}, Acks::Later}, {{.acknowledged = 6ms}, Acks::AtOnce}}},
      {"at once, then by the answer's data", {{{.acknowledged = 6ms}, Acks::AtOnce}, {{.acknowledged = 9ms, .answerData = 9ms}, Acks::AtOnce}}},
      {"nothing told", {{{.acknowledged = 6ms, .tells = false}, Acks::Unknown}}},
      {"sent again", {{{.acknowledged = 6ms, .resent = 0ms}, Acks::Unknown}}},
  };
  for (const Case& c : cases) {
    ConnectionPolicy p = closingServer(5ms);
    Millis t = 0ms;
    for (const Step& s : c.steps) {
      sendFollowed(p, t);
      Fate shifted = s.fate;
      for (std::optional<Millis>* m : {&shifted.acknowledged, &shifted.resent, &shifted.answerData}) {
        if (*m) **m += t;
      }
      follow(p, shifted, {}, t + 1s, t);
      EXPECT_EQ(p.acks(kX4), s.after) << c.what;
      t += 2s;
      p.requestSent(kOther, kX4, false, at(t));
    }
  }
  // Once it is known to acknowledge later, a request unacknowledged at four
  // round trips waits for the answer wait.
  ConnectionPolicy p = closingServer(5ms);
  learn(p, Acks::AtOnce);
  sendFollowed(p, 2s);
  follow(p, Fate{.acknowledged = 2150ms}, {}, 3s, 2s);
  ASSERT_EQ(p.acks(kX4), Acks::Later);
  p.requestSent(kOther, kX4, false, at(4s));
  sendFollowed(p, 4s);
  const Outcome o = follow(p, Fate{}, {}, 5s, 4s);
  EXPECT_EQ(o.ended, SpareEnd::AnswerLate);
  EXPECT_EQ(o.when, 4210ms);
}

// Requests to kX4 whose answers began after each of `answers`, one after
// another from `from`, each with its spare; returns when the last is done.
Millis answerAfter(ConnectionPolicy& p, const std::vector<Millis>& answers, Millis from) {
  for (const Millis took : answers) {
    sendFollowed(p, from);
    p.answerBegan(kRequest, at(from + took));
    from += took + 1ms;
    p.requestSent(kOther, kX4, false, at(from));
    from += 1ms;
  }
  return from;
}

// Where the system does not acknowledge a request at once, an answer much
// later than its server's usual ones, to a request still not acknowledged,
// shows a request that did not arrive: its spare ends then, not at the end
// of the answer wait.
TEST(ConnectionPolicy, AnAnswerLaterThanUsualToARequestNotAcknowledgedEndsTheSpare) {
  const std::vector<Millis> quick(8, 10ms);
  struct Case {
    const char* what;
    Acks server;
    std::vector<Millis> answers;  // how long the answers before took to begin
    Fate fate;
    std::optional<SpareEnd> ended;
    Millis when;  // after the request went out
  };
  const Case cases[] = {
      {"not acknowledged, answers usually in 10 ms", Acks::Later, quick, {}, SpareEnd::AnswerLate,
       30ms},
      {"not known how it acknowledges", Acks::Unknown, quick, {}, SpareEnd::AnswerLate, 30ms},
      {"nothing told (Wine)", Acks::Unknown, quick, {.tells = false}, SpareEnd::AnswerLate, 30ms},
      {"acknowledged on the device's timer", Acks::Later, quick, {.acknowledged = 25ms},
       std::nullopt, 210ms},
      {"at a server that acknowledges at once", Acks::AtOnce, quick, {}, SpareEnd::RequestLost,
       20ms},
      {"three of the eight answers were late", Acks::Later,
       {10ms, 1500ms, 10ms, 10ms, 2s, 10ms, 10ms, 1200ms}, {}, SpareEnd::AnswerLate, 30ms},
      {"answers usually in 3 ms: four round trips at least", Acks::Later,
       std::vector<Millis>(8, 3ms), {}, SpareEnd::AnswerLate, 20ms},
      {"answers usually in 100 ms: past the answer wait", Acks::Later,
       std::vector<Millis>(8, 100ms), {}, SpareEnd::AnswerLate, 210ms},
      {"seven answers seen", Acks::Later, std::vector<Millis>(7, 10ms), {}, SpareEnd::AnswerLate,
       210ms},
  };
  for (const Case& c : cases) {
    ConnectionPolicy p = closingServer(5ms);
    learn(p, c.server);
    const Millis start = answerAfter(p, c.answers, 2s);
    ASSERT_EQ(p.acks(kX4), c.server) << c.what;
    sendFollowed(p, start);
    Fate fate = c.fate;
    if (fate.acknowledged) *fate.acknowledged += start;
    const Outcome o = follow(p, fate, {}, start + 2s, start);
    EXPECT_EQ(o.ended, c.ended) << c.what;
    EXPECT_EQ(o.when, start + c.when) << c.what;
  }
}

// Most answers begin soon: whether the request was acknowledged on its own
// before it shows how the server's system acknowledges, each time anew.
TEST(ConnectionPolicy, AnAnswerThatBeginsSoonShowsHowTheServerAcknowledges) {
  struct Case {
    const char* what;
    Acks before;
    Fate fate;
    Millis answer;
    Acks after;
  };
  const Case cases[] = {
      {"acknowledged on its own (Linux)", Acks::Unknown, {.acknowledged = 5ms, .alone = true}, 10ms,
       Acks::AtOnce},
      {"acknowledged by the answer (lwIP)", Acks::Unknown, {.acknowledged = 10ms}, 10ms,
       Acks::Later},
      {"on its own, at a server taken to acknowledge later", Acks::Later,
       {.acknowledged = 5ms, .alone = true}, 10ms, Acks::AtOnce},
      {"by the answer, at a server taken to acknowledge at once", Acks::AtOnce,
       {.acknowledged = 10ms}, 10ms, Acks::Later},
      {"an answer within four round trips", Acks::Unknown, {.acknowledged = 20ms}, 20ms,
       Acks::Later},
      {"seen unacknowledged at four round trips, then acknowledged by the answer", Acks::AtOnce,
       {.acknowledged = 21ms}, 21ms, Acks::Later},
      {"acknowledged on its own after four round trips, then answered", Acks::Later,
       {.acknowledged = 21ms, .alone = true}, 30ms, Acks::Later},
      {"after something was sent again", Acks::Unknown,
       {.acknowledged = 5ms, .resent = 1ms, .alone = true}, 10ms, Acks::Unknown},
      {"nothing told", Acks::Later, {.acknowledged = 5ms, .tells = false, .alone = true}, 10ms,
       Acks::Later},
  };
  for (const Case& c : cases) {
    ConnectionPolicy p = closingServer(5ms);
    learn(p, c.before);
    sendFollowed(p, 0ms);
    follow(p, c.fate, c.answer);
    EXPECT_EQ(p.acks(kX4), c.after) << c.what;
  }
}

// A request wants a connection: the spare is taken only while younger than
// the limit (4 s, four fifths of the server's 5 s wait) and made and quiet;
// one still being made gets one round trip at most.
TEST(ConnectionPolicy, ASpareIsTakenOnlyYoungMadeAndQuiet) {
  struct Case {
    const char* what;
    Millis wanted;  // the spare's age then
    std::optional<Millis> wait;  // the check asked for; nothing when it ends at once
    ConnectionState state;
    Millis checked;  // the spare's age when the check is done
    SpareEnd ended;
  };
  const Case cases[] = {
      {"young, made and quiet", 12ms, 5ms, ConnectionState::MadeAndQuiet, 12ms, SpareEnd::Taken},
      {"made just before the limit", 3999ms, 1ms, ConnectionState::MadeAndQuiet, 3999ms,
       SpareEnd::Taken},
      {"at the limit", 4000ms, {}, ConnectionState::MadeAndQuiet, 4000ms, SpareEnd::TooOld},
      {"reached the limit while checked", 3998ms, 2ms, ConnectionState::MadeAndQuiet, 4000ms,
       SpareEnd::TooOld},
      {"still being made a round trip later", 12ms, 5ms, ConnectionState::Pending, 17ms,
       SpareEnd::HandshakeLost},
      {"closed by the server", 12ms, 5ms, ConnectionState::Broken, 12ms, SpareEnd::ClosedByServer},
  };
  for (const Case& c : cases) {
    ConnectionPolicy p = closingServer(5ms);
    sendFollowed(p, 0ms);
    p.answerBegan(kRequest, at(10ms));
    EXPECT_EQ(p.spareWanted(address(2), at(c.wanted)).what, ConnectionPolicy::Wanted::Do::Nothing)
        << c.what;
    const ConnectionPolicy::Wanted w = p.spareWanted(kX4, at(c.wanted));
    if (!c.wait) {
      ASSERT_EQ(w.what, ConnectionPolicy::Wanted::Do::Close) << c.what;
      EXPECT_EQ(w.ended->why, c.ended) << c.what;
      continue;
    }
    ASSERT_EQ(w.what, ConnectionPolicy::Wanted::Do::Check) << c.what;
    EXPECT_EQ(w.wait, *c.wait) << c.what;
    const http::Ended e = p.spareChecked(c.state, at(c.checked));
    EXPECT_EQ(e.why, c.ended) << c.what;
    EXPECT_EQ(e.age, c.checked) << c.what;
    EXPECT_EQ(p.phase(), SparePhase::None) << c.what;
  }
}

// A spare no request will take ends at once.
TEST(ConnectionPolicy, ASpareNoRequestTakesEnds) {
  ConnectionPolicy p = closingServer(5ms);
  sendFollowed(p, 0ms);
  // Another request on another connection: this spare goes, the next comes.
  const ConnectionPolicy::Sent s = p.requestSent(kOther, kX4, true, at(40ms));
  ASSERT_TRUE(s.ended);
  EXPECT_EQ(s.ended->why, SpareEnd::NotTaken);
  EXPECT_EQ(s.ended->age, 40ms);
  ASSERT_TRUE(s.makeSpare);
  p.spareMade(kX4, kOther, at(40ms));
  // A nested series' end leaves it; the outermost one's ends it.
  p.beginSeries();
  EXPECT_FALSE(p.endSeries(at(50ms)));
  const std::optional<http::Ended> e = p.endSeries(at(60ms));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->why, SpareEnd::SeriesEnded);
  EXPECT_EQ(e->age, 20ms);
  EXPECT_EQ(p.phase(), SparePhase::None);
  EXPECT_FALSE(p.drop(at(70ms)));
}

// The bound on a handshake: a quarter of a second before any is seen, then
// twice the shortest seen and 20 ms; doubled with each one given up,
// halved with each one made, down to that.
TEST(ConnectionPolicy, AHandshakeIsGivenUpAfterABoundThatFollowsTheLink) {
  ConnectionPolicy p;
  EXPECT_EQ(p.handshakeBound(kX4), 250ms);
  p.handshakeGivenUp(kX4);
  EXPECT_EQ(p.handshakeBound(kX4), 500ms);
  p.handshakeMade(kX4, 9ms);
  EXPECT_EQ(p.handshakeBound(kX4), 38ms);
  p.handshakeMade(kX4, 5ms);
  p.handshakeMade(kX4, 40ms);  // the shortest counts
  EXPECT_EQ(p.handshakeBound(kX4), 30ms);
  EXPECT_EQ(p.handshakeBound(address(2)), 250ms);  // each server its own
  for (const Millis want : {60ms, 120ms, 240ms}) {
    p.handshakeGivenUp(kX4);
    EXPECT_EQ(p.handshakeBound(kX4), want);
  }
  for (const Millis want : {120ms, 60ms, 30ms, 30ms}) {
    p.handshakeMade(kX4, 5ms);
    EXPECT_EQ(p.handshakeBound(kX4), want);
  }
  // However long it keeps failing, the bound stays finite.
  for (int i = 0; i < 100; ++i) p.handshakeGivenUp(kX4);
  EXPECT_LE(p.handshakeBound(kX4), 60s);
}

}  // namespace
