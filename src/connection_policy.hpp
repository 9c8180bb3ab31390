// The rules of an HTTP client's connections, as one state machine with no
// clock and no system call inside: it is fed what happened, with the time and
// what the system tells of a connection, and it answers with what to do.
// Sockets carries its decisions out and keeps the sockets. These are the
// rules; docs/talking-to-the-x4.md links here instead of restating them.
//
// A new connection's handshake. The client makes its connections itself.
// A handshake lost on the way would be sent again only by the system, a
// second (Linux) or three (Windows) later, and a connect that meets a
// connection the server still remembers for the same ports (a small
// device's TCP keeps a TIME_WAIT of two minutes for each connection it
// closed, and a client's system may hand out a port again before that)
// would stall until the server forgets it. So a handshake that has not
// completed within handshakeBound() is closed and another one started, from
// a new local port; nothing has been sent on it, so no request is sent
// twice. The bound is twice the shortest handshake seen to that server plus
// a margin for jitter (kUnknownHandshakeBound before any was seen), and it
// doubles with each handshake given up in a row, so that a link that has
// become slower is still connected; each handshake made halves it again,
// down to that.
//
// The spare. A server that closes every connection after its answer costs
// a new connection per request. So while a request that another may follow
// is answered, the next connection to the same address is made: the spare.
// The server takes waiting connections in the order their handshakes
// completed, so it answers the current request first; the spare waits in
// its queue, and the next request goes out on it at once. On a server that
// serves one client at a time and waits some seconds for the request on a
// connection it has taken (the X4: 5 s), every rule below keeps it from
// waiting on a spare:
//  - At most one spare, made only within a series (beginSeries), once a
//    request that another may follow has gone out, and only to an address
//    whose server said in its latest answer that it closes its connections.
//  - Phase AwaitingAnswer: the answer to the request before it has not
//    begun. On a lossy link the spare's handshake can complete before the
//    request's own when the request's last handshake segment and the
//    request itself were lost; the server then takes the spare first and
//    waits on it. The client cannot see that; it sees whether the answer
//    has begun and, where the system tells (platform::SendState), whether
//    the request was acknowledged and whether anything had to be sent
//    again. So:
//     - four round trips after the request went out (kAcknowledgedWithin,
//       at most the answer wait), a request not acknowledged at a server
//       whose system acknowledges at once was lost: the spare ends
//       (RequestLost);
//     - at one that does not, or not known to, once the answer is later
//       than three times the usual (the middle of the last eight times
//       answers to it took to begin) and four round trips, a request still
//       not acknowledged is taken for lost (such a system acknowledges it
//       with the answer, which has not come): the spare ends (AnswerLate);
//     - once the answer wait has passed (the system's least resend wait
//       and two round trips, at most a fifth of the server's wait: by then
//       a lost request has been sent again), a request that was
//       acknowledged the first time it went out reached the server before
//       the spare could have, so the server took it first and it is its
//       answer that is late (a small device's TCP resends a lost answer
//       only after a second or more): the spare is kept (phase Delivered).
//       Any other ends the spare (AnswerLate), where the system tells
//       nothing too.
//    A spare ended so is not replaced (a new one could get ahead of the
//    request again); the next request connects afresh.
//  - Phase Idle (the answer has begun, or the request's connection ended)
//    and Delivered: the spare waits for the next request, until the spare
//    limit (below): a spare that old ends, wanted or not (TooOld), since
//    the server may be waiting on it.
//  - When the next request wants it, a spare is taken only while younger
//    than the spare limit (the server's wait less a fifth: the server may
//    have taken it at once) and quiet (nothing came from the other end); one
//    still being made gets at most one round trip more, since it has almost
//    always lost its handshake. Else it ends, and the request connects
//    afresh.
//  - A spare that no request will take ends at once: when a request goes
//    out without it, and when its series ends. An idle open connection
//    holds such a server for everyone.
//
// How a server's system acknowledges a request is learned, and revised by
// each new sign. When an answer begins within four round trips, an
// acknowledgement that came on its own before it shows a system that
// acknowledges at once (Linux), and none, one that acknowledges with its
// answer (lwIP, the X4's, acknowledges a lone segment only on its 250 ms
// timer). Where the answer is late: acknowledged within four round trips
// while nothing of the answer has come shows one that acknowledges at once;
// seen
// unacknowledged then, and acknowledged by the answer (its data has come,
// or it began before anything could have been sent again) or late without
// anything sent again, shows one that
// acknowledges with its answer or on a timer (lwIP, the X4's: its timer
// runs every 250 ms), where a missing acknowledgement says nothing. The
// request is watched for these signs until its answer begins, even once
// its spare has ended.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "platform.hpp"

namespace http {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

// A connection, as the system numbers its socket.
using ConnectionId = platform::Socket;

// Why a spare ended.
enum class SpareEnd {
  Taken,           // a request went out on it
  NotTaken,        // a request went out on another connection
  SeriesEnded,     // no request follows
  TooOld,          // wanted once older than the spare limit
  ClosedByServer,  // wanted, and found closed, reset, or sent to
  HandshakeLost,   // wanted, and still being made a round trip later
  RequestLost,     // the request before it was not acknowledged in time
  AnswerLate,      // the answer before it had not begun in time
};

// The name of `end` in traces: "taken", "not-taken", "series-ended",
// "too-old", "closed-by-server", "handshake-lost", "request-lost",
// "answer-late".
std::string_view nameOf(SpareEnd end);

// How a server's system acknowledges a request.
enum class Acks {
  Unknown,
  AtOnce,  // within a round trip or so, before its answer
  Later,   // with its answer, or on a timer
};

// The spare's phases (see above).
enum class SparePhase { None, AwaitingAnswer, Delivered, Idle };

struct SpareRules {
  // How long the server waits for the request on a connection it has taken
  // before it drops it (the X4: 5 s). The spare limit and the longest wait
  // follow from it.
  std::chrono::milliseconds serverWait{5000};
  // With two round trips, how long the answer to a request may take to
  // begin while its spare waits: the least time the client's system waits
  // before it sends a lost segment again.
  std::chrono::milliseconds answerWait = platform::kLeastResendWait;

  // A spare older than this is not taken: the server's wait less a fifth.
  Duration limit() const { return serverWait - serverWait / 5; }
  // No wait of the rules is longer: a fifth of the server's wait.
  Duration longestWait() const { return serverWait / 5; }
};

// Round trips within which a system that acknowledges at once has done so.
inline constexpr int kAcknowledgedWithin = 4;
// Of how many answers to a server the time they took to begin is kept.
inline constexpr std::size_t kAnswersKept = 8;
// An answer later than this many times the usual is unusual.
inline constexpr int kUnusual = 3;
// The bound on a handshake before any has been seen to the server.
inline constexpr std::chrono::milliseconds kUnknownHandshakeBound{250};
// The margin for jitter in the bound on a handshake.
inline constexpr std::chrono::milliseconds kHandshakeMargin{20};

// A spare's end, and its age then.
struct Ended {
  SpareEnd why;
  Duration age;
};

class ConnectionPolicy {
 public:
  explicit ConnectionPolicy(SpareRules rules = {}) : rules_(rules) {}

  const SpareRules& rules() const { return rules_; }

  // ---- What is learned of servers.

  // The final answer from the server at `to` said whether it closes the
  // connection after it. The latest answer decides.
  void answered(const platform::SocketAddress& to, bool closes);

  // How long a new connection's handshake to `to` may take before it is
  // closed and replaced.
  Duration handshakeBound(const platform::SocketAddress& to) const;
  // A handshake to `to` completed `took` after it started.
  void handshakeMade(const platform::SocketAddress& to, Duration took);
  // A handshake to `to` was given up after the bound.
  void handshakeGivenUp(const platform::SocketAddress& to);

  // The shortest handshake seen to `to`, if any.
  std::optional<Duration> roundTrip(const platform::SocketAddress& to) const;
  Acks acks(const platform::SocketAddress& to) const;

  // ---- Series.

  void beginSeries();
  // The end of the outermost series ends the spare.
  std::optional<Ended> endSeries(Time now);
  // Ends the spare, as no request follows.
  std::optional<Ended> drop(Time now);
  bool inSeries() const { return series_ > 0; }

  // ---- The spare.

  // A request has gone out on `on`, a connection to `to` (nothing for a
  // connection the client does not know). A spare it did not go out on
  // ends. `followUp`: another request to the server may follow at once.
  struct Sent {
    std::optional<Ended> ended;  // the spare that was not taken
    bool makeSpare = false;      // make one to `to`, and tell spareMade
  };
  Sent requestSent(std::optional<ConnectionId> on, const platform::SocketAddress& to,
                   bool followUp, Time now);
  // The spare to `to` that requestSent asked for was started at `now`,
  // after the request on `after`.
  void spareMade(const platform::SocketAddress& to, ConnectionId after, Time now);

  // The answer on `on` has begun; `sent` is what the system tells of the
  // connection then (ask only for the awaited one).
  void answerBegan(ConnectionId on, Time now, std::optional<platform::SendState> sent = {});
  // The connection `on` has ended.
  void connectionEnded(ConnectionId on);

  // A new connection to `to` is wanted. The spare is not for `to` (or there
  // is none): nothing. It may be taken: check that it is made and quiet,
  // waiting up to `wait` while it is being made, and tell spareChecked. It
  // may not: it has ended.
  struct Wanted {
    enum class Do { Nothing, Check, Close } what = Do::Nothing;
    Duration wait{};
    std::optional<Ended> ended;  // with Close
  };
  Wanted spareWanted(const platform::SocketAddress& to, Time now);
  // What the check found: the spare is taken, or has ended.
  Ended spareChecked(platform::ConnectionState state, Time now);

  // When look() is next due; Time::max() when nothing waits for time.
  Time nextLook() const;
  // The connection the look asks the system about: the request's that the
  // spare follows.
  std::optional<ConnectionId> awaited() const;
  // Time has passed; `sent` is what the system tells of the awaited
  // request's connection, nothing where it does not tell. The spare ends,
  // or not.
  std::optional<Ended> look(Time now, std::optional<platform::SendState> sent);

  SparePhase phase() const { return spare_ ? spare_->phase : SparePhase::None; }

 private:
  struct Server {
    platform::SocketAddress to;
    bool closes = false;
    std::optional<Duration> roundTrip;
    Acks acks = Acks::Unknown;
    int givenUp = 0;  // handshakes given up, less those made since
    // How long the latest answers took to begin, the newest at `next`.
    std::array<Duration, kAnswersKept> answers{};
    std::size_t answersSeen = 0;
  };
  struct Spare {
    platform::SocketAddress to;
    Time started;
    SparePhase phase;
  };
  // The request that the latest spare was made after, while its answer
  // has not begun: looked at for the spare's sake, and for what it shows of
  // its server's system even once the spare has ended.
  struct Awaited {
    ConnectionId on;
    platform::SocketAddress to;
    Time sent;
    Time resendFrom;      // the system sends nothing again before this
    Time acknowledgedBy;  // when a system that acknowledges at once has done so
    Time unusual;         // when the answer is later than its server's are
    Time late;            // when the answer wait has passed
    Duration roundTrip;
    bool seenUnacknowledged = false;
  };

  Server& server(const platform::SocketAddress& to);
  const Server* find(const platform::SocketAddress& to) const;
  std::optional<Duration> usualAnswer(const Server& s) const;
  Duration roundTripOrLongest(const platform::SocketAddress& to) const;
  Ended end(SpareEnd why, Time now);

  SpareRules rules_;
  std::vector<Server> servers_;
  std::optional<Spare> spare_;
  std::optional<Awaited> awaited_;
  int series_ = 0;
};

}  // namespace http
