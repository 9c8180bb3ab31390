// The head of a response, line by line as libcurl hands it on: whether the
// server ends the connection after it, whether libcurl passes it over, and
// whether its body comes packed.
#include "response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::ResponseHead;

struct Head {
  ResponseHead head;
  // Takes the status line, then each field with its line end, then the end
  // of the head.
  explicit Head(const std::vector<std::string>& lines) {
    // The tables hold lines without their ends, so CRLF is added here. A case with two responses
    // gets no blank line between them: the second status line alone has to clear what the first
    // response left behind.
    for (const std::string& line : lines) head.take(line + "\r\n");
    head.take("\r\n");
  }
};

// HTTP/1.1 keeps the connection unless a Connection field says close, and HTTP/1.0 ends it unless
// one says keep-alive; close wins over keep-alive in either version. A body with neither a length
// nor chunks can end only with the connection, whereas 204 and 304 have no body to end.
TEST(ResponseHead, SaysWhetherTheServerEndsTheConnection) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    // Handed to closesConnection apart from the status line, so it must agree with the last status
    // line in the case.
    long status;
    bool closes;
  };
  // Connection values count by whole tokens, without regard to case or to blanks around them:
  // "Upgrade ,\tclose " holds the token close, while "closed, xclose" holds only longer words.
  const Case cases[] = {
      {"HTTP/1.1 with a length", {"HTTP/1.1 200 OK", "Content-Length: 3"}, 200, false},
      {"chunked", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, 200, false},
      {"says close", {"HTTP/1.1 200 OK", "Content-Length: 3", "Connection: close"}, 200, true},
      {"says close in capitals", {"HTTP/1.1 200 OK", "Content-Length: 3", "CONNECTION: CLOSE"}, 200,
       true},
      {"close among other tokens",
       {"HTTP/1.1 200 OK", "Content-Length: 3", "Connection: Upgrade ,\tclose "}, 200, true},
      {"a later Connection line does not take back close",
       {"HTTP/1.1 200 OK", "Connection: close", "Connection: keep-alive", "Content-Length: 3"}, 200,
       true},
      {"a token that only contains close",
       {"HTTP/1.1 200 OK", "Content-Length: 3", "Connection: closed, xclose"}, 200, false},
      {"a header whose name only begins like Connection",
       {"HTTP/1.1 200 OK", "Content-Length: 3", "Connection-Info: close"}, 200, false},
      {"no length: the body ends with the connection", {"HTTP/1.1 200 OK"}, 200, true},
      {"204 has no body", {"HTTP/1.1 204 No Content"}, 204, false},
      {"304 has no body", {"HTTP/1.1 304 Not Modified"}, 304, false},
      {"HTTP/1.0", {"HTTP/1.0 200 OK", "Content-Length: 3"}, 200, true},
      {"HTTP/1.0 kept alive", {"HTTP/1.0 200 OK", "Content-Length: 3", "Connection: keep-alive"},
       200, false},
      {"HTTP/1.0 kept alive, then close",
       {"HTTP/1.0 200 OK", "Content-Length: 3", "Connection: keep-alive", "Connection: close"}, 200,
       true},
      {"a new response starts afresh",
       {"HTTP/1.1 301 Moved", "Connection: close", "Location: /x", "Content-Length: 0",
        "HTTP/1.1 200 OK", "Content-Length: 3"},
       200, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Head(c.lines).head.closesConnection(c.status), c.closes) << c.what;
  }
}

TEST(ResponseHead, TellsWhatLibcurlPassesOverAndWhatComesPacked) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    long status;
    // True for a 1xx answer and for a redirect that has somewhere to go. A blank Location leads
    // nowhere, so that 302 is the final answer, and a Location on a 200 changes nothing.
    bool interim;
    bool encoded;
  };
  const Case cases[] = {
      {"a final answer", {"HTTP/1.1 200 OK"}, 200, false, false},
      {"informational", {"HTTP/1.1 100 Continue"}, 100, true, false},
      {"a redirect with a Location", {"HTTP/1.1 302 Found", "Location: /next"}, 302, true, false},
      {"a redirect whose Location is blank", {"HTTP/1.1 302 Found", "Location:  \t"}, 302, false,
       false},
      {"a Location on a 200", {"HTTP/1.1 200 OK", "Location: /next"}, 200, false, false},
      {"gzip", {"HTTP/1.1 200 OK", "Content-Encoding: gzip"}, 200, false, true},
      {"a blank encoding", {"HTTP/1.1 200 OK", "content-encoding:  "}, 200, false, false},
  };
  for (const Case& c : cases) {
    // Const, so that asking either question cannot alter the head.
    const Head h(c.lines);
    EXPECT_EQ(h.head.interim(c.status), c.interim) << c.what;
    EXPECT_EQ(h.head.encoded(), c.encoded) << c.what;
  }
  // Head drops what take returns, so the kind of each line is checked here on a bare ResponseHead,
  // fed in the order a response arrives.
  ResponseHead head;
  EXPECT_EQ(head.take("HTTP/1.1 200 OK\r\n"), ResponseHead::Line::Start);
  EXPECT_EQ(head.take("Content-Length: 3\r\n"), ResponseHead::Line::Field);
  EXPECT_EQ(head.take("\r\n"), ResponseHead::Line::End);
}

}  // namespace
