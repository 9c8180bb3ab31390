// Error values. Every operation that can fail returns std::expected<T, Error>;
// the text is what the sync run prints after its own prefix, and the kind
// says what happened, for a caller that decides by it.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

struct Error {
  // What happened. The HTTP exchanges and the operations on their answers
  // tell the last four apart; every other failure is Other.
  enum class Kind {
    // A failure of the program's own or of the system: a file, a socket,
    // a text that does not decode.
    Other,
    // The request never went out: its URL cannot be used (it does not
    // parse, or its scheme is not http or https), or no transfer could be
    // started.
    NotSent,
    // The request was sent or tried, and no HTTP answer came at all: the
    // name did not resolve, the connection was refused or unreachable, TLS
    // failed, the time limit passed.
    NoAnswer,
    // The final answer came, with a status that counts as failure.
    Status,
    // An HTTP answer came, and what followed failed: the body broke off or
    // did not decode, or a redirect led nowhere.
    Body,
  };

  std::string text;
  Kind kind = Kind::Other;
  // For an exchange: the IPv4 addresses it connected to or tried to, in
  // dotted form ("192.168.1.9") and in the order tried: those its host's
  // name led to (a proxy's, when it went through one). Empty when none was
  // tried: the name did not resolve, or the URL was never used.
  std::vector<std::string> addresses;
};

template <class T>
using Result = std::expected<T, Error>;

// An operation with no result but success or failure.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error::Kind kind, std::string text) {
  return std::unexpected<Error>(Error{.text = std::move(text), .kind = kind, .addresses = {}});
}

inline std::unexpected<Error> fail(std::string text) {
  return fail(Error::Kind::Other, std::move(text));
}
