// HTTP exchanges over libcurl, with the rules every request of the program
// shares: plain http and https only, a total time limit per exchange that
// covers connecting, redirects, headers and body, redirects followed (at most
// 10), proxies from the environment but never for loopback addresses,
// gzip-compressed answers unpacked, only Host, User-Agent and
// Accept-Encoding added to the request's own headers, and every connection
// set to acknowledge what it receives at once, so that a server that writes
// headers and body apart with Nagle's algorithm on never waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "body.hpp"
#include "error.hpp"
#include "platform.hpp"
#include "sockets.hpp"

namespace http {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultTimeout{20000};

// How long an exchange given up before its body has ended waits for that end
// by default: less than a new connection costs.
inline constexpr Millis kDefaultEndGrace{10};


// A final status that counts as success: 200 to 299.
constexpr bool isSuccess(long status) { return status >= 200 && status <= 299; }

struct Request {
  std::string method = "GET";        // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent as written
  std::string body;                  // POST only; always sent with Content-Length
  // Another request to the same server may follow this one at once. Within
  // a Series, to a server that closes every connection after its answer,
  // the client then makes the next connection while this request is
  // answered (see Client).
  bool followUp = false;
};

class Client;

// One exchange whose final response (after redirects) has arrived. The body
// is read on demand; destroying the exchange ends the transfer, whatever is
// left of the body.
class Exchange {
 public:
  // Destroying an exchange may wait on the network. When the body has not
  // ended yet, it waits up to the client's end grace for the rest and drops
  // it, so that a kept connection can serve the next exchange. Then it cuts
  // the transfer off, which closes the connection if the body is still
  // unfinished.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  long status() const { return status_; }

  // Reads the rest of the body into the exchange's sink, until it ends or
  // the sink wants no more. Succeeds when the body arrived whole, or when
  // the sink stopped it (the rest is then not read). Fails (of kind Body)
  // when the body broke off, was still arriving when the time limit passed,
  // or ran past kMaxBody after unpacking; one declared longer than that
  // fails at once.
  // Either way the sink has had what arrived, up to the cap.
  Status read();

 private:
  friend class Client;
  struct Impl;
  explicit Exchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  long status_ = 0;
};

// Makes exchanges one after another. Name lookups and connections are shared
// between the exchanges of one client; each exchange still gets its own time
// limit and settings, and exchanges that are live at once each learn of their
// own end. Must outlive its exchanges.
//
// Its connections are made and kept by its Sockets, by the rules of
// ConnectionPolicy (connection_policy.hpp): unless `rules` leave it to
// libcurl, the client makes each connection itself and replaces a handshake
// that stalls; and to a server that closes every connection after its answer
// (it says "Connection: close", answers in HTTP/1.0, or ends the body with
// the connection), each request marked `followUp` within a Series makes the
// next connection as soon as it has gone out, which the next request takes
// instead of connecting. The server sees each connection, in order, carry
// one request, as before, only without the wait for a handshake between
// them; a request is never sent twice.
class Client {
 public:
  explicit Client(Millis timeout = kDefaultTimeout,
                  const platform::Env& env = platform::systemEnv(),
                  Millis endGrace = kDefaultEndGrace, ConnectionRules rules = {});
  // Closes the spare, if any.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` once and waits for the final response's status and
  // headers. When no response arrives, the error reads
  // `Get "URL": cause` (the method word, the URL with any password shown as
  // ***, and the cause); a URL that does not parse gives `parse "URL": cause`.
  // Its kind tells what happened: NotSent for a URL that cannot be used
  // (nothing went out), NoAnswer when no HTTP answer came at all, Body when
  // one began (a redirect's included) and the exchange failed after it; its
  // addresses are the IPv4 addresses tried.
  // The final response's body goes to `sink` from its first byte on, as it
  // arrives, so that nothing of it is held on the way; the sink must outlive
  // the exchange.
  Result<std::unique_ptr<Exchange>> send(const Request& request, BodySink& sink);

  Millis timeout() const { return timeout_; }

  // How many connections were made ahead of a request so far.
  int sparesMade() const;

 private:
  friend class Exchange;
  friend class Series;
  class Loop;
  std::unique_ptr<Loop> loop_;
  Millis timeout_;
  Millis endGrace_;
};

// Requests of a client sent one after another, where one marked `followUp`
// may be followed by another at once: only within a series does the client
// make a connection ahead for the next request, and when the series ends,
// whichever way, a connection made ahead that no request took is closed.
// Series of one client may nest; the outermost one's end counts.
class Series {
 public:
  explicit Series(Client& client);
  ~Series();
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

 private:
  Client& client_;
};

}  // namespace http
