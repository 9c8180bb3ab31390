// The HTTP layer and the device status check, against real servers on
// loopback: cpp-httplib for well-behaved ones, the scripted raw server for
// stalls, exact bytes and bodies that never end.
#include "http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "child.hpp"
#include "device.hpp"
#include "raw_server.hpp"
#include "test_support.hpp"

// ---- A name lookup that takes as long as a test wants ----
//
// This definition stands in for the C library's getaddrinfo in the whole
// process, libcurl's lookups included. The name "slow.invalid" is held until
// the test releases it (or, should a test never do so, for 10 s) and then
// not found; every other name goes to the C library.

namespace {

struct LookupGate {
  std::mutex mu;
  std::condition_variable cv;
  bool released = true;
  int entered = 0;
  int waiting = 0;
};

// Never destroyed: a lookup thread may still be in here when the process ends.
LookupGate& lookupGate() {
  static LookupGate* gate = new LookupGate;
  return *gate;
}

constexpr const char* kSlowName = "slow.invalid";

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (node != nullptr && std::strcmp(node, kSlowName) == 0) {
    LookupGate& g = lookupGate();
    std::unique_lock lock(g.mu);
    ++g.entered;
    ++g.waiting;
    g.cv.notify_all();
    g.cv.wait_for(lock, std::chrono::seconds(10), [&] { return g.released; });
    --g.waiting;
    g.cv.notify_all();
    return EAI_NONAME;
  }
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

namespace {

// Holds lookups of "slow.invalid" for its lifetime; on the way out it lets
// them go and waits until they have left.
class SlowLookups {
 public:
  SlowLookups() {
    const std::lock_guard lock(lookupGate().mu);
    lookupGate().released = false;
    lookupGate().entered = 0;
  }
  ~SlowLookups() {
    LookupGate& g = lookupGate();
    std::unique_lock lock(g.mu);
    g.released = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.waiting == 0; });
  }
  SlowLookups(const SlowLookups&) = delete;
  SlowLookups& operator=(const SlowLookups&) = delete;

  int entered() const {
    const std::lock_guard lock(lookupGate().mu);
    return lookupGate().entered;
  }
  int waiting() const {
    const std::lock_guard lock(lookupGate().mu);
    return lookupGate().waiting;
  }
};

using testing_support::Connection;
using testing_support::httpResponse;
using testing_support::RawServer;
using testing_support::RefusingPort;

// The limit for exchanges that are meant to run into it, and the one for all
// others, which they never reach: where the code would wait for a stalled
// peer, that wait ends in the limit's failure.
constexpr http::Millis kShort{300};
constexpr http::Millis kAmple{5000};
constexpr std::size_t kMiB = std::size_t{1} << 20;

using testing_support::FakeEnv;
using testing_support::gzip;
using testing_support::TakeUpTo;

const FakeEnv kNoEnv;

// A cpp-httplib server on 127.0.0.1, set up by `routes` before it listens.
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};


Result<std::unique_ptr<http::Exchange>> get(http::Client& client, const std::string& url,
                                            http::BodySink& sink) {
  return client.send(http::Request{.method = "GET", .url = url, .headers = {}, .body = {}}, sink);
}

// A body as these tests read it: all of it kept, and how it ended.
struct Body {
  std::string bytes;
  Status status;
};

// Reads the rest of `x`'s body, which goes to `kept`.
Body readAll(http::Exchange& x, http::BodyPrefix& kept) {
  Status status = x.read();
  return {std::move(kept.bytes()), std::move(status)};
}

std::string errorOf(const Status& s) { return s ? "(success)" : s.error().text; }

TEST(PingDevice, SucceedsOnEvery2xxAndNamesAnyOtherStatus) {
  LocalServer server([](httplib::Server& s) {
    s.Get(R"(/s/(\d+)/api/status)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
    });
  });
  const std::pair<int, std::string> cases[] = {
      {200, "(success)"}, {204, "(success)"}, {299, "(success)"}, {300, "HTTP 300"},
      {404, "HTTP 404"},  {500, "HTTP 500"},  {503, "HTTP 503"},
  };
  http::Client client(kAmple, kNoEnv);
  for (const auto& [status, want] : cases) {
    const std::string base = server.url() + "/s/" + std::to_string(status);
    EXPECT_EQ(errorOf(pingDevice(client, base)), want) << status;
  }
}

TEST(PingDevice, FollowsRedirectsAndJudgesTheFinalStatus) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/moved/api/status",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here/api/status"); });
    s.Get("/here/api/status", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/gone/api/status",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/nowhere"); });
    s.Get("/nolocation/api/status",
          [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    s.Get("/emptylocation/api/status", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "");
    });
  });
  const std::pair<std::string, std::string> cases[] = {
      {"/moved", "(success)"},
      {"/gone", "HTTP 404"},
      {"/nolocation", "HTTP 302"},  // nothing to follow: the 302 is final
      {"/emptylocation", "HTTP 302"},
  };
  http::Client client(kAmple, kNoEnv);
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(errorOf(pingDevice(client, server.url() + path)), want) << path;
  }
}

TEST(PingDevice, ReturnsOnceTheHeadersAreInWhateverTheBodyDoes) {
  RawServer server([](Connection& c) {
    c.readRequest();
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"v");
    c.stall();
  });
  http::Client client(kAmple, kNoEnv);
  EXPECT_EQ(errorOf(pingDevice(client, server.url())), "(success)");
}

// What an error says happened: a URL that cannot be used was never sent; a
// request without an answer tells the addresses its host led to (IPv4
// ones), so that the caller can know the device at that address.
std::string kindOf(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Other: return "other";
    case Error::Kind::NotSent: return "not sent";
    case Error::Kind::NoAnswer: return "no answer";
    case Error::Kind::Status: return "status";
    case Error::Kind::Body: return "body";
  }
  return "?";
}

std::string addressesOf(const Error& e) {
  std::string out;
  for (const std::string& a : e.addresses) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(PingDevice, FailuresBeforeAResponseNameTheUrlAndTheCause) {
  // Answers everything, so that a request it receives cannot fail.
  RawServer answers([](Connection& c) {
    if (!c.readRequest().empty()) c.send(httpResponse(200, "{}"));
  });
  RawServer silent([](Connection& c) {
    c.readRequest();
    c.stall();
  });
  const RefusingPort closed;
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  const std::string live = "127.0.0.1:" + std::to_string(answers.port());
  struct Case {
    std::string base;
    std::string prefix;  // the whole text up to the cause
    std::string cause;   // part of the cause; "" when any non-empty one will do
    std::string kind;
    std::string addresses;  // tried, as the error tells them
  };
  const Case cases[] = {
      {"http://" + refused, "Get \"http://" + refused + "/api/status\": ", "", "no answer", "127.0.0.1"},
      {"http://u:secret@" + refused, "Get \"http://u:***@" + refused + "/api/status\": ", "",
       "no answer", "127.0.0.1"},
      // A name: the address it led to.
      {"http://localhost:" + std::to_string(closed.port()),
       "Get \"http://localhost:" + std::to_string(closed.port()) + "/api/status\": ", "", "no answer",
       "127.0.0.1"},
      {silent.url(), "Get \"" + silent.url() + "/api/status\": ",
       "time limit of 300ms exceeded while awaiting headers", "no answer", "127.0.0.1"},
      // A name that does not resolve leads nowhere.
      {std::string("http://") + kSlowName, std::string("Get \"http://") + kSlowName + "/api/status\": ",
       "", "no answer", ""},
      // Never sent.
      {"ftp://" + live, "Get \"ftp://" + live + "/api/status\": ", "unsupported protocol scheme",
       "not sent", ""},
      {"http://[" + live, "parse \"http://[" + live + "/api/status\": ", "", "not sent", ""},
      {live, "", "", "not sent", ""},  // without a scheme nothing is guessed
      {"localhost:" + std::to_string(answers.port()), "", "", "not sent", ""},
  };
  http::Client client(kShort, kNoEnv);
  for (const Case& c : cases) {
    const Status st = pingDevice(client, c.base);
    ASSERT_FALSE(st) << c.base;
    const std::string& text = st.error().text;
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_GT(text.size(), c.prefix.size()) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(kindOf(st.error()), c.kind) << c.base;
    EXPECT_EQ(addressesOf(st.error()), c.addresses) << c.base;
  }
  EXPECT_EQ(answers.requests().size(), 0u);
}

// Once an answer has begun, something answered at the URL: a failure after
// it is of its status, or of what followed the answer.
TEST(PingDevice, AFailureAfterAnAnswerHasBegunSaysSo) {
  const RefusingPort closed;
  struct Case {
    std::string what;
    RawServer::Script script;
    std::string kind;
  };
  const Case cases[] = {
      {"a status", [](Connection& c) { c.readRequest(); c.send(httpResponse(503, "busy")); }, "status"},
      {"reset after the status line",
       [](Connection& c) {
         c.readRequest();
         c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n");
         c.reset();
       },
       "body"},
      {"a redirect to where nothing listens",
       [&closed](Connection& c) {
         c.readRequest();
         c.send("HTTP/1.1 302 Found\r\nLocation: " + closed.url() +
                "/api/status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
       },
       "body"},
      {"reset before anything", [](Connection& c) { c.readRequest(); c.reset(); }, "no answer"},
  };
  for (const Case& c : cases) {
    RawServer server(c.script);
    http::Client client(kAmple, kNoEnv);
    const Status st = pingDevice(client, server.url());
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(kindOf(st.error()), c.kind) << c.what << ": " << st.error().text;
  }
  // A body that breaks off.
  RawServer cut([](Connection& c) {
    c.readRequest();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nTIME");
  });
  http::Client client(kAmple, kNoEnv);
  const Result<std::string> bytes = downloadBytes(client, cut.url(), "/x");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(kindOf(bytes.error()), "body") << bytes.error().text;
}

// The time limit covers the name lookup too: the exchange fails at its limit
// while the lookup is still going on, instead of waiting for it.
TEST(Client, TheTimeLimitCoversANameLookupThatDoesNotReturn) {
  const SlowLookups lookups;
  {
    const FakeEnv noProxy(std::map<std::string, std::string>{{"no_proxy", "*"}});
    http::Client client(kShort, noProxy);
    const std::string url = std::string("http://") + kSlowName + "/api/status";
    http::BodyPrefix xBody;
    auto x = get(client, url, xBody);
    const int waiting = lookups.waiting();
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().text,
              "Get \"" + url + "\": time limit of 300ms exceeded while awaiting headers");
    EXPECT_EQ(lookups.entered(), 1);
    EXPECT_EQ(waiting, 1) << "the exchange ended only after the lookup";
  }
  // The lookup ends after its client is gone, as when the program exits.
}

// libcurl follows every 3xx answer whose first Location header with a value
// holds anything but ASCII white space, 304 included (and keeps the method and
// body of a POST for it). The exchange's response is the one it does not
// follow.
TEST(Client, TheFinalResponseIsTheOneThatIsNotFollowed) {
  struct Case {
    const char* what;
    std::string method;
    std::string firstHead;  // the first answer's status line and headers
    long status;            // of the exchange
    std::string body;
    std::string followUp;   // the start of the second request, "" for none
  };
  const Case cases[] = {
      {"304 with a Location, GET", "GET", "HTTP/1.1 304 Not Modified\r\nLocation: /next\r\n", 200,
       "final", "GET /next HTTP/1.1\r\n"},
      {"304 with a Location, POST", "POST", "HTTP/1.1 304 Not Modified\r\nLocation: /next\r\n",
       200, "final", "POST /next HTTP/1.1\r\n"},
      {"304 without a Location", "GET", "HTTP/1.1 304 Not Modified\r\n", 304, "", ""},
      {"Location of non-ASCII white space only", "GET",
       "HTTP/1.1 302 Found\r\nLocation: \xc2\xa0\r\nContent-Length: 5\r\n", 200, "final", "GET /"},
      {"Location of ASCII white space only", "GET",
       "HTTP/1.1 302 Found\r\nLocation: \v \t\r\nContent-Length: 5\r\n", 302, "moved", ""},
      {"an empty Location after one with a value", "GET",
       "HTTP/1.1 301 Moved\r\nLocation: /next\r\nLocation:\r\nContent-Length: 5\r\n", 200, "final",
       "GET /next HTTP/1.1\r\n"},
      {"a Location with a value after an empty one", "POST",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: \r\nLocation: /next\r\nContent-Length: 5\r\n",
       200, "final", "POST /next HTTP/1.1\r\n"},
  };
  const std::string posted = "{\"books\":[]}";
  for (const Case& c : cases) {
    RawServer server([&](Connection& conn) {
      const std::string request = conn.readRequest();
      if (request.find(" /first ") != std::string::npos) {
        const bool hasBody = c.firstHead.find("Content-Length") != std::string::npos;
        conn.send(c.firstHead + "Connection: close\r\n\r\n" + (hasBody ? "moved" : ""));
      } else if (!request.empty()) {
        conn.send(httpResponse(200, "final"));
      }
    });
    http::Client client(kAmple, kNoEnv);
    http::BodyPrefix xBody;
    auto x = client.send(http::Request{.method = c.method,
                                       .url = server.url() + "/first",
                                       .headers = {},
                                       .body = c.method == "POST" ? posted : ""},
                         xBody);
    ASSERT_TRUE(x) << c.what << ": " << x.error().text;
    EXPECT_EQ((*x)->status(), c.status) << c.what;
    const Body body = readAll(**x, xBody);
    EXPECT_TRUE(body.status) << c.what << ": " << body.status.error().text;
    EXPECT_EQ(body.bytes, c.body) << c.what;
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), c.followUp.empty() ? 1u : 2u) << c.what;
    if (c.followUp.empty()) continue;
    EXPECT_TRUE(requests[1].starts_with(c.followUp)) << c.what << ": " << requests[1];
    if (c.method == "POST") {
      EXPECT_TRUE(requests[1].ends_with("\r\n\r\n" + posted)) << c.what;
    }
  }
}

// The process's http_proxy for the lifetime of the guard; libcurl reads it
// from the environment of the process.
class ProxyVariable {
 public:
  explicit ProxyVariable(const std::string& value) {
    if (const char* old = std::getenv("http_proxy")) old_ = old;
    ::setenv("http_proxy", value.c_str(), 1);
  }
  ~ProxyVariable() {
    if (old_) {
      ::setenv("http_proxy", old_->c_str(), 1);
    } else {
      ::unsetenv("http_proxy");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Client, LoopbackNeverGoesThroughAProxyOthersDo) {
  LocalServer device([](httplib::Server& s) {
    s.Get("/api/status", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  RawServer proxy([](Connection& c) {
    if (!c.readRequest().empty()) c.send(httpResponse(502, ""));
  });
  const std::string port = std::to_string(device.port());
  struct Case {
    std::string base;
    std::string noProxy;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, "", "(success)"},
      {"http://localhost:" + port, "", "(success)"},
      {"http://127.0.0.1:" + port, "other.example", "(success)"},
      {"http://device.example", "other.example", "HTTP 502"},  // via the proxy
  };
  {
    const RefusingPort closed;
    ProxyVariable variable(closed.url());
    http::Client client(kAmple, kNoEnv);
    EXPECT_EQ(errorOf(pingDevice(client, device.url())), "(success)");
  }
  ProxyVariable variable(proxy.url());
  for (const Case& c : cases) {
    http::Client client(kAmple, FakeEnv({{"no_proxy", c.noProxy}}));
    EXPECT_EQ(errorOf(pingDevice(client, c.base)), c.want) << c.base;
  }
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://device.example/api/status HTTP/1.1\r\n"))
      << proxy.requests()[0];
}

TEST(Client, SendsOnlyHostUserAgentAndAcceptEncoding) {
  RawServer server([](Connection& c) {
    if (!c.readRequest().empty()) c.send(httpResponse(200, "{}"));
  });
  http::Client client(kAmple, kNoEnv);
  http::BodyPrefix kept;
  ASSERT_TRUE(get(client, server.url() + "/download?path=%2Fx", kept));
  ASSERT_EQ(server.requests().size(), 1u);
  std::istringstream request(server.requests()[0]);
  std::string line;
  std::getline(request, line);
  EXPECT_EQ(line, "GET /download?path=%2Fx HTTP/1.1\r");
  std::map<std::string, std::string> headers;
  while (std::getline(request, line) && line != "\r") {
    const auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    headers[line.substr(0, colon)] = line.substr(colon + 1);
  }
  const std::map<std::string, std::string> want{
      {"Host", " 127.0.0.1:" + std::to_string(server.port()) + "\r"},
      {"User-Agent", " varnel-xteink-sync/" VXS_VERSION "\r"},
      {"Accept-Encoding", " gzip\r"},
  };
  EXPECT_EQ(headers, want);
}

TEST(Client, UnpacksGzipAnswers) {
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "{\"name\":\"epub_" + std::to_string(i) + "\"},";
  const std::string packed = gzip(plain);
  ASSERT_LT(packed.size(), plain.size() / 4);
  RawServer server([&](Connection& c) {
    c.readRequest();
    c.send(httpResponse(200, packed, "application/json", "Content-Encoding: gzip\r\n"));
  });
  http::Client client(kAmple, kNoEnv);
  http::BodyPrefix exchangeBody;
  auto exchange = get(client, server.url() + "/x", exchangeBody);
  ASSERT_TRUE(exchange) << exchange.error().text;
  const Body body = readAll(**exchange, exchangeBody);
  EXPECT_TRUE(body.status);
  EXPECT_EQ(body.bytes, plain);
}

// Peak resident memory of this process since the last reset, in bytes.
std::optional<std::size_t> peakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// Hands freed memory back to the system and starts a new peak from what is
// left; false where the system or the allocator does not allow that. Large blocks are mapped
// and unmapped one by one from then on, so the peak counts what the code
// holds rather than what the allocator keeps for later.
bool resetPeakMemory() {
#if defined(__SANITIZE_ADDRESS__)
  return false;  // the sanitizer's allocator holds on to freed blocks
#endif
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5" << std::flush;
  return clear.good();
}

TEST(Client, BodiesStopAt16MiBCountedAfterUnpacking) {
  const std::string bomb = gzip(std::string(20 * kMiB, '\0'));
  const std::string exact(16 * kMiB, 'x');
  const std::string packedExact = gzip(exact, Z_NO_COMPRESSION);  // longer than the cap
  ASSERT_GT(packedExact.size(), 16 * kMiB);
  const std::string chunk(64 * 1024, 'y');
  std::map<std::string, std::function<void(Connection&)>> answers{
      {"/exact", [&](Connection& c) { c.send(httpResponse(200, exact)); }},
      {"/packed-exact", [&](Connection& c) {
         c.send(httpResponse(200, packedExact, "application/json", "Content-Encoding: gzip\r\n"));
       }},
      {"/declared", [](Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\nxxxx");
         c.stall();
       }},
      {"/endless", [&](Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         const std::string framed = "10000\r\n" + chunk + "\r\n";
         while (c.send(framed)) {
         }
       }},
      {"/bomb", [&](Connection& c) {
         c.send(httpResponse(200, bomb, "application/json", "Content-Encoding: gzip\r\n"));
       }},
  };
  RawServer server([&](Connection& c) {
    const std::string request = c.readRequest();
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    answers.at(path)(c);
  });
  struct Case {
    std::string path;
    bool whole;
  };
  const Case cases[] = {
      {"/exact", true}, {"/packed-exact", true}, {"/declared", false}, {"/endless", false},
      {"/bomb", false},
  };
  // A declared length past the cap must fail at once: waiting for the body
  // would end in the short limit, with another text. The others get an
  // ample limit.
  for (const Case& c : cases) {
    http::Client client(c.path == "/declared" ? kShort : kAmple, kNoEnv);
    const bool measured = !c.whole && resetPeakMemory();
    const std::optional<std::size_t> before = peakMemory();
    http::BodyPrefix exchangeBody;
    auto exchange = get(client, server.url() + c.path, exchangeBody);
    ASSERT_TRUE(exchange) << exchange.error().text;
    const Body body = readAll(**exchange, exchangeBody);
    const std::optional<std::size_t> after = peakMemory();
    if (c.whole) {
      EXPECT_TRUE(body.status) << c.path << ": " << body.status.error().text;
      EXPECT_TRUE(body.bytes == exact) << c.path;
      continue;
    }
    ASSERT_FALSE(body.status) << c.path;
    EXPECT_EQ(body.status.error().text,
              "Get \"" + server.url() + c.path + "\": response body exceeds 16 MiB");
    EXPECT_LE(body.bytes.size(), 16 * kMiB) << c.path;
    if (measured && before && after) {
      // The body kept, and at most the last growth of its buffer besides.
      EXPECT_LT(*after - *before, 26 * kMiB) << c.path;
    }
  }
}

// A reader may keep only the body's first bytes; the whole body is read all
// the same, and must arrive whole and within the cap.
TEST(Client, AReaderKeepsTheStartOfABodyReadToItsEnd) {
  const std::string big(2 * kMiB, 'b');
  const std::string chunk(64 * 1024, 'y');
  std::map<std::string, std::function<void(Connection&)>> answers{
      {"/big", [&](Connection& c) { c.send(httpResponse(200, big)); }},
      {"/short", [](Connection& c) { c.send(httpResponse(200, "ab")); }},
      {"/cut", [](Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nTIME");
       }},
      {"/cut-chunked", [](Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                "8\r\nTIMEabcd\r\n");
       }},
      {"/endless", [&](Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         const std::string framed = "10000\r\n" + chunk + "\r\n";
         while (c.send(framed)) {
         }
       }},
      {"/bomb", [&](Connection& c) {
         c.send(httpResponse(200, gzip(std::string(20 * kMiB, 'z')), "application/json",
                             "Content-Encoding: gzip\r\n"));
       }},
  };
  RawServer server([&](Connection& c) {
    const std::string request = c.readRequest();
    if (request.empty()) return;
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    answers.at(path)(c);
  });
  struct Case {
    std::string path;
    std::size_t keep;
    std::string want;   // the bytes kept
    std::string error;  // the cause, "" for success, "any" for the transfer's own
  };
  const Case cases[] = {
      {"/big", 16, big.substr(0, 16), ""},
      {"/big", http::kMaxBody, big, ""},
      {"/short", 16, "ab", ""},
      {"/cut", 16, "TIME", "any"},
      {"/cut-chunked", 4, "TIME", "any"},
      {"/endless", 16, chunk.substr(0, 16), "response body exceeds 16 MiB"},
      {"/bomb", 4, "zzzz", "response body exceeds 16 MiB"},
  };
  http::Client client(kAmple, kNoEnv);
  for (const Case& c : cases) {
    const std::string what = c.path + " keep " + std::to_string(c.keep);
    http::BodyPrefix kept(c.keep);
    auto exchange = get(client, server.url() + c.path, kept);
    ASSERT_TRUE(exchange) << what << ": " << exchange.error().text;
    const Body body = readAll(**exchange, kept);
    EXPECT_TRUE(body.bytes == c.want) << what << ": " << body.bytes.size() << " bytes";
    if (c.error.empty()) {
      EXPECT_TRUE(body.status) << what << ": " << body.status.error().text;
    } else if (c.error == "any") {
      EXPECT_FALSE(body.status) << what;
    } else {
      ASSERT_FALSE(body.status) << what;
      EXPECT_EQ(body.status.error().text, "Get \"" + server.url() + c.path + "\": " + c.error);
    }
  }
}

// ---- Connection reuse between the exchanges of one client ----

// An end grace that the late ends below always meet, and one that an endless
// body soon runs out.
constexpr http::Millis kLongGrace{5000};
constexpr http::Millis kShortGrace{20};

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string keptAlive(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Answers requests on one connection for as long as the client sends them.
void answerAll(Connection& c, std::string_view body) {
  while (!c.readRequest().empty()) {
    if (!c.send(keptAlive(body))) return;
  }
}

TEST(Connections, AKeptAliveConnectionServesEveryExchangeOfAClient) {
  RawServer server([](Connection& c) { answerAll(c, "ok"); });
  http::Client client(kAmple, kNoEnv);
  for (int i = 0; i < 5; ++i) {
    http::BodyPrefix xBody;
    auto x = get(client, server.url() + "/n" + std::to_string(i), xBody);
    ASSERT_TRUE(x.has_value()) << x.error().text;
    EXPECT_EQ(readAll(**x, xBody).bytes, "ok");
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
    http::Client client(kAmple, kNoEnv, kLongGrace);
    {
      TakeUpTo two(2);
      auto x = get(client, server.url() + "/first", two);
      ASSERT_TRUE(x.has_value()) << c.what << ": " << x.error().text;
      if (c.readBody) {
        EXPECT_TRUE((*x)->read()) << c.what;
        EXPECT_EQ(two.got, "[]") << c.what;
      }
    }
    http::BodyPrefix nextBody;
    auto next = get(client, server.url() + "/next", nextBody);
    ASSERT_TRUE(next.has_value()) << c.what << ": " << next.error().text;
    EXPECT_EQ(readAll(**next, nextBody).bytes, "next") << c.what;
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
  http::Client client(kAmple, kNoEnv, kShortGrace);
  {
    TakeUpTo two(2);
    auto x = get(client, server.url() + "/endless", two);
    ASSERT_TRUE(x.has_value()) << x.error().text;
    EXPECT_TRUE((*x)->read());
  }
  http::BodyPrefix nextBody;
  auto next = get(client, server.url() + "/next", nextBody);
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ(readAll(**next, nextBody).bytes, "next");
  EXPECT_EQ(server.connections(), 2);
}

// Two exchanges of one client live at once: the first one's body ends while
// the second waits for its headers, and the first still learns of its end.
TEST(Connections, AnExchangeLearnsOfItsEndWhileAnotherOneWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool secondAsked = false;
  bool firstClosed = false;
  auto await = [&](bool& flag) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return flag; });
  };
  auto raise = [&](bool& flag) {
    const std::lock_guard lock(mu);
    flag = true;
    cv.notify_all();
  };
  RawServer first([&](Connection& c) {
    if (c.readRequest().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfir");
    await(secondAsked);
    c.send("st");
    c.stall();  // the client closes the connection once it has taken in the end
    raise(firstClosed);
  });
  RawServer second([&](Connection& c) {
    if (c.readRequest().empty()) return;
    raise(secondAsked);
    await(firstClosed);
    c.send(httpResponse(200, "second"));
  });
  http::Client client(kAmple, kNoEnv);
  http::BodyPrefix x1Body;
  auto x1 = get(client, first.url() + "/one", x1Body);
  ASSERT_TRUE(x1) << x1.error().text;
  http::BodyPrefix x2Body;
  auto x2 = get(client, second.url() + "/two", x2Body);
  ASSERT_TRUE(x2) << x2.error().text;
  const Body body1 = readAll(**x1, x1Body);
  EXPECT_TRUE(body1.status) << body1.status.error().text;
  EXPECT_EQ(body1.bytes, "first");
  EXPECT_EQ(readAll(**x2, x2Body).bytes, "second");
}

// x4-sim behaves as the X4 does: it serves one client at a time, so a
// connection still held by one exchange keeps every other client waiting. The
// first exchange here downloads a file larger than the connection's buffers;
// once it is read and let go, another client is served at once; while it is
// held, not within the limit at all, and x4-sim counts the wait (the
// program's tests rely on that count).
TEST(Connections, AOneClientDeviceServesTheNextClientOnlyOnceAnExchangeIsLetGo) {
  const std::string root = testing_support::makeTempDir();
  const std::string big(8 * kMiB, 'x');
  testing_support::writeFile(root + "/big.bin", big);
  testing_support::Child sim({.args = {"--root", root, "--port", "0"},
                              .env = {},
                              .cwd = "",
                              .program = VXS_X4_SIM});
  const std::string base = testing_support::simulatorUrl(sim);
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* what;
    bool letGo;
  };
  for (const Case c : {Case{"read and let go", true}, Case{"still held", false}}) {
    http::Client first(kAmple, kNoEnv);
    http::BodyPrefix downloadBody;
    auto download = get(first, base + "/download?path=/big.bin", downloadBody);
    ASSERT_TRUE(download.has_value()) << c.what << ": " << download.error().text;
    if (c.letGo) {
      EXPECT_EQ(readAll(**download, downloadBody).bytes.size(), big.size()) << c.what;
      download->reset();
    }
    http::Client other(http::Millis{1500}, kNoEnv);
    http::BodyPrefix statusBody;
    auto status = get(other, base + "/api/status", statusBody);
    if (c.letGo) {
      ASSERT_TRUE(status.has_value()) << c.what << ": " << status.error().text;
      EXPECT_EQ((*status)->status(), 200) << c.what;
    } else {
      ASSERT_FALSE(status.has_value()) << c.what;
      EXPECT_NE(status.error().text.find("time limit of 1500ms exceeded"), std::string::npos)
          << c.what << ": " << status.error().text;
    }
  }
  // Served only once x4-sim is done with every earlier connection, and so
  // has counted them.
  http::Client last(kAmple, kNoEnv);
  http::BodyPrefix kept;
  ASSERT_TRUE(get(last, base + "/api/status", kept).has_value());
  sim.terminate();
  const testing_support::ChildResult served = sim.finish(testing_support::Millis{5000});
  EXPECT_NE(served.err.find("x4-sim: connections kept waiting by an open one: 1\n"),
            std::string::npos)
      << served.err;
  std::filesystem::remove_all(root);
}

// ---- The connection made ahead for the next request ----

http::Request getFollowed(const std::string& url, bool followUp) {
  return http::Request{.method = "GET", .url = url, .headers = {}, .body = {}, .followUp = followUp};
}

// Raised once, from one of the server's threads; waited for from another.
class Flag {
 public:
  void raise() {
    const std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Every request reports that it went out, with or without the mark that
// another may follow: one that goes out on a kept connection, without the
// connection made ahead meanwhile, closes that one at once.
TEST(Spares, ARequestThatGoesOutWithoutTheSpareClosesIt) {
  Flag spareClosed;
  RawServer server([&](Connection& c) {
    const std::string request = c.readRequest();
    if (request.empty()) {
      spareClosed.raise();  // a connection that carried no request, closed
    } else if (request.starts_with("GET /close ")) {
      c.send(httpResponse(200, "closes"));
    } else if (request.starts_with("GET /keep ")) {
      c.send(keptAlive("kept"));
      if (c.readRequest().starts_with("GET /last ")) {
        c.send(keptAlive(spareClosed.waitFor(std::chrono::seconds{2}) ? "closed" : "open"));
      }
    }
  });
  http::Client client(kAmple, kNoEnv);
  const http::Series series(client);
  for (const auto& [path, followUp, want] :
       {std::tuple{"/close", false, "closes"}, std::tuple{"/keep", true, "kept"},
        std::tuple{"/last", false, "closed"}}) {
    http::BodyPrefix body;
    auto x = client.send(getFollowed(server.url() + path, followUp), body);
    ASSERT_TRUE(x) << path << ": " << x.error().text;
    EXPECT_EQ(readAll(**x, body).bytes, want) << path;
  }
  EXPECT_EQ(server.connections(), 3);
}

// An answer that has begun, even with only its status line, shows that the
// server took the request's connection: the connection made ahead is kept
// for the next request however long the rest takes, and not replaced as one
// the server might wait on.
TEST(Spares, AnAnswerThatHasBegunKeepsTheSpare) {
  RawServer server([&](Connection& c) {
    const std::string request = c.readRequest();
    if (request.empty()) return;
    if (request.starts_with("GET /slow ")) {
      c.send("HTTP/1.1 200 OK\r\n");
      c.pause(200);
      c.send("Content-Length: 2\r\nConnection: close\r\n\r\nok");
    } else {
      c.send(httpResponse(200, "ok"));
    }
  });
  {
    http::Client client(kAmple, kNoEnv);
    const http::Series series(client);
    for (const auto& [path, followUp] :
         {std::pair{"/first", false}, std::pair{"/slow", true}, std::pair{"/last", false}}) {
      http::BodyPrefix body;
      auto x = client.send(getFollowed(server.url() + path, followUp), body);
      ASSERT_TRUE(x) << path << ": " << x.error().text;
      EXPECT_EQ(readAll(**x, body).bytes, "ok") << path;
    }
  }
  // The first, the slow one's, and the one made ahead, which the last took.
  EXPECT_EQ(server.connections(), 3);
}

// Whether a connection is made ahead for a request that another may follow
// depends on what the server's latest final answer said: that it closes its
// connections ("Connection: close", HTTP/1.0 without keep-alive, a body that
// ends with the connection), or that it keeps them. Answers that keep their
// connection are followed by the server closing it anyway, idle, so that
// the request after them connects afresh too.
TEST(Spares, TheLatestFinalAnswerSaysWhetherTheServerCloses) {
  const std::string closes = httpResponse(200, "ok");
  const std::string keeps = keptAlive("ok");
  struct Case {
    const char* what;
    std::vector<std::string> before;  // the requests before the one followed
    std::map<std::string, std::string> answers;
    bool spare;
  };
  const Case cases[] = {
      {"says it closes", {"/a"}, {{"/a", closes}}, true},
      {"keeps", {"/a"}, {{"/a", keeps}}, false},
      {"said it closes, then keeps", {"/a", "/b"}, {{"/a", closes}, {"/b", keeps}}, false},
      {"kept, then says it closes", {"/a", "/b"}, {{"/a", keeps}, {"/b", closes}}, true},
      {"a redirect says it closes, the answer after it keeps",
       {"/a"},
       {{"/a", "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n"},
        {"/b", keeps}},
       false},
      {"HTTP/1.1 without a length, the body ending with the connection",
       {"/a"}, {{"/a", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nok"}}, true},
      {"HTTP/1.0 without keep-alive", {"/a"}, {{"/a", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
       true},
      {"HTTP/1.0 with keep-alive",
       {"/a"},
       {{"/a", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"}},
       false},
      {"204 without a length", {"/a"}, {{"/a", "HTTP/1.1 204 No Content\r\n\r\n"}}, false},
      {"says it closes, in capitals among other tokens",
       {"/a"},
       {{"/a", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive ,\tCLOSE \r\n\r\nok"}},
       true},
      // Header tokens are ASCII: letters that fold to k or s elsewhere in
      // Unicode spell no token here.
      {"a close spelled with the long s",
       {"/a"},
       {{"/a", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: clo\u017Fe\r\n\r\nok"}},
       false},
      {"HTTP/1.0 with a keep-alive spelled with the Kelvin sign",
       {"/a"},
       {{"/a", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: \u212Aeep-alive\r\n\r\nok"}},
       true},
  };
  for (const Case& c : cases) {
    std::atomic<int> unused = 0;
    RawServer server([&](Connection& conn) {
      const std::string request = conn.readRequest();
      if (request.empty()) {
        ++unused;
      } else {
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        conn.send(path == "/probe" ? closes : c.answers.at(path));
      }
    });
    {
      http::Client client(kAmple, kNoEnv);
      const http::Series series(client);
      for (const std::string& path : c.before) {
        http::BodyPrefix body;
        auto x = client.send(getFollowed(server.url() + path, false), body);
        ASSERT_TRUE(x) << c.what << ": " << path << ": " << x.error().text;
        EXPECT_TRUE((*x)->read()) << c.what << ": " << path;
      }
      http::BodyPrefix body;
      auto probe = client.send(getFollowed(server.url() + "/probe", true), body);
      ASSERT_TRUE(probe) << c.what << ": " << probe.error().text;
      EXPECT_EQ(readAll(**probe, body).bytes, "ok") << c.what;
      probe->reset();
      EXPECT_EQ(client.sparesMade(), c.spare ? 1 : 0) << c.what;
    }
    // Every connection has been taken and has ended once the client is
    // gone: the spare, if any, carried no request.
    server.settle();
    EXPECT_EQ(unused, c.spare ? 1 : 0) << c.what;
  }
}

}  // namespace

// ---- libcurl takes a socket that is connected already ----
//
// A socket that CURLOPT_OPENSOCKETFUNCTION hands over and
// CURLOPT_SOCKOPTFUNCTION declares connected (CURL_SOCKOPT_ALREADY_CONNECTED)
// must be used as it is. Debian 12's libcurl 7.88.1 calls connect() on it
// again, which fails at once ("Immediate connect fail ... already
// connected") on a socket connected for good: on Windows any connected
// one, on Linux one whose connect has returned success, as this test's
// blocking connect() and the program's finished spares have. Every build
// links a libcurl patched for that (scripts/patches/), and this test keeps
// any other from being linked unnoticed.

namespace {

struct HandOver {
  int fd = -1;
  int socketsAsked = 0;
};

curl_socket_t handOverSocket(void* clientp, curlsocktype, curl_sockaddr*) {
  auto* h = static_cast<HandOver*>(clientp);
  ++h->socketsAsked;
  const int fd = h->fd;
  h->fd = -1;  // libcurl owns it from here on, and is given it only once
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

std::size_t keepBody(char* data, std::size_t size, std::size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

TEST(HandedOverSocket, LibcurlSendsItsRequestOnAConnectionMadeBeforehand) {
  RawServer server([](Connection& c) {
    if (c.readRequest().empty()) return;
    c.send(httpResponse(200, "taken", "text/plain"));
  });

  HandOver handOver;
  handOver.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(handOver.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  ASSERT_EQ(::connect(handOver.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                                &curl_easy_cleanup);
  ASSERT_NE(easy, nullptr);
  const std::string url = server.url() + "/handed-over";
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, &handOverSocket);
  curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETDATA, &handOver);
  curl_easy_setopt(easy.get(), CURLOPT_SOCKOPTFUNCTION, &alreadyConnected);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &keepBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
  const CURLcode result = curl_easy_perform(easy.get());
  if (handOver.fd >= 0) ::close(handOver.fd);  // never handed over

  ASSERT_EQ(result, CURLE_OK) << curl_version() << ": " << curl_easy_strerror(result) << ": "
                              << error;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "taken");
  EXPECT_EQ(handOver.socketsAsked, 1);
  EXPECT_EQ(server.connections(), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /handed-over HTTP/1.1\r\n"))
      << server.requests()[0];
}

}  // namespace
