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
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform.hpp"

namespace http {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultTimeout{20000};

// How long an exchange given up before its body has ended waits for that end
// by default: less than a new connection costs.
inline constexpr Millis kDefaultEndGrace{10};

// Bodies larger than this, counted after unpacking, fail to read: a broken or
// hostile peer cannot make the program hold more. A request may set a smaller
// cap for a kind of body that is small by nature.
inline constexpr std::size_t kMaxBody = std::size_t{16} << 20;

struct Request {
  std::string method = "GET";        // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent as written
  std::string body;                  // POST only; always sent with Content-Length
  std::size_t maxBody = kMaxBody;    // this answer's body cap (at most kMaxBody)
  // When set, only the body's first `prefix` bytes are wanted (fewer than
  // the cap): reading keeps no more and ends once it has them.
  std::optional<std::size_t> prefix;
};

class Client;

// One exchange whose final response (after redirects) has arrived. The body
// is read on demand; destroying the exchange ends the transfer, whatever is
// left of the body.
class Exchange {
 public:
  // When the body has not ended yet, waits up to the client's end grace for
  // its end (reading it unkept), so that the connection can serve the next
  // exchange; then cuts the transfer off, which closes the connection.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  long status() const { return status_; }

  // Reads the rest of the body, or of the request's prefix. `status` says
  // whether it arrived whole (the prefix: whole or the body's end);
  // `bytes` holds what arrived either way (at most the request's cap). A body
  // declared longer than kMaxBody fails at once; one declared longer than
  // the request's smaller cap is read up to that cap.
  struct Body {
    std::string bytes;
    Status status;
  };
  Body readAll();

  // The body as a stream, read as the consumer asks for it. A read failure
  // ends the stream early; streamStatus() then says why.
  std::istream& stream();
  Status streamStatus() const;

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
class Client {
 public:
  explicit Client(Millis timeout = kDefaultTimeout,
                  const platform::Env& env = platform::systemEnv(),
                  Millis endGrace = kDefaultEndGrace);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` once and waits for the final response's status and
  // headers. When no response arrives, the error reads
  // `Get "URL": cause` (the method word, the URL with any password shown as
  // ***, and the cause); a URL that does not parse gives `parse "URL": cause`.
  Result<std::unique_ptr<Exchange>> send(const Request& request);

  Millis timeout() const { return timeout_; }

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  Millis timeout_;
  Millis endGrace_;
};

// `url` with the password of its user information, if any, replaced by ***.
std::string redact(std::string_view url);

}  // namespace http
