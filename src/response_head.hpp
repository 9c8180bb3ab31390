// The head of an HTTP response as libcurl hands it on, line by line: what an
// exchange needs of it, and whether the server ends the connection after
// the response.
#pragma once

#include <string_view>

namespace http {

// The head of the response being received. A new response (after a redirect
// or an informational answer) starts afresh with its status line. Header
// names and tokens are matched in ASCII letter case only.
class ResponseHead {
 public:
  enum class Line {
    Start,  // the status line: a response begins
    Field,  // a header field, or a line that is none of these
    End,    // the empty line that ends the head
  };

  // Takes the next line of the head, line end included.
  Line take(std::string_view line);

  // Whether a response with status `status` and this head is one that
  // libcurl passes over: an informational answer, or a redirect it follows
  // (a 3xx with a Location that holds anything but white space).
  bool interim(long status) const;

  // The body arrives packed (a Content-Encoding that is not blank).
  bool encoded() const { return encoded_; }

  // Whether the server ends the connection after this response, whose
  // status is `status`: a Connection header says "close" (in any of its
  // lines), it answers in HTTP/1.0 without "keep-alive", or the body ends
  // only with the connection (neither Content-Length nor Transfer-Encoding;
  // 204 and 304 answers have no body).
  bool closesConnection(long status) const;

 private:
  bool hasLocation_ = false;
  bool encoded_ = false;
  bool http10_ = false;     // an HTTP/1.0 answer: its connection ends unless kept
  bool saysClose_ = false;  // "Connection: close"
  bool saysKeep_ = false;   // "Connection: keep-alive"
  bool sized_ = false;      // the body's end is known from its framing
};

}  // namespace http
