// The program as a process: the pause before exit, standard descriptors
// closed at start, the progress line on a terminal, and whole runs against
// the simulators and over HTTPS. The run's messages and exit codes are
// tested in this process, in sync_test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.hpp"
#include "fake_x4.hpp"
#include "http.hpp"
#include "raw_server.hpp"
#include "run_lines.hpp"
#include "screen.hpp"
#include "test_support.hpp"

// Tables and options below name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::exitsWithin;
using testing_support::FakeX4;
using testing_support::header;
using testing_support::httpResponse;
using testing_support::inOrder;
using testing_support::kCannotReachHint;
using testing_support::kMissingUrl;
using testing_support::kNoNew;
using testing_support::kPrompt;
using testing_support::oneBook;
using testing_support::onScreen;
using testing_support::outputInAFile;
using testing_support::progressFile;
using testing_support::RawServer;
using testing_support::respondWith;
using testing_support::runProgram;
using testing_support::simulatorUrl;
using testing_support::statsFile;
using testing_support::underWine;
using namespace std::chrono_literals;

// The program's sync of `device` to `service`, without the pause.
ChildResult runSync(const std::string& service, const std::string& device) {
  return runProgram({.args = {"--varnel", service, "--host", device, "--no-pause"}}, "", 20000ms);
}


// ---- The pause ----

TEST(Pause, ShowsThePromptAndWaitsForALineFeed) {
  Child child({.args = {"--varnel", "/", "--host", "127.0.0.1:9"}});
  const std::string shown = child.readOutUntil(kPrompt, 10000ms);
  EXPECT_EQ(shown, std::string(kMissingUrl) + kPrompt);
  // Still waiting, also after part of a line.
  EXPECT_FALSE(exitsWithin(child, 200ms));
  child.writeIn("not yet");
  EXPECT_FALSE(exitsWithin(child, 200ms));
  child.writeIn("\n");
  ASSERT_TRUE(exitsWithin(child, 5000ms)) << "Enter did not end the run";
  const ChildResult r = child.finish();
  EXPECT_EQ(r.out, std::string(kMissingUrl) + kPrompt);
  EXPECT_EQ(r.exitCode, 1);
}

TEST(Pause, EndOfInputEndsTheRunAtOnceWithItsExitCode) {
  FakeX4 empty(std::map<std::string, std::string>{});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  const Case cases[] = {
      {{"--varnel", "/", "--host", "127.0.0.1:9"}, std::string(kMissingUrl) + kPrompt, 1},
      {{"--varnel", "http://127.0.0.1:9", "--host", empty.url()},
       header("http://127.0.0.1:9", empty.url()) +
           "X4 status: ok\n"
           "No reading_stats.bin found. Read 30s+ on the X4, leave the book, keep File Transfer on.\n" +
           kPrompt,
       0},
  };
  for (const Case& c : cases) {
    Child child({.args = c.args});
    child.readOutUntil(kPrompt, 10000ms);
    child.closeIn();
    ASSERT_TRUE(exitsWithin(child, 5000ms)) << "end of input did not end the run";
    const ChildResult r = child.finish();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.code);
  }
}

TEST(Pause, NoPauseEndsWithoutThePrompt) {
  Child child({.args = {"--varnel", "/", "--host", "127.0.0.1:9", "--no-pause"}});
  ASSERT_TRUE(exitsWithin(child, 5000ms)) << "the run waited although told not to";
  const ChildResult r = child.finish();
  EXPECT_EQ(r.out, kMissingUrl);
  EXPECT_EQ(r.exitCode, 1);
}

TEST(Pause, OutputToAFileGetsTheSameBytesAndTheRunStillWaits) {
  const std::string dir = testing_support::makeTempDir();
  const std::string file = dir + "/out.txt";
  // The program's standard output is the file; standard input stays a pipe.
  std::string command = "exec";
  if (const char* w = std::getenv("VXS_TEST_WRAPPER"); w && *w) command += std::string(" ") + w;
  command += " \"$0\" --varnel / --host 127.0.0.1:9 > \"$1\"";
  Child child({.args = {"-c", command, testing_support::programPath(), file}, .program = "/bin/sh"});
  auto contents = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto deadline = std::chrono::steady_clock::now() + 10000ms;
  while (!contents().ends_with(kPrompt) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(contents(), std::string(kMissingUrl) + kPrompt);
  EXPECT_FALSE(exitsWithin(child, 200ms)) << "the run did not wait";
  child.writeIn("\n");
  ASSERT_TRUE(exitsWithin(child, 5000ms));
  const ChildResult r = child.finish();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(contents(), std::string(kMissingUrl) + kPrompt);
  std::filesystem::remove_all(dir);
}

// ---- Progress on a console ----

constexpr const char* kChecking = "Checking X4\u2026";
constexpr const char* kListing = "Listing books on X4\u2026";
constexpr const char* kReading = "Reading books from X4\u2026 ";
constexpr const char* kSending = "Sending to Varnel\u2026";

std::string reading(int done, int total) {
  return kReading + std::to_string(done) + " of " + std::to_string(total);
}

TEST(Progress, ShowsOnATerminalAndLeavesExactlyTheLinesAPipeGets) {
  // Every answer comes later than the progress line may next be rewritten,
  // so each step of the run shows.
  constexpr auto kSlow = 150ms;
  const std::string synced = R"({"day":"d","addedMs":5000,"booksProcessed":2,"booksWithDelta":1})";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    int listStatus;
    std::string answer;  // the service's
    bool pause;
    std::vector<std::string> shown;  // in this order
    std::string tail;                // after the header
  };
  const Case cases[] = {
      {"synced, then the pause",
       {{"/.crosspoint/epub_a/reading_stats.bin", statsFile(95, 3)},
        {"/.crosspoint/epub_a/progress.bin", progressFile(2, 7)},
        {"/.crosspoint/epub_b/reading_stats.bin", ""},
        {"/.crosspoint/epub_c/reading_stats.bin", statsFile(3600, 12)}},
       200, httpResponse(200, synced), true,
       {kChecking, kListing, reading(0, 3), reading(1, 3), reading(2, 3), reading(3, 3), kSending},
       "X4 status: ok\nFound 2 book(s) with stats\nSynced 2 book(s) \u2192 d  +5s\n" +
           std::string(kPrompt)},
      // The hint is longer than the terminal is wide.
      {"no stats", {{"/.crosspoint/epub_1/reading_stats.bin", ""}}, 200, "", false,
       {kChecking, kListing, reading(0, 1), reading(1, 1)},
       "X4 status: ok\n"
       "No reading_stats.bin found. Read 30s+ on the X4, leave the book, keep File Transfer on.\n"},
      {"listing fails", oneBook(), 500, "", false, {kChecking, kListing},
       "X4 status: ok\nFailed to read books from X4: list HTTP 500\n"},
      {"service fails", oneBook(), 200,
       httpResponse(500, R"({"ok":false,"error":"database unavailable"})"), false,
       {kChecking, kListing, reading(0, 1), reading(1, 1), kSending},
       "X4 status: ok\nFound 1 book(s) with stats\nVarnel error: database unavailable\n"},
  };
  for (const Case& c : cases) {
    FakeX4 device(c.files, c.listStatus, kSlow);
    RawServer service(respondWith(c.answer));
    std::vector<std::string> args{"--varnel", service.url(), "--host", device.url()};
    if (!c.pause) args.push_back("--no-pause");

    // To a pipe and to a file: the lines alone.
    const ChildResult piped = runProgram({.args = args}, "", 20000ms);
    EXPECT_EQ(piped.out, header(service.url(), device.url()) + c.tail) << c.what;
    EXPECT_EQ(piped.out.find('\r'), std::string::npos) << c.what;
    for (const char* progress : {kChecking, kListing, kReading, kSending}) {
      EXPECT_EQ(piped.out.find(progress), std::string::npos) << c.what << ": " << progress;
    }
    EXPECT_EQ(outputInAFile(args), piped.out) << c.what;

    // On a terminal: the progress passes by, and the screen ends up holding
    // what the pipe got.
    Child child({.args = args, .terminal = true});
    std::string shown;
    if (c.pause) {
      shown = child.readOutUntil(kPrompt + 1, 20000ms);
      EXPECT_EQ(testing_support::screenOf(shown), onScreen(piped.out)) << c.what;
      EXPECT_FALSE(exitsWithin(child, 200ms)) << c.what << ": the run did not wait";
      child.writeIn("\r");  // Enter
      EXPECT_TRUE(exitsWithin(child, 5000ms)) << c.what << ": Enter did not end the run";
    }
    const ChildResult onTerminal = child.finish(20000ms);
    if (!c.pause) {
      shown = onTerminal.out;
      EXPECT_EQ(testing_support::screenOf(shown), onScreen(piped.out)) << c.what;
    }
    EXPECT_TRUE(inOrder(shown, c.shown)) << c.what << "\n" << shown;
    EXPECT_EQ(onTerminal.err, "") << c.what;
    EXPECT_EQ(onTerminal.exitCode, piped.exitCode) << c.what;
  }
}

// On a terminal narrower than the progress line, the line is cut to fit:
// one that wrapped would leave its first row behind when it is rewritten
// and wiped.
TEST(Progress, NeverWrapsOnANarrowTerminal) {
  constexpr unsigned short kColumns = 24;
  FakeX4 device(oneBook(), 200, 150ms);
  RawServer service(respondWith(httpResponse(200, R"({"day":"d","booksProcessed":1,"booksWithDelta":1})")));
  const std::vector<std::string> args{"--varnel", service.url(), "--host", device.url(), "--no-pause"};
  const ChildResult piped = runProgram({.args = args}, "", 20000ms);
  const ChildResult narrow = runProgram({.args = args, .terminal = true, .columns = kColumns}, "", 20000ms);
  EXPECT_TRUE(inOrder(narrow.out, {kChecking, kListing, "Reading books from X"})) << narrow.out;
  EXPECT_EQ(testing_support::screenOf(narrow.out, kColumns), onScreen(piped.out, kColumns));
  EXPECT_EQ(narrow.exitCode, 0);
}

// A read of books that lasts beyond the warm-up shows the time left after the
// count on a terminal, wiped with it; to a pipe the lines stay the same, and
// with VARNEL_XTEINK_SYNC_TRACE=1 each estimate goes to standard error as a
// trace line. Both runs at once, since each takes over ten seconds.
TEST(Progress, TellsTheTimeLeftOfALongReadOfBooks) {
  constexpr int kBooks = 24;
  std::map<std::string, std::string> files;
  for (int i = 0; i < kBooks; ++i) {
    const std::string dir = "/.crosspoint/epub_" + std::to_string(100 + i);
    files[dir + "/reading_stats.bin"] = statsFile(60, 1);
    files[dir + "/progress.bin"] = progressFile(1, 2);
  }
  // Two answers a book, each 250 ms late: the warm-up of 20 books and 10 s
  // is over some books before the end.
  FakeX4 shownDevice(files, 200, 250ms);
  FakeX4 tracedDevice(files, 200, 250ms);
  const std::string synced = R"({"day":"d","booksProcessed":24,"booksWithDelta":1})";
  RawServer shownService(respondWith(httpResponse(200, synced)));
  RawServer tracedService(respondWith(httpResponse(200, synced)));
  const auto argsFor = [](const FakeX4& device, const RawServer& service) {
    return std::vector<std::string>{"--varnel", service.url(), "--host", device.url(), "--no-pause"};
  };
  Child onTerminal({.args = argsFor(shownDevice, shownService),
                    .env = {{"VARNEL_XTEINK_SYNC_TRACE", std::nullopt}},
                    .terminal = true});
  Child traced({.args = argsFor(tracedDevice, tracedService),
                .env = {{"VARNEL_XTEINK_SYNC_TRACE", "1"}}});
  const ChildResult shown = onTerminal.finish(60000ms);
  const ChildResult piped = traced.finish(60000ms);

  const std::string lines = "X4 status: ok\nFound 24 book(s) with stats\nSynced 24 book(s) \u2192 d  +0s\n";
  EXPECT_EQ(piped.out, header(tracedService.url(), tracedDevice.url()) + lines);
  EXPECT_EQ(piped.exitCode, 0);
  const std::regex traceLine(R"(trace: time-left done=(\d+) total=24 left-ms=(\d+))");
  std::istringstream err(piped.err);
  int last = 0;
  for (std::string line; std::getline(err, line);) {
    std::smatch m;
    // Only the estimates' lines are of interest here.
    if (!line.starts_with("trace: time-left ")) continue;
    ASSERT_TRUE(std::regex_match(line, m, traceLine)) << line;
    const int done = std::stoi(m[1]);
    EXPECT_GT(done, last) << line;
    EXPECT_GE(done, 20) << line;
    EXPECT_LT(done, kBooks) << line;
    last = done;
  }
  EXPECT_GT(last, 0) << "no estimate was traced:\n" << piped.err;

  const std::regex withTimeLeft(
      "Reading books from X4\u2026 2[0-3] of 24, about [0-9]+ (s|min) left");
  EXPECT_TRUE(std::regex_search(shown.out, withTimeLeft)) << shown.out;
  EXPECT_EQ(testing_support::screenOf(shown.out),
            onScreen(header(shownService.url(), shownDevice.url()) + lines));
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.exitCode, 0);
}

// Started with standard output or error closed, the program opens the null
// device in its place at once, so that no connection it opens later takes the
// number and receives what the run prints.
// With VARNEL_XTEINK_SYNC_TRACE=1 the run tells on standard error why each
// connection it made ahead ended and how each connection was made, and
// standard output is what it is without; otherwise standard error stays
// empty.
TEST(Run, TheTraceGoesToStandardErrorOnlyWhenAskedFor) {
  Child x4({.args = {"--root", VXS_DEMO_DIR "/x4", "--port", "0", "--delay-ms", "20"},
            .program = VXS_X4_SIM});
  Child varnel({.args = {"--port", "0"}, .program = VXS_VARNEL_SIM});
  const std::string device = simulatorUrl(x4);
  const std::string service = simulatorUrl(varnel);
  ASSERT_FALSE(device.empty() || service.empty());
  const std::vector<std::string> args = {"--varnel", service, "--host", device, "--no-pause"};
  const ChildResult plain = runProgram({.args = args, .env = {{"VARNEL_XTEINK_SYNC_TRACE", std::nullopt}}},
                                       "", 20000ms);
  const ChildResult traced =
      runProgram({.args = args, .env = {{"VARNEL_XTEINK_SYNC_TRACE", "1"}}}, "", 20000ms);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.exitCode, 0) << plain.out;
  EXPECT_EQ(traced.exitCode, 0) << traced.out;
  // The second sync adds nothing; the lines before are the same.
  EXPECT_EQ(traced.out.substr(0, traced.out.find("Synced")), plain.out.substr(0, plain.out.find("Synced")));
  const std::regex line("trace: (spare-ended reason=[a-z-]+ age-ms=[0-9]+|"
                        "connected wait-ms=[0-9]+ replaced=[0-9]+|"
                        "handshake-replaced after-ms=[0-9]+|"
                        "kept-handshake-ended (made|failed|not-made) after-ms=[0-9]+)\r?");
  std::istringstream lines(traced.err);
  std::map<std::string, int> kinds;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    kinds[l.substr(0, l.find_first_of(" ", 7))]++;
  }
  // The status check's connection and the listing's at least are made;
  // later requests take the connection made ahead; the last one made ends
  // with the series.
  EXPECT_GE(kinds["trace: connected"], 2) << traced.err;
  EXPECT_GE(kinds["trace: spare-ended"], 2) << traced.err;
  EXPECT_NE(traced.err.find("spare-ended reason=taken"), std::string::npos) << traced.err;
  EXPECT_NE(traced.err.find("spare-ended reason=series-ended"), std::string::npos) << traced.err;
}

TEST(Run, AClosedStandardDescriptorIsTakenByTheNullDevice) {
  if (const char* w = std::getenv("VXS_TEST_WRAPPER"); w && *w) {
    GTEST_SKIP() << "descriptor numbers are a matter of POSIX systems";
  }
  for (const int fd : {1, 2}) {
    FakeX4 device(oneBook());
    RawServer service(respondWith(httpResponse(200, R"({"booksProcessed":1})")));
    const std::string command = "exec \"$0\" --varnel \"$1\" --host \"$2\" " + std::to_string(fd) + ">&-";
    Child child({.args = {"-c", command, testing_support::programPath(), service.url(), device.url()},
                 .program = "/bin/sh"});
    // Once the service has the books, both of the run's clients exist, and
    // the run goes on to wait at the pause.
    const auto deadline = std::chrono::steady_clock::now() + 20000ms;
    while (service.requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(service.requests().size(), 1u) << fd;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(child.pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << fd << ": " << ec.message();
    child.writeIn("\n");
    const ChildResult r = child.finish();
    EXPECT_EQ(r.exitCode, 0) << fd;
    if (fd == 2) {
      EXPECT_EQ(r.out, header(service.url(), device.url()) +
                           "X4 status: ok\n"
                           "Found 1 book(s) with stats\n"
                           "Synced 1 book(s) \u2192   +0s\n" + kNoNew + kPrompt);
    }
  }
}

// ---- A whole sync against the simulators ----

// `text` as a regular expression that matches exactly it.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// What x4-sim counted, from the lines it writes when stopped; -1 where a
// line is missing.
struct SimCounts {
  long requests = -1, connections = -1, requestsOnWaiting = -1, closedUnused = -1,
       droppedIdle = -1;
};

SimCounts simCounts(const std::string& err) {
  SimCounts n;
  std::smatch m;
  if (std::regex_search(err, m, std::regex(R"(x4-sim: (\d+) requests, (\d+) connections)"))) {
    n.requests = std::stol(m[1]);
    n.connections = std::stol(m[2]);
  }
  if (std::regex_search(err, m, std::regex(R"(already waiting when taken: (\d+))"))) {
    n.requestsOnWaiting = std::stol(m[1]);
  }
  if (std::regex_search(err, m, std::regex(R"(closed by the client (\d+), dropped after the request wait (\d+))"))) {
    n.closedUnused = std::stol(m[1]);
    n.droppedIdle = std::stol(m[2]);
  }
  return n;
}

// Against x4-sim as each kind of device server, twice: the second run finds
// nothing new. The first kind is the X4 itself, which serves one client at a
// time and closes first; the second an older core that also left Nagle's
// algorithm on and waited up to 2 s for each client to close: a run that
// left a response open while it started the next request would make that
// request wait, which x4-sim counts, and if it did so for every request it
// would far outlast the limit here, well short of the program's own.
TEST(Run, SyncsTheSimulatedDeviceToTheSimulatedServiceTwice) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool keepAlive;
  };
  // The device models take 50 ms over each answer, so that a connection made
  // as a request goes out is surely waiting by the time the device looks for
  // the next.
  const Case cases[] = {
      {"the X4", {"--delay-ms", "50"}, false},
      {"an older core: Nagle's algorithm on, waits for the client to close",
       {"--nagle", "--wait-for-close", "--delay-ms", "50"}, false},
      {"keep-alive, Nagle's algorithm on", {"--keep-alive", "--nagle"}, true},
      {"keep-alive, TCP_NODELAY", {"--keep-alive"}, true},
  };
  constexpr auto kLimit = 8000ms;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--root", VXS_DEMO_DIR "/x4", "--port", "0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Child x4({.args = args, .program = VXS_X4_SIM});
    Child varnel({.args = {"--port", "0"}, .program = VXS_VARNEL_SIM});
    const std::string device = simulatorUrl(x4);
    const std::string service = simulatorUrl(varnel);
    ASSERT_FALSE(device.empty() || service.empty()) << c.what;

    const std::vector<std::string> run = {"--varnel", service, "--host", device, "--no-pause"};
    const ChildResult first = runProgram({.args = run}, "", kLimit);
    const ChildResult second = runProgram({.args = run}, "", kLimit);
    const std::regex firstRun(literal(header(service, device)) +
                              "X4 status: ok\n"
                              "Found ([1-9][0-9]*) book\\(s\\) with stats\n"
                              "Synced \\1 book\\(s\\) \u2192 [0-9]{4}-[0-9]{2}-[0-9]{2}  \\+[1-9][0-9]*s"
                              "(  \\+[1-9][0-9]* paragraphs)?\n");
    EXPECT_TRUE(std::regex_match(first.out, firstRun)) << c.what << ":\n" << first.out;
    EXPECT_EQ(first.exitCode, 0) << c.what;
    const std::regex secondRun(literal(header(service, device)) +
                               "X4 status: ok\n"
                               "Found ([1-9][0-9]*) book\\(s\\) with stats\n"
                               "Synced \\1 book\\(s\\) \u2192 [0-9]{4}-[0-9]{2}-[0-9]{2}  \\+0s\n" +
                               literal(kNoNew));
    EXPECT_TRUE(std::regex_match(second.out, secondRun)) << c.what << ":\n" << second.out;
    EXPECT_EQ(second.exitCode, 0) << c.what;
    // A last request is served only once x4-sim is done with every earlier
    // connection, and so has counted them.
    http::Client last;
    http::BodyPrefix nothing(0);
    EXPECT_TRUE(last.send({.url = device + "/api/status"}, nothing).has_value()) << c.what;
    x4.terminate();
    const ChildResult served = x4.finish(5000ms);
    EXPECT_NE(served.err.find("x4-sim: connections kept waiting by an open one: 0\n"),
              std::string::npos)
        << c.what << ":\n" << served.err;
    // What the device saw of the connections. No run left one open for it to
    // drop. A device that closes each connection saw each carry one request
    // or none (one made ahead that the run then did not need, and closed),
    // and every download came on a connection made while the request before
    // it was answered, already waiting when the device looked for it: only
    // each run's status check and listing, and the last status check, came
    // later. A device that keeps connections got no connection made ahead:
    // each carried requests. (Natively each run keeps one connection; under
    // Wine, which does not acknowledge at once, the status check's unread
    // body may come too late against Nagle's algorithm, and its connection
    // is then cut.)
    const SimCounts n = simCounts(served.err);
    ASSERT_GE(n.requests, 5) << c.what << ":\n" << served.err;
    EXPECT_EQ(n.droppedIdle, 0) << c.what << ":\n" << served.err;
    if (c.keepAlive) {
      EXPECT_EQ(n.closedUnused, 0) << c.what << ":\n" << served.err;
      EXPECT_LE(n.connections, 5) << c.what << ":\n" << served.err;
    } else {
      EXPECT_EQ(n.connections, n.requests + n.closedUnused) << c.what << ":\n" << served.err;
      EXPECT_GE(n.requestsOnWaiting, n.requests - 5) << c.what << ":\n" << served.err;
    }
  }
}

// ---- HTTPS ----

// A sync of `device` to varnel-sim --https, which serves under a certificate
// it made for itself at start, which no system trusts, and logs the requests
// it takes to `log`. `service` is set to its base URL.
ChildResult syncToHttpsService(const FakeX4& device, const std::string& log,
                               std::string& service) {
  Child varnel({.args = {"--port", "0", "--https", "--log", log}, .program = VXS_VARNEL_SIM});
  service = simulatorUrl(varnel);
  EXPECT_TRUE(service.starts_with("https://")) << service;
  return runSync(service, device.url());
}

TEST(Https, RefusesAServiceWhoseCertificateIsNotTrusted) {
  if (underWine()) {
    GTEST_SKIP() << "Wine's Schannel accepts a certificate no one trusts; "
                    "the refusal can only be seen natively";
  }
  const std::string dir = testing_support::makeTempDir();
  FakeX4 device(oneBook());
  std::string service;
  const ChildResult r = syncToHttpsService(device, dir + "/requests", service);
  const std::string head = header(service, device.url()) +
                           "X4 status: ok\nFound 1 book(s) with stats\n"
                           "POST to Varnel failed: Post \"" + service + "/api/xteink/reading-time\": ";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_GT(r.out.size(), head.size() + 1) << "no cause given";
  EXPECT_EQ(r.out.find('\n', head.size()), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.exitCode, 1);
  // Refused during the handshake: the upload never reached the service.
  EXPECT_EQ(testing_support::readFile(dir + "/requests"), "");
  std::filesystem::remove_all(dir);
}

// Under Wine the program speaks TLS through Wine's Schannel, which does not
// refuse a certificate that no one trusts (Windows does). So this shows only
// that a whole sync goes through Schannel's TLS exchange, not that the
// certificate is checked; the native run above covers the refusal.
TEST(Https, SyncsThroughSchannelUnderWine) {
  if (!underWine()) GTEST_SKIP() << "the Windows build's TLS, seen only under Wine";
  const std::string dir = testing_support::makeTempDir();
  FakeX4 device(oneBook());
  std::string service;
  const ChildResult r = syncToHttpsService(device, dir + "/requests", service);
  // 95 s and a move from the start to section 2, page 7: 10 * 2 + 3 * 7 paragraphs.
  const std::regex synced(literal(header(service, device.url())) +
                          "X4 status: ok\n"
                          "Found 1 book\\(s\\) with stats\n"
                          "Synced 1 book\\(s\\) \u2192 [0-9]{4}-[0-9]{2}-[0-9]{2}  \\+95s  \\+41 paragraphs\n");
  EXPECT_TRUE(std::regex_match(r.out, synced)) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  const std::string log = testing_support::readFile(dir + "/requests");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  const auto request = nlohmann::json::parse(log, nullptr, false);
  ASSERT_TRUE(request.is_object()) << log;
  EXPECT_EQ(request["body"],
            R"({"books":[{"bookKey":"epub_1","totalSeconds":95,"sessionCount":3,"spineIndex":2,"pageNumber":7}]})");
  std::filesystem::remove_all(dir);
}

}  // namespace
