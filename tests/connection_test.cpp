// Connection reuse between the exchanges of one client, against the scripted
// raw server on loopback, which counts the connections it accepts.
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http.hpp"
#include "raw_server.hpp"

namespace {

using testing_support::Connection;
using testing_support::RawServer;

constexpr http::Millis kLimit{5000};
// An end grace that the late ends below always meet, and one that an endless
// body soon runs out.
constexpr http::Millis kLongGrace{5000};
constexpr http::Millis kShortGrace{20};

// No proxy variables and no files: loopback requests go straight out.
class EmptyEnv final : public platform::Env {
 public:
  std::string get(std::string_view) const override { return ""; }
  Result<std::string> executablePath() const override { return fail("none"); }
  Result<std::string> readFile(const std::string&) const override { return fail("none"); }
};
const EmptyEnv kNoEnv;

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string keptAlive(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

Result<std::unique_ptr<http::Exchange>> get(http::Client& client, const std::string& url) {
  return client.send(http::Request{.method = "GET", .url = url, .headers = {}, .body = {}});
}

// Answers requests on one connection for as long as the client sends them.
void answerAll(Connection& c, std::string_view body) {
  while (!c.readRequest().empty()) {
    if (!c.send(keptAlive(body))) return;
  }
}

TEST(Connections, AKeptAliveConnectionServesEveryExchangeOfAClient) {
  RawServer server([](Connection& c) { answerAll(c, "ok"); });
  http::Client client(kLimit, kNoEnv);
  for (int i = 0; i < 5; ++i) {
    auto x = get(client, server.url() + "/n" + std::to_string(i));
    ASSERT_TRUE(x.has_value()) << x.error().text;
    EXPECT_EQ((*x)->readAll().bytes, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 5u);
}

// A reader that stops at the end of the JSON value, or never reads an error
// page, leaves the end of the body unread; when that end follows soon, the
// connection is kept for the next exchange.
TEST(Connections, AnExchangeGivenUpJustBeforeItsBodyEndsKeepsItsConnection) {
  struct Case {
    const char* what;
    std::string first;  // the first answer, up to where the reader stops
    std::string rest;   // what follows a moment later
    bool readBody;
  };
  const Case cases[] = {
      {"listing whose last chunk comes late", std::string(kChunkedHead) + "2\r\n[]\r\n",
       "0\r\n\r\n", true},
      {"error page whose body comes late",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\n\r\n", "Item not found", false},
  };
  for (const Case& c : cases) {
    RawServer server([&](Connection& conn) {
      if (conn.readRequest().empty()) return;
      conn.send(c.first);
      conn.pause(50);
      conn.send(c.rest);
      answerAll(conn, "next");
    });
    http::Client client(kLimit, kNoEnv, kLongGrace);
    {
      auto x = get(client, server.url() + "/first");
      ASSERT_TRUE(x.has_value()) << c.what << ": " << x.error().text;
      if (c.readBody) {
        char two[2];
        (*x)->stream().read(two, 2);
        EXPECT_EQ(std::string(two, 2), "[]") << c.what;
      }
    }
    auto next = get(client, server.url() + "/next");
    ASSERT_TRUE(next.has_value()) << c.what << ": " << next.error().text;
    EXPECT_EQ((*next)->readAll().bytes, "next") << c.what;
    EXPECT_EQ(server.connections(), 1) << c.what;
  }
}

// A body that does not end is cut off once the grace has passed, and the next
// exchange gets a new connection.
TEST(Connections, AnExchangeGivenUpOnABodyThatDoesNotEndLeavesItsConnection) {
  RawServer server([](Connection& c) {
    const std::string request = c.readRequest();
    if (request.starts_with("GET /endless")) {
      c.send(std::string(kChunkedHead) + "2\r\n[]\r\n");
      c.stall();
      return;
    }
    c.send(keptAlive("next"));
  });
  http::Client client(kLimit, kNoEnv, kShortGrace);
  {
    auto x = get(client, server.url() + "/endless");
    ASSERT_TRUE(x.has_value()) << x.error().text;
    char two[2];
    (*x)->stream().read(two, 2);
  }
  auto next = get(client, server.url() + "/next");
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ((*next)->readAll().bytes, "next");
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
