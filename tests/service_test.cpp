#include "service.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pieces.hpp"
#include "raw_server.hpp"
#include "test_support.hpp"

// Tables below name only the fields a case sets; the rest stay zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using testing_support::Connection;
using testing_support::httpResponse;
using testing_support::gzip;
using testing_support::RawServer;
using testing_support::respondWith;
using testing_support::RefusingPort;
using namespace std::chrono_literals;

constexpr const char* kPath = "/api/xteink/reading-time";

bookRow row(std::string key, std::int64_t seconds, std::int64_t sessions,
            std::optional<std::int64_t> spine = std::nullopt,
            std::optional<std::int64_t> page = std::nullopt) {
  return bookRow{std::move(key), seconds, sessions, spine, page};
}

// ---- The request body ----

TEST(EncodeBooks, WritesOneCompactFormWithEveryKeyInOrder) {
  struct Case {
    std::vector<bookRow> rows;
    std::string want;
  };
  const Case cases[] = {
      {{row("epub_1", 3600, 12, 5, 17)},
       R"({"books":[{"bookKey":"epub_1","totalSeconds":3600,"sessionCount":12,)"
       R"("spineIndex":5,"pageNumber":17}]})"},
      // An absent position is null, never left out; the ends of the device's range.
      {{row("epub_2", 0, 4294967295)},
       R"({"books":[{"bookKey":"epub_2","totalSeconds":0,"sessionCount":4294967295,)"
       R"("spineIndex":null,"pageNumber":null}]})"},
      {{row("epub_3", 1, 0, 0, std::nullopt), row("epub_4", -7, 2, 65535, 0)},
       R"({"books":[{"bookKey":"epub_3","totalSeconds":1,"sessionCount":0,)"
       R"("spineIndex":0,"pageNumber":null},)"
       R"({"bookKey":"epub_4","totalSeconds":-7,"sessionCount":2,)"
       R"("spineIndex":65535,"pageNumber":0}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeBooks(c.rows), c.want);
}

// The key is written as every JSON string is (the escaping rules have their
// own tests).
TEST(EncodeBooks, WritesTheBookKeyAsAJsonString) {
  EXPECT_EQ(encodeBooks(std::vector{row("a&\"b\xff", 1, 2)}),
            R"({"books":[{"bookKey":"a\u0026\"b\ufffd","totalSeconds":1,"sessionCount":2,)"
            R"("spineIndex":null,"pageNumber":null}]})");
}

// ---- The answer ----

// The answer's nine fields and its shape; the decoding rules it shares with
// every JSON input are tested with the decoder.
TEST(DecodeSyncResponse, AcceptsExactlyOneObjectOrNullWithStrictTypes) {
  struct Case {
    std::string body;
    std::optional<syncResponse> want;  // nullopt: the decode fails
  };
  const syncResponse zero{};
  const Case cases[] = {
      {"null", zero},
      {"{\"booksProcessed\":3}\n", syncResponse{.BooksProcessed = 3}},
      {R"({"ok":true,"day":"2024-05-01","addedMs":61000,"addedParagraphs":-2,"booksProcessed":2,)"
       R"("booksWithDelta":1,"totalMsAfter":9223372036854775807,)"
       R"("paragraphCountAfter":-9223372036854775808,"error":"x"})",
       syncResponse{true, "2024-05-01", 61000, -2, 2, 1, INT64_MAX, INT64_MIN, "x"}},
      {R"({"BOOKSPROCESSED":4,"Day":"d","ADDEDms":5})",
       syncResponse{.Day = "d", .AddedMs = 5, .BooksProcessed = 4}},
      // The Kelvin sign folds to k and the long s to s, as themselves or
      // escaped; the sharp s is not "ss" (only full case folding makes it so).
      {"{\"boo\u212asProcessed\":6,\"BOO\u212ASWITHDELTA\":7,\"booksProce\u00dfed\":8}",
       syncResponse{.BooksProcessed = 6, .BooksWithDelta = 7}},
      {R"({"boo\u212AsProce\u017f\u017Fed":6,"booksWithDelta":7,"booksProce\u00DFed":8})",
       syncResponse{.BooksProcessed = 6, .BooksWithDelta = 7}},
      // Not one value alone, or not an object or null.
      {"", std::nullopt},
      {"{}{}", std::nullopt},
      {"{}x", std::nullopt},
      {R"({"booksProcessed":3])", std::nullopt},
      {"[]", std::nullopt},
      // A declared key of the wrong type, whether the run uses it or not.
      {R"({"ok":"true"})", std::nullopt},
      {R"({"booksProcessed":2.0})", std::nullopt},
      {R"({"booksProcessed":1e3})", std::nullopt},
      {R"({"addedMs":9223372036854775808})", std::nullopt},
      {R"({"totalMsAfter":true})", std::nullopt},
      {R"({"paragraphCountAfter":{}})", std::nullopt},
      {R"({"day":20240501})", std::nullopt},
      {R"({"error":["x"]})", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<syncResponse> got = decodeSyncResponse(c.body);
    if (c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got) << c.body;
    }
  }
}

// ---- The exchange with a service on loopback ----


struct Head {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;  // as spelled on the wire
  std::string body;
};

Head parseRequest(const std::string& raw) {
  Head h;
  const auto end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end + 2);
  h.body = raw.substr(end + 4);
  auto eol = head.find("\r\n");
  h.requestLine = head.substr(0, eol);
  for (auto pos = eol + 2; pos < head.size(); pos = eol + 2) {
    eol = head.find("\r\n", pos);
    const std::string line = head.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    h.headers.emplace_back(line.substr(0, colon), value);
  }
  return h;
}


TEST(PostBooks, SendsExactlyTheRequestOfTheInterface) {
  std::vector<bookRow> many;
  std::string manyBody = R"({"books":[)";
  for (int i = 0; i < 20000; ++i) {
    many.push_back(row("epub_" + std::to_string(i), i, i, i, i));
    const std::string n = std::to_string(i);
    manyBody += std::string(i > 0 ? "," : "") + R"({"bookKey":"epub_)" + n + R"(","totalSeconds":)" + n +
                R"(,"sessionCount":)" + n + R"(,"spineIndex":)" + n + R"(,"pageNumber":)" + n + "}";
  }
  manyBody += "]}";
  struct Case {
    std::vector<bookRow> rows;
    std::string wantBody;
  };
  const Case cases[] = {
      {{row("epub_1", 3600, 12, 5, 17), row("epub_\u00fc&<>", 0, 4294967295)},
       R"({"books":[{"bookKey":"epub_1","totalSeconds":3600,"sessionCount":12,"spineIndex":5,)"
       R"("pageNumber":17},{"bookKey":"epub_)" "\u00fc" R"(\u0026\u003c\u003e","totalSeconds":0,)"
       R"("sessionCount":4294967295,"spineIndex":null,"pageNumber":null}]})"},
      // Past the sizes at which clients like to ask for 100-continue or to chunk.
      {many, manyBody},
  };
  for (const Case& c : cases) {
    RawServer server(respondWith(httpResponse(200, R"({"booksProcessed":1})")));
    http::Client client(5000ms);
    const Result<syncResponse> got = postBooks(client, server.url(), c.rows);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->BooksProcessed, 1);

    ASSERT_EQ(server.requests().size(), 1u);
    const Head h = parseRequest(server.requests()[0]);
    EXPECT_EQ(h.requestLine, std::string("POST ") + kPath + " HTTP/1.1");
    // Exactly these, spelled so: no Accept, no Expect, no Transfer-Encoding.
    auto headers = h.headers;
    for (auto& [name, value] : headers) {
      if (name == "User-Agent") {
        EXPECT_FALSE(value.empty());
        value = "(any)";
      }
    }
    std::sort(headers.begin(), headers.end());
    const decltype(headers) want{
        {"Accept-Encoding", "gzip"},
        {"Content-Length", std::to_string(c.wantBody.size())},
        {"Content-Type", "application/json"},
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"Ngrok-Skip-Browser-Warning", "true"},
        {"User-Agent", "(any)"},
    };
    EXPECT_EQ(headers, want);
    EXPECT_TRUE(h.body == c.wantBody) << "body of " << h.body.size() << " bytes differs";
  }
}

// Every field of an answer, or "error: " and the error.
std::string describe(const Result<syncResponse>& r) {
  if (!r) return "error: " + r.error().text;
  std::ostringstream os;
  os << "ok=" << r->OK << " day=" << r->Day << " addedMs=" << r->AddedMs
     << " addedParagraphs=" << r->AddedParagraphs << " booksProcessed=" << r->BooksProcessed
     << " booksWithDelta=" << r->BooksWithDelta << " totalMsAfter=" << r->TotalMsAfter
     << " paragraphCountAfter=" << r->ParagraphCountAfter << " error=" << r->Error;
  return os.str();
}

// What the answer reader makes of `body` that came with `status`, the same
// however the body is cut (or the test fails).
std::string answerHoweverCut(int status, std::string_view body) {
  return testing_support::outcomeHoweverCut(
      body, [] { return AnswerReader(); },
      [status](AnswerReader& reader) { return describe(reader.finish(status)); });
}

TEST(PostBooks, ReturnsTheAnswerOrQuotesWhatDidNotDecode) {
  const std::string page = [] {
    std::string p = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>";
    while (p.size() < 1000 - 14) p += "<p>upstream</p>";
    p.resize(1000 - 14, '.');
    return p + "</body></html>";
  }();
  ASSERT_EQ(page.size(), 1000u);
  const std::string x200(200, 'x');
  const std::string html = "<html>" + std::string(300, 'z') + "</html>";
  struct Case {
    int status;
    std::string body;
    std::optional<syncResponse> want;  // else the error below
    std::string wantError;
  };
  const Case cases[] = {
      {201, R"({"ok":true,"day":"2024-05-01","addedMs":61000,"booksProcessed":2,"booksWithDelta":1})",
       syncResponse{.OK = true, .Day = "2024-05-01", .AddedMs = 61000, .BooksProcessed = 2,
                    .BooksWithDelta = 1}},
      {200, R"({"booksProcessed":3,"error":"one book skipped"})",
       syncResponse{.BooksProcessed = 3, .Error = "one book skipped"}},
      {200, "null", syncResponse{}},
      {299, R"({"booksProcessed":2})", syncResponse{.BooksProcessed = 2}},
      {300, R"({"booksProcessed":2})", syncResponse{.BooksProcessed = 2, .Error = "HTTP 300"}},
      {500, R"({"ok":false,"error":"database unavailable"})", syncResponse{.Error = "database unavailable"}},
      {500, R"({"ok":false,"error":""})", syncResponse{.Error = "HTTP 500"}},
      {404, R"({"ok":false})", syncResponse{.Error = "HTTP 404"}},
      {400, R"({"error":null,"booksProcessed":1})", syncResponse{.BooksProcessed = 1, .Error = "HTTP 400"}},
      // What does not decode is quoted, whatever the status: at most 200 bytes.
      {502, page, std::nullopt, "HTTP 502: " + page.substr(0, 200) + "\u2026"},
      {502, html, std::nullopt, "HTTP 502: " + html.substr(0, 200) + "\u2026"},
      {200, x200, std::nullopt, "HTTP 200: " + x200},
      {200, x200 + "y", std::nullopt, "HTTP 200: " + x200 + "\u2026"},
      {200, std::string(199, 'x') + "\u00e9\u00e9", std::nullopt,
       "HTTP 200: " + std::string(199, 'x') + "\xc3" + "\u2026"},  // bytes, not characters
      {200, "", std::nullopt, "HTTP 200: "},
      {200, "{}\n{}", std::nullopt, "HTTP 200: {}\n{}"},
      {200, std::string("{\"booksProcessed\":1}\0junk", 25), std::nullopt,
       std::string("HTTP 200: {\"booksProcessed\":1}\0junk", 35)},
      {200, R"({"ok":"yes","booksProcessed":1})", std::nullopt, R"(HTTP 200: {"ok":"yes","booksProcessed":1})"},
      {500, R"({"error":"x","booksProcessed":2.0})", std::nullopt, R"(HTTP 500: {"error":"x","booksProcessed":2.0})"},
      // Answers longer than any real one are read and decoded to their end,
      // up to the 16 MiB a body may hold.
      {502, page + std::string(2 << 20, '.'), std::nullopt, "HTTP 502: " + page.substr(0, 200) + "\u2026"},
      {200, R"({"error":")" + std::string(2 << 20, 'e') + R"("})",
       syncResponse{.Error = std::string(2 << 20, 'e')}},
      {200, R"({"booksProcessed":3,"x":")" + std::string(http::kMaxBody - 100, 'x') + R"("})",
       syncResponse{.BooksProcessed = 3}},
      {200, std::string(http::kMaxBody - 100, '\n') + R"({"booksProcessed":3})",
       syncResponse{.BooksProcessed = 3}},
      {200, R"({"booksProcessed":3})" + std::string(2 << 20, ' '), syncResponse{.BooksProcessed = 3}},
      {200, R"({"booksProcessed":3})" + std::string(2 << 20, ' ') + "x", std::nullopt,
       R"(HTTP 200: {"booksProcessed":3})" + std::string(180, ' ') + "\u2026"},
  };
  for (const Case& c : cases) {
    // The answer's reader gives the same however the body is cut (tried on
    // the shorter bodies).
    if (c.body.size() <= page.size()) {
      EXPECT_EQ(answerHoweverCut(c.status, c.body),
                c.want ? describe(*c.want) : "error: " + c.wantError);
    }
    RawServer server(respondWith(httpResponse(c.status, c.body)));
    http::Client client(5000ms);
    const Result<syncResponse> got = postBooks(client, server.url(), std::vector{row("epub_1", 1, 1)});
    if (c.want) {
      ASSERT_TRUE(got) << c.status << " " << c.body.substr(0, 300) << ": " << got.error().text;
      EXPECT_TRUE(*got == *c.want) << c.status << " " << c.body.substr(0, 300);
    } else {
      ASSERT_FALSE(got) << c.status << " " << c.body.substr(0, 300);
      EXPECT_EQ(got.error().text, c.wantError);
      EXPECT_EQ(got.error().kind, Error::Kind::Body) << c.wantError;
    }
  }
}

TEST(PostBooks, UnpacksAGzipAnswerBeforeDecodingOrQuoting) {
  const std::string html = "<html>" + std::string(300, 'z') + "</html>";
  struct Case {
    int status;
    std::string text;
    std::optional<syncResponse> want;
    std::string wantError;
  };
  const Case cases[] = {
      {200, R"({"day":"2024-05-01","booksProcessed":2})",
       syncResponse{.Day = "2024-05-01", .BooksProcessed = 2}},
      {503, html, std::nullopt, "HTTP 503: " + html.substr(0, 200) + "\u2026"},
  };
  for (const Case& c : cases) {
    RawServer server(respondWith(httpResponse(c.status, gzip(c.text), "application/json",
                                            "Content-Encoding: gzip\r\n")));
    http::Client client(5000ms);
    const Result<syncResponse> got = postBooks(client, server.url(), std::vector{row("epub_1", 1, 1)});
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.wantError);
    }
  }
}

TEST(PostBooks, DecodesABodyThatBrokeOffAsFarAsItCame) {
  const std::string part = R"({"ok":true,"day":"2024-0)";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    const char* what;
    std::function<void(Connection&)> afterPart;
  };
  const Case cases[] = {
      {"the time limit passes mid-body", [](Connection& c) { c.stall(); }},
      {"the peer closes mid-body", [](Connection&) {}},
  };
  for (const Case& c : cases) {
    RawServer server([&](Connection& conn) {
      if (conn.readRequest().empty()) return;
      conn.send(head + part);
      c.afterPart(conn);
    });
    http::Client client(300ms);
    const Result<syncResponse> got = postBooks(client, server.url(), std::vector{row("epub_1", 1, 1)});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text, "HTTP 200: " + part) << c.what;
  }
}

TEST(PostBooks, FollowsARedirectThatKeepsTheMethodAndBody) {
  for (const int status : {307, 308}) {
    RawServer server([status](Connection& c) {
      const std::string request = c.readRequest();
      if (request.starts_with(std::string("POST ") + kPath + " ")) {
        c.send(httpResponse(status, "", "text/plain", "Location: /v2/reading-time\r\n"));
      } else if (!request.empty()) {
        c.send(httpResponse(200, R"({"booksProcessed":1,"day":"moved"})"));
      }
    });
    http::Client client(5000ms);
    const std::vector rows{row("epub_1", 10, 2, 3, 4)};
    const Result<syncResponse> got = postBooks(client, server.url(), rows);
    ASSERT_TRUE(got) << status << ": " << got.error().text;
    EXPECT_EQ(got->Day, "moved");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Head second = parseRequest(requests[1]);
    EXPECT_EQ(second.requestLine, "POST /v2/reading-time HTTP/1.1");
    EXPECT_EQ(second.body, R"({"books":[{"bookKey":"epub_1","totalSeconds":10,"sessionCount":2,)"
                           R"("spineIndex":3,"pageNumber":4}]})");
  }
}

TEST(PostBooks, ReportsAnExchangeWithoutAnswerAsPostUrlAndCause) {
  const RefusingPort refused;
  const std::string refusedBase = "http://user:secret@127.0.0.1:" + std::to_string(refused.port());
  RawServer silent([](Connection& c) {
    if (!c.readRequest().empty()) c.stall();
  });
  struct Case {
    std::string base;
    std::string wantPrefix;
    std::string wantInCause;
  };
  const Case cases[] = {
      {refusedBase,
       "Post \"http://user:***@127.0.0.1:" + std::to_string(refused.port()) + kPath + "\": ", ""},
      {silent.url(), "Post \"" + silent.url() + kPath + "\": ", "awaiting headers"},
      {"ftp://127.0.0.1", std::string("Post \"ftp://127.0.0.1") + kPath + "\": ", "scheme"},
  };
  for (const Case& c : cases) {
    http::Client client(300ms);
    const Result<syncResponse> got = postBooks(client, c.base, std::vector{row("epub_1", 1, 1)});
    ASSERT_FALSE(got) << c.base;
    const std::string& text = got.error().text;
    ASSERT_TRUE(text.starts_with(c.wantPrefix)) << text;
    EXPECT_GT(text.size(), c.wantPrefix.size()) << "no cause: " << text;
    EXPECT_NE(text.find(c.wantInCause), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

}  // namespace
