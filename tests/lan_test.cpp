// The program on a simulated home network: the computer and each X4 in
// private network namespaces of their own, joined by veth pairs, so that the
// program's broadcasts travel for real and reach nothing else. x4-sim plays
// the X4, on port 80 of its own address. Run natively, and against the
// Windows build under Wine through scripts/test-windows.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child.hpp"
#include "home_network.hpp"
#include "run_lines.hpp"
#include "screen.hpp"
#include "settings.hpp"
#include "udp_peer.hpp"

namespace {

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::header;
using testing_support::HomeNetwork;
using testing_support::kCannotReachHint;
using testing_support::kPrompt;
using testing_support::Millis;
using namespace std::chrono_literals;

// The built-in device URL, as the build sets it.
const std::string kBuiltIn = VXS_DEFAULT_DEVICE_URL;

// How many discovery datagrams x4-sim received, from the counts it writes
// when stopped; -1 when it wrote none.
long datagramsReceived(Child& x4) {
  x4.terminate();
  const ChildResult r = x4.finish(Millis{5000});
  std::smatch m;
  if (!std::regex_search(r.err, m, std::regex("discovery datagrams received: (\\d+)"))) return -1;
  return std::stol(m[1]);
}

// Stops x4-sim and checks, by the counts it writes then, that it served
// nothing.
void expectNothingServed(Child& x4) {
  x4.terminate();
  const ChildResult served = x4.finish(Millis{5000});
  EXPECT_NE(served.err.find("x4-sim: 0 requests, 0 connections\n"), std::string::npos) << served.err;
}

class Lan : public testing_support::HomeNetworkTest {
 protected:
  void SetUp() override {
    HomeNetworkTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    dir_ = testing_support::makeTempDir();
    varnel_ = std::make_unique<Child>(ChildOptions{
        .args = {"--port", "0", "--log", log()}, .program = VXS_VARNEL_SIM, .netns = net->computer()});
    service_ = testing_support::simulatorUrl(*varnel_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // x4-sim on device `index` (on 192.168.`subnet`.0/24), serving the demo
  // books on port `port` (80, as the X4 does) and, when `answers`, answering
  // discovery as the X4 does.
  std::unique_ptr<Child> startX4(std::size_t index, int subnet, bool answers = true,
                                 const std::string& port = "80") {
    std::vector<std::string> args = {"--root",    VXS_DEMO_DIR "/x4", "--address",
                                     HomeNetwork::deviceAddress(subnet), "--port", port};
    if (answers) args.insert(args.end(), {"--discovery", "0.0.0.0:8134"});
    auto sim = std::make_unique<Child>(
        ChildOptions{.args = args, .program = VXS_X4_SIM, .netns = net->device(index)});
    const std::string ready = answers ? "answering discovery" : "listening on";
    EXPECT_NE(sim->readOutUntil(ready, Millis{10000}).find(ready), std::string::npos);
    return sim;
  }

  // The program on the computer, with the service URL and `args`.
  ChildResult run(std::vector<std::string> args, ChildOptions options = {},
                  const std::string& input = "") {
    args.insert(args.begin(), {"--varnel", service_});
    options.args = args;
    return testing_support::runProgram(net->forProgram(options), input, Millis{60000});
  }

  std::string log() const { return dir_ + "/requests"; }
  // What the service was sent.
  std::string posted() const { return testing_support::readFile(log()); }

  // What a run whose device URL `url` got no answer printed before any line
  // of the search's: the two URLs, the failure with the HTTP client's cause
  // (taken from `out`, as its wording and timings are the client's) and the
  // hint. "" when `out` does not begin so.
  std::string failureFor(const std::string& out, const std::string& url) const {
    const std::string head =
        header(service_, url) + "Cannot reach X4: Get \"" + url + "/api/status\": ";
    const std::size_t end = out.find('\n', head.size());
    if (!out.starts_with(head) || end == std::string::npos || end == head.size()) return "";
    return out.substr(0, end + 1) + kCannotReachHint;
  }

  // The run found the X4 at `address` alone and went on to sync it.
  void expectFoundAndReached(const ChildResult& r, const std::string& address) const {
    EXPECT_TRUE(r.out.starts_with(header(service_, kBuiltIn) + "Found X4 on the network: http://" +
                                  address + "\nX4 status: ok\n"))
        << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }

  std::string dir_;
  std::unique_ptr<Child> varnel_;
  std::string service_;
};

// One X4 answers: it is named, and the whole sync runs against it.
TEST_F(Lan, OneX4IsFoundAndSynced) {
  auto x4 = startX4(net->addDevice(77), 77);
  const ChildResult r = run({"--no-pause"});
  EXPECT_TRUE(r.out.starts_with(header(service_, kBuiltIn) +
                                "Found X4 on the network: http://192.168.77.2\n"
                                "X4 status: ok\n"
                                "Found 3 book(s) with stats\n"
                                "Synced 3 book(s) \u2192 "))
      << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(posted().find("epub_10734298431822641152"), std::string::npos) << posted();
  EXPECT_GT(datagramsReceived(*x4), 0);
}

// The computer's address on the X4's link was added without a broadcast
// address, as some network managers leave it: the broadcast still reaches
// the X4, and the sync runs against it.
TEST_F(Lan, AnX4IsFoundWhereTheComputersAddressHasNoBroadcastAddressSet) {
  auto x4 = startX4(net->addDevice(77, {.broadcastSet = false}), 77);
  const ChildResult r = run({"--no-pause"});
  expectFoundAndReached(r, "192.168.77.2");
}

// Two X4s on two links: both are named, in numeric order, nothing is read
// from either or sent to the service, and the run fails after the pause.
TEST_F(Lan, TwoX4sAreNamedAndNothingIsSynced) {
  auto first = startX4(net->addDevice(100), 100);
  auto second = startX4(net->addDevice(78), 78);
  const ChildResult r = run({}, {}, "\n");
  EXPECT_EQ(r.out, header(service_, kBuiltIn) +
                       "Found 2 X4s on the network: http://192.168.78.2, http://192.168.100.2\n"
                       "Pass --host with the address of the X4 to sync.\n" +
                       kPrompt);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(posted(), "");
  for (Child* x4 : {first.get(), second.get()}) expectNothingServed(*x4);
}

// Nothing answers the broadcasts (an X4 with File Transfer's web server but
// no discovery, and a stranger on port 8134 that answers with another text):
// the failure is the one without a search, byte for byte, for the built-in
// URL and for one the user named alike, and comes at most about 3 s later
// than an answer that starts no search (an HTTP status).
TEST_F(Lan, WhenNothingAnswersTheFailureIsUnchanged) {
  auto x4 = startX4(net->addDevice(77), 77, false);
  std::size_t asked = 0;  // datagrams the stranger got so far
  testing_support::UdpPeer stranger("0.0.0.0", 8134,
                                    testing_support::answering({"hello", "crosspoint", "Crosspoint (on x);81"}),
                                    net->device(net->addDevice(78)));
  // Whether the stranger got a datagram since the last call.
  auto searchedFor = [&] {
    const std::size_t before = asked;
    asked = stranger.received().size();
    return asked > before;
  };
  // Something else that answers: another service simulator, which knows no
  // /api/status.
  Child other({.args = {"--port", "0"}, .program = VXS_VARNEL_SIM, .netns = net->computer()});
  const std::string otherUrl = testing_support::simulatorUrl(other);
  const auto t0 = std::chrono::steady_clock::now();
  const ChildResult answered = run({"--no-pause", "--host", otherUrl});
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(searchedFor()) << "an HTTP status started a search";
  const ChildResult searched = run({"--no-pause"});
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_TRUE(searchedFor()) << "the stranger was not asked";
  EXPECT_EQ(answered.out, header(service_, otherUrl) + "Cannot reach X4: HTTP 404\n" + kCannotReachHint);
  EXPECT_EQ(searched.out, failureFor(searched.out, kBuiltIn));
  EXPECT_EQ(searched.exitCode, 1);
  const auto added = (t2 - t1) - (t1 - t0);
  EXPECT_LT(added, 3500ms) << "the search added "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(added).count()
                           << " ms";

  // Named: the built-in URL itself, and an address where the X4 no longer is.
  const ChildResult named = run({"--no-pause", "--host", kBuiltIn});
  EXPECT_EQ(named.out, searched.out);
  EXPECT_EQ(named.exitCode, 1);
  EXPECT_TRUE(searchedFor()) << "the stranger was not asked";
  const std::string stale = "http://192.168.77.9";
  const ChildResult staleRun = run({"--no-pause", "--host", stale});
  EXPECT_EQ(staleRun.out, failureFor(staleRun.out, stale));
  EXPECT_EQ(staleRun.exitCode, 1);
  EXPECT_TRUE(searchedFor()) << "the stranger was not asked";
  EXPECT_EQ(posted(), "");
}

// A stranger that answers port 8134 with another text is not counted beside
// the X4.
TEST_F(Lan, AStrangerOnTheDiscoveryPortIsIgnored) {
  auto x4 = startX4(net->addDevice(77), 77);
  testing_support::UdpPeer stranger("0.0.0.0", 8134,
                                    testing_support::answering({"crosspoint", "hello"}),
                                    net->device(net->addDevice(78)));
  const ChildResult r = run({"--no-pause"});
  expectFoundAndReached(r, "192.168.77.2");
  EXPECT_FALSE(stranger.received().empty()) << "the stranger was not asked";
}

// The X4 got another address, and the reader's --host names the old one,
// where nothing answers: the failure and its hint as ever, then a line that
// names the X4 found on the network and the flag to pass. Nothing is synced
// with it, nothing is sent to the service, and the run fails.
TEST_F(Lan, AStaleAddressNamesTheX4ThatAnswers) {
  auto x4 = startX4(net->addDevice(77), 77);
  const std::string stale = "http://192.168.77.9";
  const ChildResult r = run({"--no-pause", "--host", stale});
  EXPECT_EQ(r.out, failureFor(r.out, stale) +
                       "An X4 answers at http://192.168.77.2 instead. If it is yours, pass --host "
                       "http://192.168.77.2\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(posted(), "");
  expectNothingServed(*x4);

  // Nothing holds the stale address, so the system asks the link for it and
  // gives up after its retries, a second apart: the error tells that time,
  // not the moment the connection was begun.
  const std::size_t after = r.out.find(" after ");
  ASSERT_NE(after, std::string::npos) << r.out;
  EXPECT_GE(std::stol(r.out.substr(after + 7)), 1000) << r.out;
}

// Two X4s answer for a stale address: both are named, in numeric order, and
// neither is asked for anything.
TEST_F(Lan, TwoX4sAnsweringForAStaleAddressAreBothNamed) {
  auto first = startX4(net->addDevice(100), 100);
  auto second = startX4(net->addDevice(78), 78);
  const std::string stale = "http://192.168.78.9";
  const ChildResult r = run({"--host", stale}, {}, "\n");
  EXPECT_EQ(r.out, failureFor(r.out, stale) +
                       "2 X4s answer at http://192.168.78.2, http://192.168.100.2 instead. Pass "
                       "--host with the address of yours\n" +
                       kPrompt);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(posted(), "");
  for (Child* x4 : {first.get(), second.get()}) expectNothingServed(*x4);
}

// The X4 answers the search at the address named, while its File Transfer
// server does not answer there (it serves on another port): however the
// --host value writes that address, or names it by a name that leads there,
// the X4 is not offered in its place. At another port, or over https, it
// is. Nothing is synced with it either way.
TEST_F(Lan, TheX4AtTheNamedAddressIsKnownHoweverItIsWritten) {
  auto x4 = startX4(net->addDevice(77), 77, true, "81");
  const std::string hosts = dir_ + "/hosts";
  testing_support::writeFile(hosts, "127.0.0.1 localhost\n192.168.77.2 x4.home\n");
  const std::string offer =
      "An X4 answers at http://192.168.77.2 instead. If it is yours, pass --host http://192.168.77.2\n";
  struct Case {
    std::string host;   // as passed
    std::string shown;  // the device URL as the banner shows it
    bool offered;
  };
  const Case cases[] = {
      {"http://192.168.77.2", "http://192.168.77.2", false},
      {"192.168.77.2:80", "http://192.168.77.2:80", false},
      {"HTTP://192.168.77.2", "HTTP://192.168.77.2", false},
      {"http://reader@192.168.77.2", "http://reader@192.168.77.2", false},
      {"http://192.168.77.2/", "http://192.168.77.2", false},
      {"x4.home", "http://x4.home", false},
      {"http://192.168.77.2:8080", "http://192.168.77.2:8080", true},
      {"https://192.168.77.2", "https://192.168.77.2", true},
      {"http://x4.home:8080", "http://x4.home:8080", true},
  };
  for (const Case& c : cases) {
    const ChildResult r = run({"--no-pause", "--host", c.host}, {.hostsFile = hosts});
    EXPECT_EQ(r.out, failureFor(r.out, c.shown) + (c.offered ? offer : "")) << c.host;
    EXPECT_EQ(r.exitCode, 1) << c.host;
  }
  EXPECT_EQ(posted(), "");
  EXPECT_GT(datagramsReceived(*x4), 0);
}

// A URL that cannot be used is never sent, and starts no search: the
// client's error alone, at once.
TEST_F(Lan, AUrlThatCannotBeUsedStartsNoSearch) {
  auto x4 = startX4(net->addDevice(77), 77);
  for (const std::string host : {"ftp://192.168.77.2", "http://[192.168.77.2"}) {
    const ChildResult r = run({"--no-pause", "--host", host});
    const std::string head = header(service_, host) + "Cannot reach X4: ";
    EXPECT_TRUE(r.out.starts_with(head)) << r.out;
    EXPECT_TRUE(r.out.ends_with(std::string("\n") + kCannotReachHint)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
    EXPECT_EQ(r.exitCode, 1) << r.out;
  }
  EXPECT_EQ(datagramsReceived(*x4), 0);
}

// A path as the program under test sees it: under Wine, on drive Z:, which
// is the root of the file system.
std::string asProgramSees(const std::string& path) {
  if (!testing_support::underWine()) return path;
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

// The line names what to change where the stale address came from: the
// flag, the environment variable, or the config file that was read, by its
// full path, whether in the working directory or beside the program (a copy
// of it, in a folder whose name is not ASCII, as a reader's may be).
TEST_F(Lan, TheLineSaysWhereTheStaleAddressWasNamed) {
  namespace fs = std::filesystem;
  auto x4 = startX4(net->addDevice(77), 77);
  const std::string stale = "http://192.168.77.9";
  const std::string config = R"({"deviceHost":")" + stale + "\"}";
  const std::string working = dir_ + "/working";
  fs::create_directory(working);
  testing_support::writeFile(working + "/" + kConfigFileName, config);
  const std::string copyDir = dir_ + "/\uc0ac\uc6a9\uc790 \u00e9";  // "사용자 é"
  fs::create_directory(copyDir);
  const std::string copy =
      copyDir + "/" + fs::path(testing_support::programPath()).filename().string();
  fs::copy_file(testing_support::programPath(), copy);
  testing_support::writeFile(copyDir + "/" + kConfigFileName, config);

  const std::string found = "An X4 answers at http://192.168.77.2 instead. If it is yours, ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    ChildOptions options;
    std::string change;
  };
  const Case cases[] = {
      {"flag", {"--host", stale}, {.env = {{"XTEINK_DEVICE_HOST", "http://192.168.77.8"}}},
       "pass --host http://192.168.77.2"},
      {"environment", {}, {.env = {{"XTEINK_DEVICE_HOST", stale}}, .cwd = working},
       "set the environment variable XTEINK_DEVICE_HOST to http://192.168.77.2"},
      {"config file in the working directory", {}, {.cwd = working},
       "set \"deviceHost\" to \"http://192.168.77.2\" in " +
           asProgramSees(working + "/" + kConfigFileName)},
      {"config file beside the program", {}, {.cwd = working, .program = copy, .wrap = true},
       "set \"deviceHost\" to \"http://192.168.77.2\" in " +
           asProgramSees(copyDir + "/" + kConfigFileName)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--no-pause");
    const ChildResult r = run(args, c.options);
    EXPECT_EQ(r.out, failureFor(r.out, stale) + found + c.change + "\n") << c.what;
    EXPECT_EQ(r.exitCode, 1) << c.what;
  }
  EXPECT_EQ(posted(), "");
  expectNothingServed(*x4);
}

// When the built-in name resolves, nothing is searched for: neither when the
// X4 answers there, nor when something else answers with an HTTP status.
TEST_F(Lan, TheBuiltInNameThatAnswersSendsNoDatagram) {
  auto x4 = startX4(net->addDevice(77), 77);
  // Something else on port 80 of the computer: the service's simulator,
  // which knows no /api/status.
  Child other({.args = {"--port", "80"}, .program = VXS_VARNEL_SIM, .netns = net->computer()});
  ASSERT_FALSE(testing_support::simulatorUrl(other).empty());
  const std::string host = std::string(kBuiltIn).substr(kBuiltIn.find("://") + 3);
  struct Case {
    const char* what;
    std::string address;
    std::string tail;  // after the header
  };
  const Case cases[] = {
      {"the X4", "192.168.77.2", "X4 status: ok\nFound 3 book(s) with stats\nSynced 3 book(s) \u2192 "},
      {"a status", "127.0.0.1", "Cannot reach X4: HTTP 404\n" + std::string(kCannotReachHint)},
  };
  for (const Case& c : cases) {
    const std::string hosts = dir_ + "/hosts";
    testing_support::writeFile(hosts, "127.0.0.1 localhost\n" + c.address + " " + host + "\n");
    const ChildResult r = run({"--no-pause"}, {.hostsFile = hosts});
    EXPECT_TRUE(r.out.starts_with(header(service_, kBuiltIn) + c.tail)) << c.what << "\n" << r.out;
  }
  EXPECT_EQ(datagramsReceived(*x4), 0);
}

// On a console the search shows while it waits, for the built-in URL and
// for a stale address the user named, and the window ends up holding what a
// pipe gets, which has none of it.
TEST_F(Lan, AConsoleShowsTheSearch) {
  net->addDevice(77);
  for (const std::vector<std::string>& named :
       {std::vector<std::string>{}, std::vector<std::string>{"--host", "http://192.168.77.9"}}) {
    std::vector<std::string> args = {"--no-pause"};
    args.insert(args.end(), named.begin(), named.end());
    const ChildResult piped = run(args);
    EXPECT_EQ(piped.out.find("Looking for the X4"), std::string::npos) << piped.out;
    args.insert(args.begin(), {"--varnel", service_});
    Child child(net->forProgram({.args = args, .terminal = true}));
    const ChildResult onTerminal = child.finish(Millis{60000});
    EXPECT_TRUE(testing_support::inOrder(
        onTerminal.out, {"Checking X4\u2026", "Looking for the X4 on the network\u2026"}))
        << onTerminal.out;
    // The HTTP client tells how long a connection was tried, which differs
    // from run to run.
    auto anyTime = [](const std::string& out) {
      return std::regex_replace(out, std::regex("after [0-9]+ ms"), "after ... ms");
    };
    EXPECT_EQ(testing_support::screenOf(anyTime(onTerminal.out)),
              testing_support::onScreen(anyTime(piped.out)));
    EXPECT_EQ(onTerminal.exitCode, 1);
  }
}

// The X4 on its own TCP/IP stack, lwIP (x4-sim --stack lwip), on a link of
// the computer's: the whole sync runs against it, every book with its
// position, and the device is asked each thing once and drops no
// connection for want of a request.
TEST_F(Lan, AnX4OnItsOwnStackIsSynced) {
  if (const std::string why = testing_support::cannotMakeTun(); !why.empty()) {
    VXS_SKIP_OR_FAIL(why);
  }
  auto x4 = net->startLwipX4({"--delay-ms", "20"});
  const std::string device = std::string("http://") + HomeNetwork::kLwipX4;
  const ChildResult r = run({"--host", device, "--no-pause"});
  EXPECT_TRUE(r.out.starts_with(header(service_, device) +
                                "X4 status: ok\n"
                                "Found 3 book(s) with stats\n"
                                "Synced 3 book(s) \u2192 "))
      << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(posted().find(R"(\"bookKey\":\"epub_15872034981146203317\",\"totalSeconds\":5400,)"
                          R"(\"sessionCount\":12,\"spineIndex\":14,\"pageNumber\":3)"),
            std::string::npos)
      << posted();
  x4->terminate();
  const std::string report = x4->finish(Millis{10000}).err;
  EXPECT_NE(report.find("x4-sim: 11 requests, "), std::string::npos) << report;
  EXPECT_NE(report.find(", dropped after the request wait 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("x4-sim: requests asked again: 0\n"), std::string::npos) << report;
}

}  // namespace
