// The sync run in this process: every message and exit code against a fake
// X4 and scripted services on loopback, and the search for the X4 against
// UDP peers on loopback addresses.
#include "sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "fake_x4.hpp"
#include "home_network.hpp"
#include "raw_server.hpp"
#include "run_lines.hpp"
#include "test_support.hpp"
#include "udp_peer.hpp"
#include "url.hpp"
#include "wire_x4.hpp"

namespace {

using testing_support::FakeX4;
using testing_support::header;
using testing_support::httpResponse;
using testing_support::kCannotReachHint;
using testing_support::kMissingUrl;
using testing_support::kNoNew;
using testing_support::oneBook;
using testing_support::progressFile;
using testing_support::RawServer;
using testing_support::RefusingPort;
using testing_support::respondWith;
using testing_support::statsFile;
using testing_support::UdpPeer;
using namespace std::chrono_literals;

constexpr const char* kNoStats =
    "No reading_stats.bin found. Read 30s+ on the X4, leave the book, keep File Transfer on.\n";

// What the run told: its messages as a file or pipe would get them, and the
// progress a console would show.
class Recorded final : public Output {
 public:
  std::string lines;
  std::vector<std::string> shown;  // progress texts; a new step's marked "step: "

  void line(std::initializer_list<std::string_view> parts) override {
    for (const std::string_view p : parts) lines += p;
    lines += '\n';
  }
  void progress(std::string_view text, std::string_view tail) override {
    shown.push_back(std::string(text) + std::string(tail));
  }
  void step(std::string_view text) override { shown.push_back("step: " + std::string(text)); }
};

struct Told {
  std::string lines;
  std::vector<std::string> shown;
  int code;
};

// A device named with --host; the search, should one run, looks only where
// `search` says.
Settings named(std::string service, std::string device) {
  return {.serviceUrl = std::move(service), .deviceUrl = std::move(device),
          .deviceSource = DeviceSource::Flag};
}

Told sync(const Settings& settings, const std::optional<discovery::Search>& search = {}) {
  Recorded out;
  const SyncOptions options{
      .timeout = 5000ms, .search = search.value_or(discovery::Search{.targets = {}, .window = 300ms})};
  const int code = runSync(settings, out, options);
  return {out.lines, out.shown, code};
}

// ---- Messages and exit codes ----

TEST(Sync, MissingServiceUrlPrintsTheHintAndFails) {
  const Told r = sync(named("", "http://127.0.0.1:9"));
  EXPECT_EQ(r.lines, kMissingUrl);
  EXPECT_EQ(r.code, 1);
}

TEST(Sync, UnreachableDevicePrintsTheCauseAndTheHint) {
  const RefusingPort device;
  const Told r = sync(named("https://varnel.example", device.url()));
  const std::string head = header("https://varnel.example", device.url()) +
                           "Cannot reach X4: Get \"" + device.url() + "/api/status\": ";
  ASSERT_TRUE(r.lines.starts_with(head)) << r.lines;
  const std::string cause = r.lines.substr(head.size(), r.lines.find('\n', head.size()) - head.size());
  EXPECT_FALSE(cause.empty());
  EXPECT_EQ(r.lines.substr(head.size() + cause.size()), std::string("\n") + kCannotReachHint);
  EXPECT_EQ(r.code, 1);
}

TEST(Sync, PostsEveryBookWithStatsAndPrintsTheSummary) {
  FakeX4 device({
      {"/.crosspoint/epub_a/reading_stats.bin", statsFile(95, 3)},
      {"/.crosspoint/epub_a/progress.bin", progressFile(2, 7)},
      {"/.crosspoint/epub_b/reading_stats.bin", ""},  // not read long enough: no row
      {"/.crosspoint/epub_c/reading_stats.bin", statsFile(3600, 12)},
  });
  RawServer service(respondWith(httpResponse(
      200, R"({"ok":true,"day":"2024-05-01","addedMs":61000,"addedParagraphs":4,)"
           R"("booksProcessed":2,"booksWithDelta":2,"totalMsAfter":1,"paragraphCountAfter":1})")));
  const Told r = sync(named(service.url(), device.url()));
  EXPECT_EQ(r.lines, header(service.url(), device.url()) +
                         "X4 status: ok\n"
                         "Found 2 book(s) with stats\n"
                         "Synced 2 book(s) \u2192 2024-05-01  +61s  +4 paragraphs\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.shown, (std::vector<std::string>{"Checking X4\u2026", "Listing books on X4\u2026",
                                               "Reading books from X4\u2026 0 of 3",
                                               "Reading books from X4\u2026 1 of 3",
                                               "Reading books from X4\u2026 2 of 3",
                                               "Reading books from X4\u2026 3 of 3",
                                               "Sending to Varnel\u2026"}));
  ASSERT_EQ(service.requests().size(), 1u);
  const std::string request = service.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /api/xteink/reading-time HTTP/1.1\r\n")) << request;
  EXPECT_TRUE(request.ends_with(
      "\r\n\r\n"
      R"({"books":[{"bookKey":"epub_a","totalSeconds":95,"sessionCount":3,"spineIndex":2,"pageNumber":7},)"
      R"({"bookKey":"epub_c","totalSeconds":3600,"sessionCount":12,"spineIndex":null,"pageNumber":null}]})"))
      << request;
}

TEST(Sync, SendsNothingWhenTheDeviceGivesNoRows) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    int listStatus;
    std::string tail;
    int code;
  };
  const Case cases[] = {
      {"no stats",
       {{"/.crosspoint/epub_1/reading_stats.bin", ""}, {"/.crosspoint/epub_1/progress.bin", progressFile(1, 1)}},
       200, std::string("X4 status: ok\n") + kNoStats, 0},
      {"listing fails", oneBook(), 500, "X4 status: ok\nFailed to read books from X4: list HTTP 500\n", 1},
  };
  for (const Case& c : cases) {
    FakeX4 device(c.files, c.listStatus);
    RawServer service(respondWith(httpResponse(200, R"({"booksProcessed":1})")));
    const Told r = sync(named(service.url(), device.url()));
    EXPECT_EQ(r.lines, header(service.url(), device.url()) + c.tail) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(service.connections(), 0) << c.what;
  }
}

TEST(Sync, PrintsWhatTheServiceAnswered) {
  const std::string page = "<html><body>" + std::string(300, '#') + "</body></html>";
  struct Case {
    int status;
    std::string body;
    std::string tail;  // after "Found 1 book(s) with stats"
    int code;
  };
  const Case cases[] = {
      // Whole seconds, truncated toward zero.
      {200, R"({"day":"2024-05-01","addedMs":1999,"booksProcessed":1,"booksWithDelta":1})",
       "Synced 1 book(s) \u2192 2024-05-01  +1s\n", 0},
      {200, R"({"day":"2024-05-01","addedMs":-1500,"booksProcessed":1,"booksWithDelta":1})",
       "Synced 1 book(s) \u2192 2024-05-01  +-1s\n", 0},
      // Paragraphs only when above zero.
      {200, R"({"day":"d","addedMs":0,"addedParagraphs":0,"booksProcessed":1,"booksWithDelta":1})",
       "Synced 1 book(s) \u2192 d  +0s\n", 0},
      {200, R"({"day":"d","addedMs":5000,"addedParagraphs":-3,"booksProcessed":1,"booksWithDelta":1})",
       "Synced 1 book(s) \u2192 d  +5s\n", 0},
      {200, R"({"day":"d","addedMs":5000,"addedParagraphs":4,"booksProcessed":1,"booksWithDelta":1})",
       "Synced 1 book(s) \u2192 d  +5s  +4 paragraphs\n", 0},
      {201, R"({"day":"d","addedMs":0,"booksProcessed":1,"booksWithDelta":0})",
       std::string("Synced 1 book(s) \u2192 d  +0s\n") + kNoNew, 0},
      // Books processed: the service's error is not shown and the run succeeds.
      {200, R"({"error":"2 books skipped","day":"d","addedMs":7000,"booksProcessed":3,"booksWithDelta":1})",
       "Synced 3 book(s) \u2192 d  +7s\n", 0},
      {500, R"({"error":"partial failure","booksProcessed":3,"booksWithDelta":0})",
       std::string("Synced 3 book(s) \u2192   +0s\n") + kNoNew, 0},
      {200, "null", std::string("Synced 0 book(s) \u2192   +0s\n") + kNoNew, 0},
      // No books processed and an error.
      {200, R"({"ok":false,"error":"unknown sync token","booksProcessed":0})",
       "Varnel error: unknown sync token\n", 1},
      {500, R"({"ok":false,"error":"database unavailable"})", "Varnel error: database unavailable\n", 1},
      {500, R"({"ok":false,"error":""})", "Varnel error: HTTP 500\n", 1},
      {404, R"({"ok":false})", "Varnel error: HTTP 404\n", 1},
      // An answer that does not decode.
      {502, page, "POST to Varnel failed: HTTP 502: " + page.substr(0, 200) + "\u2026\n", 1},
      {200, "", "POST to Varnel failed: HTTP 200: \n", 1},
  };
  FakeX4 device(oneBook());
  for (const Case& c : cases) {
    RawServer service(respondWith(httpResponse(c.status, c.body)));
    const Told r = sync(named(service.url(), device.url()));
    EXPECT_EQ(r.lines, header(service.url(), device.url()) +
                           "X4 status: ok\nFound 1 book(s) with stats\n" + c.tail)
        << c.status << " " << c.body;
    EXPECT_EQ(r.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

TEST(Sync, ReportsAServiceThatCannotBeReached) {
  FakeX4 device(oneBook());
  const RefusingPort service;
  const Told r = sync(named(service.url(), device.url()));
  const std::string head = header(service.url(), device.url()) +
                           "X4 status: ok\nFound 1 book(s) with stats\n"
                           "POST to Varnel failed: Post \"" + service.url() + "/api/xteink/reading-time\": ";
  EXPECT_TRUE(r.lines.starts_with(head)) << r.lines;
  EXPECT_GT(r.lines.size(), head.size() + 1);
  EXPECT_EQ(r.lines.find('\n', head.size()), r.lines.size() - 1) << r.lines;
  EXPECT_EQ(r.code, 1);
}

// A password in either URL is shown as *** in the banner and in every error,
// whatever form the URL takes.
TEST(Sync, PasswordsAreNeverShown) {
  FakeX4 device(oneBook());
  const RefusingPort refusing;
  const std::string devicePort = device.url().substr(device.url().rfind(':'));
  struct Case {
    std::string service;
    std::string device;
    std::string expect;  // everything printed; @DEV@ is the fake X4's host and port
  };
  const Case cases[] = {
      // Written without a scheme: the upload cannot be made, and says why.
      {"user:s3cr3t@varnel.example", device.url(),
       header("user:***@varnel.example", device.url()) +
           "X4 status: ok\nFound 1 book(s) with stats\n"
           "POST to Varnel failed: Post \"user:***@varnel.example/api/xteink/reading-time\": "
           "unsupported protocol scheme \"user\"\n"},
      // A password holding "/": the URL does not parse.
      {"https://user:s3/cr3t@varnel.example", device.url(),
       header("https://user:***@varnel.example", device.url()) +
           "X4 status: ok\nFound 1 book(s) with stats\n"
           "POST to Varnel failed: parse \"https://user:***@varnel.example/api/xteink/reading-time\": "},
      // In the device's URL, on the device's errors too.
      {"https://varnel.example", "http://x4:p@ss?w#rd@127.0.0.1" + devicePort,
       header("https://varnel.example", "http://x4:***@127.0.0.1" + devicePort)},
  };
  for (const Case& c : cases) {
    const Told r = sync(named(c.service, c.device));
    EXPECT_TRUE(r.lines.starts_with(c.expect)) << r.lines;
    for (const char* secret : {"s3cr3t", "s3/cr3t", "cr3t", "ss?w"}) {
      EXPECT_EQ(r.lines.find(secret), std::string::npos) << secret << " in:\n" << r.lines;
    }
    EXPECT_EQ(r.code, 1) << r.lines;
  }
}

// ---- Looking for the X4 ----

const std::string kAnswer = "crosspoint (on crosspoint);81";

platform::Ipv4 loopback(std::uint32_t last) { return platform::Ipv4{(127u << 24) | last}; }

// The built-in device URL, where nothing answers.
Settings builtIn(const std::string& service, const RefusingPort& device) {
  return {.serviceUrl = service, .deviceUrl = device.url(), .deviceSource = DeviceSource::BuiltIn};
}

// Two X4s answer: both are named, in numeric order, and nothing is sent.
TEST(Sync, SeveralX4sFoundAreNamedAndNothingIsSent) {
  const RefusingPort device;
  RawServer service(respondWith(httpResponse(200, R"({"booksProcessed":1})")));
  UdpPeer first("127.0.0.10", 0, testing_support::answering({kAnswer}));
  UdpPeer second("127.0.0.9", first.port(), testing_support::answering({kAnswer}));
  const Told r = sync(builtIn(service.url(), device),
                     discovery::Search{.targets = {loopback(9), loopback(10)}, .port = first.port(),
                                       .window = 300ms});
  EXPECT_EQ(r.lines, header(service.url(), device.url()) +
                         "Found 2 X4s on the network: http://127.0.0.9, http://127.0.0.10\n"
                         "Pass --host with the address of the X4 to sync.\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.shown, (std::vector<std::string>{"Checking X4\u2026",
                                               "step: Looking for the X4 on the network\u2026"}));
  EXPECT_EQ(service.connections(), 0);
}

// The search runs only for a URL that got no answer at all, the built-in one
// or one the user named: not when something answered there with an HTTP
// status or a redirect, nor for a URL that was never sent. When nothing
// answers as the X4 does, the failure is the one without a search.
TEST(Sync, TheSearchRunsOnlyForAUrlWithoutAnAnswer) {
  enum class Device { Refuses, Answers503, RedirectsNowhere, Ftp, Unparsable };
  struct Case {
    const char* what;
    DeviceSource source;
    Device device;
    std::string peerAnswer;  // what the UDP peer answers "hello" with
    std::size_t datagrams;   // that it gets
  };
  const Case cases[] = {
      {"an HTTP status from the built-in URL", DeviceSource::BuiltIn, Device::Answers503, kAnswer, 0},
      {"an HTTP status from a URL the user named", DeviceSource::Flag, Device::Answers503, kAnswer, 0},
      {"a redirect to where nothing listens", DeviceSource::Flag, Device::RedirectsNowhere, kAnswer, 0},
      {"a URL whose scheme is not http", DeviceSource::Flag, Device::Ftp, kAnswer, 0},
      {"a URL that does not parse", DeviceSource::Environment, Device::Unparsable, kAnswer, 0},
      {"a stranger on the port", DeviceSource::BuiltIn, Device::Refuses, "hello to you too", 3},
      {"silence", DeviceSource::BuiltIn, Device::Refuses, "", 3},
      {"a stranger, for a URL the user named", DeviceSource::ConfigFile, Device::Refuses,
       "hello to you too", 3},
      {"silence, for a URL the user named", DeviceSource::Environment, Device::Refuses, "", 3},
  };
  for (const Case& c : cases) {
    const RefusingPort refusing;
    RawServer unavailable(respondWith(httpResponse(503, "busy", "text/plain")));
    RawServer redirecting(respondWith("HTTP/1.1 302 Found\r\nLocation: " + refusing.url() +
                                      "/api/status\r\nContent-Length: 0\r\n\r\n"));
    UdpPeer peer("127.0.0.1", 0,
                 c.peerAnswer.empty() ? testing_support::UdpPeer::Script([](std::string_view, int) {
                   return std::vector<std::string>{};
                 })
                                      : testing_support::answering({c.peerAnswer}));
    const std::string port = std::to_string(refusing.port());
    const std::map<Device, std::string> urls = {
        {Device::Refuses, refusing.url()},
        {Device::Answers503, unavailable.url()},
        {Device::RedirectsNowhere, redirecting.url()},
        {Device::Ftp, "ftp://127.0.0.1:" + port},
        {Device::Unparsable, "http://[127.0.0.1:" + port},
    };
    const std::string device = urls.at(c.device);
    const Settings settings{.serviceUrl = "https://varnel.example", .deviceUrl = device,
                            .deviceSource = c.source, .configPath = "/home/reader/x.json"};
    const Told r = sync(settings, discovery::Search{.targets = {loopback(1)}, .port = peer.port(),
                                                   .window = 300ms});
    const std::string head = header("https://varnel.example", device) + "Cannot reach X4: ";
    EXPECT_TRUE(r.lines.starts_with(head)) << c.what << ":\n" << r.lines;
    EXPECT_TRUE(r.lines.ends_with(kCannotReachHint)) << c.what << ":\n" << r.lines;
    EXPECT_EQ(r.lines.find("Found"), std::string::npos) << c.what;
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(peer.received().size(), c.datagrams) << c.what;
    EXPECT_EQ(r.shown.size(), c.datagrams == 0 ? 1u : 2u) << c.what;
  }
  // What the user reads for a URL that was never sent.
  const Told ftp = sync(named("https://varnel.example", "ftp://127.0.0.9"));
  EXPECT_EQ(ftp.lines, header("https://varnel.example", "ftp://127.0.0.9") +
                           "Cannot reach X4: Get \"ftp://127.0.0.9/api/status\": unsupported "
                           "protocol scheme \"ftp\"\n" +
                           kCannotReachHint);
}

// A URL the user named gets no answer, and X4s answer the search: the
// failure and its hint as ever, then one line that names them and tells
// what to change where the URL was named. Nothing is sent to the service.
TEST(Sync, X4sFoundForANamedUrlAreNamedWithWhatToChange) {
  const std::string config = "C:\\Users\\r\u00e9ader\\Downloads\\varnel-xteink-sync.json";
  struct Case {
    DeviceSource source;
    std::size_t x4s;
    std::string line;
  };
  const Case cases[] = {
      {DeviceSource::Flag, 1,
       "An X4 answers at http://127.0.0.9 instead. If it is yours, pass --host http://127.0.0.9"},
      {DeviceSource::Environment, 1,
       "An X4 answers at http://127.0.0.9 instead. If it is yours, set the environment variable "
       "XTEINK_DEVICE_HOST to http://127.0.0.9"},
      {DeviceSource::ConfigFile, 1,
       "An X4 answers at http://127.0.0.9 instead. If it is yours, set \"deviceHost\" to "
       "\"http://127.0.0.9\" in " + config},
      {DeviceSource::Flag, 2,
       "2 X4s answer at http://127.0.0.9, http://127.0.0.10 instead. Pass --host with the address "
       "of yours"},
      {DeviceSource::Environment, 2,
       "2 X4s answer at http://127.0.0.9, http://127.0.0.10 instead. Set the environment variable "
       "XTEINK_DEVICE_HOST to the address of yours"},
      {DeviceSource::ConfigFile, 2,
       "2 X4s answer at http://127.0.0.9, http://127.0.0.10 instead. Set \"deviceHost\" to the "
       "address of yours in " + config},
  };
  for (const Case& c : cases) {
    const RefusingPort device;
    RawServer service(respondWith(httpResponse(200, R"({"booksProcessed":1})")));
    UdpPeer first("127.0.0.9", 0, testing_support::answering({kAnswer}));
    std::optional<UdpPeer> second;
    if (c.x4s == 2) second.emplace("127.0.0.10", first.port(), testing_support::answering({kAnswer}));
    const Settings settings{.serviceUrl = service.url(), .deviceUrl = device.url(),
                            .deviceSource = c.source, .configPath = config};
    const Told r = sync(settings, discovery::Search{.targets = {loopback(9), loopback(10)},
                                                   .port = first.port(), .window = 300ms});
    const std::string head = header(service.url(), device.url()) + "Cannot reach X4: Get \"" +
                             device.url() + "/api/status\": ";
    ASSERT_TRUE(r.lines.starts_with(head)) << r.lines;
    const std::size_t cause = r.lines.find('\n', head.size());
    EXPECT_EQ(r.lines.substr(cause + 1), kCannotReachHint + c.line + "\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.shown, (std::vector<std::string>{"Checking X4\u2026",
                                                 "step: Looking for the X4 on the network\u2026"}));
    EXPECT_EQ(service.connections(), 0);
  }
}

// An X4 that answers the search at the very URL named is not offered in its
// place: the others are, and with none other the failure stands alone. The
// URL names port 80, where nothing listens on this address.
TEST(Sync, TheX4AtTheNamedUrlIsNotOfferedInItsPlace) {
  const std::string named = "http://127.0.0.9";
  for (const bool another : {false, true}) {
    RawServer service(respondWith(httpResponse(200, R"({"booksProcessed":1})")));
    UdpPeer first("127.0.0.9", 0, testing_support::answering({kAnswer}));
    std::optional<UdpPeer> second;
    if (another) second.emplace("127.0.0.10", first.port(), testing_support::answering({kAnswer}));
    const Settings settings{.serviceUrl = service.url(), .deviceUrl = named,
                            .deviceSource = DeviceSource::Flag, .configPath = {}};
    const Told r = sync(settings, discovery::Search{.targets = {loopback(9), loopback(10)},
                                                   .port = first.port(), .window = 300ms});
    ASSERT_TRUE(r.lines.starts_with(header(service.url(), named) + "Cannot reach X4: ")) << r.lines;
    const std::string tail =
        another ? std::string(kCannotReachHint) +
                      "An X4 answers at http://127.0.0.10 instead. If it is yours, pass --host "
                      "http://127.0.0.10\n"
                : std::string(kCannotReachHint);
    EXPECT_TRUE(r.lines.ends_with(tail)) << r.lines;
    EXPECT_EQ(first.received().size(), 3u);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(service.connections(), 0);
  }
}

// The named URL is compared with the X4's address as the HTTP client reads
// both: however the URL spells the X4's own (plain http on port 80 at that
// address), or by a name that led to that address, the X4 is not offered in
// its place; at another port or over https it is. Each X4 answers the
// search, and nothing listens on the port named.
TEST(Sync, TheX4AtTheNamedAddressIsKnownHoweverTheUrlIsWritten) {
  struct Case {
    std::string named;
    std::string x4;  // where the X4 answers the search
    bool offered;
  };
  const Case cases[] = {
      {"http://127.0.0.9", "127.0.0.9", false},
      {"http://127.0.0.9:80", "127.0.0.9", false},
      {"HTTP://127.0.0.9", "127.0.0.9", false},
      {"Http://user@127.0.0.9", "127.0.0.9", false},
      {"http://user:pw@127.0.0.9:80/", "127.0.0.9", false},
      {"http://127.0.0.9/", "127.0.0.9", false},
      {"http://0x7f000009", "127.0.0.9", false},
      {"http://localhost", "127.0.0.1", false},  // a name that led to the X4's address
      {"http://127.0.0.9:81", "127.0.0.9", true},
      {"https://127.0.0.9", "127.0.0.9", true},
      {"http://localhost:81", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    UdpPeer x4(c.x4, 0, testing_support::answering({kAnswer}));
    const Settings settings{.serviceUrl = "https://varnel.example", .deviceUrl = c.named,
                            .deviceSource = DeviceSource::Flag, .configPath = {}};
    const Told r = sync(settings, discovery::Search{.targets = {loopback(9), loopback(1)},
                                                   .port = x4.port(), .window = 300ms});
    const std::string head = header("https://varnel.example", url::redact(c.named)) + "Cannot reach X4: ";
    ASSERT_TRUE(r.lines.starts_with(head)) << r.lines;
    const std::string offer = "An X4 answers at http://" + c.x4 + " instead. If it is yours, pass --host http://" +
                              c.x4 + "\n";
    EXPECT_TRUE(r.lines.ends_with(std::string(kCannotReachHint) + (c.offered ? offer : "")))
        << c.named << ":\n" << r.lines;
    EXPECT_EQ(x4.received().size(), 3u) << c.named;
    EXPECT_EQ(r.code, 1) << c.named;
  }
}

// The X4 found for the built-in URL is checked in its turn, with the status
// line shown again while the check waits.
TEST(Sync, AnX4FoundIsCheckedWithTheStatusLineShownAgain) {
  const RefusingPort device;
  UdpPeer x4("127.0.0.9", 0, testing_support::answering({kAnswer}));
  const Told r = sync(builtIn("https://varnel.example", device),
                     discovery::Search{.targets = {loopback(9)}, .port = x4.port(), .window = 300ms});
  EXPECT_TRUE(r.lines.starts_with(header("https://varnel.example", device.url()) +
                                  "Found X4 on the network: http://127.0.0.9\n"
                                  "Cannot reach X4: Get \"http://127.0.0.9/api/status\": "))
      << r.lines;
  EXPECT_EQ(r.shown, (std::vector<std::string>{"Checking X4\u2026",
                                               "step: Looking for the X4 on the network\u2026",
                                               "Checking X4\u2026"}));
  EXPECT_EQ(r.code, 1);
}

// ---- The device's connections ----

// A whole sync: the device sees the requests it has always seen, in order,
// each once and on a connection of its own (made while the one before was
// answered), and none is left open when the run ends. A device that keeps
// its connections gets all the requests on one.
TEST(Sync, TheDeviceSeesEachRequestOnceAndNoConnectionIsLeftOpen) {
  for (const bool keepAlive : {false, true}) {
    testing_support::WireX4 device(oneBook(), {.keepAlive = keepAlive, .work = 20ms});
    RawServer service(respondWith(httpResponse(200, R"({"booksProcessed":1,"booksWithDelta":1})")));
    const Told r = sync(named(service.url(), device.url()));
    EXPECT_EQ(r.code, 0) << r.lines;
    const std::string host = device.url().substr(std::string("http://").size());
    const std::vector<std::string> want = {
        testing_support::getRequest(host, "/api/status"),
        testing_support::getRequest(host, "/api/files?path=%2F.crosspoint"),
        testing_support::getRequest(host, "/download?path=%2F.crosspoint%2Fepub_1%2Freading_stats.bin"),
        testing_support::getRequest(host, "/download?path=%2F.crosspoint%2Fepub_1%2Fprogress.bin"),
    };
    const auto seen = device.connections();
    EXPECT_EQ(testing_support::requestsOf(seen), want) << "keep-alive " << keepAlive;
    ASSERT_EQ(seen.size(), keepAlive ? 1u : want.size()) << "keep-alive " << keepAlive;
    // A kept connection is closed by the program when it is done with it.
    using End = testing_support::WireX4::End;
    for (const auto& c : seen) {
      EXPECT_EQ(c.end, keepAlive ? End::ByClient : End::AfterAnswer) << "keep-alive " << keepAlive;
    }
  }
}

// The device's client ends before the upload, and every connection to the
// device with it. A server that keeps its connections and serves one
// client at a time, here the device and the service at once, takes the
// upload only once the device's connection has ended: it would otherwise
// wait on that connection for a request that never comes, and the upload
// for it, until its time limit. It knows no upload, so the run fails with
// its 404 answer.
TEST(Sync, TheDevicesConnectionsEndBeforeTheUpload) {
  testing_support::WireX4 server(oneBook(), {.keepAlive = true, .requestWait = 60s});
  const Told r = sync(named(server.url(), server.url()));
  EXPECT_TRUE(r.lines.ends_with("Found 1 book(s) with stats\nPOST to Varnel failed: HTTP 404: "
                                "404 Not Found\r\n\r\nURI: /api/xteink/reading-time\n"))
      << r.lines;
  const auto seen = server.connections();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].requests.size(), 4u);
  EXPECT_EQ(seen[0].end, testing_support::WireX4::End::ByClient);
  ASSERT_EQ(seen[1].requests.size(), 1u);
  EXPECT_TRUE(seen[1].requests[0].starts_with("POST /api/xteink/reading-time HTTP/1.1\r\n"))
      << seen[1].requests[0];
}

// A whole sync against x4-sim on lwIP, the X4's own TCP/IP stack: the run
// goes through as on any server, and the device is asked each thing once,
// every request after the listing on a connection made ahead, none of which
// it has to drop.
class SyncOnLwip : public testing_support::LwipNetworkTest {};

TEST_F(SyncOnLwip, TheDeviceSeesEachRequestOnceOnConnectionsMadeAhead) {
  std::unique_ptr<testing_support::Child> sim = net->startLwipX4({"--delay-ms", "20"});
  const std::string device = std::string("http://") + testing_support::HomeNetwork::kLwipX4;
  net->onComputer([&] {
    RawServer service(respondWith(httpResponse(200, R"({"booksProcessed":3,"booksWithDelta":3})")));
    const Told r = sync(named(service.url(), device));
    EXPECT_EQ(r.code, 0) << r.lines;
    EXPECT_TRUE(r.lines.starts_with(header(service.url(), device) +
                                    "X4 status: ok\n"
                                    "Found 3 book(s) with stats\n"
                                    "Synced 3 book(s)"))
        << r.lines;
  });
  sim->terminate();
  const std::string report = sim->finish(10s).err;
  testing_support::expectDemoSyncOnConnectionsMadeAhead(report);
}

}  // namespace
