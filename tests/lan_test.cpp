// The program on a simulated home network: the computer and each X4 in
// private network namespaces of their own, joined by veth pairs, so that the
// program's broadcasts travel for real and reach nothing else. x4-sim plays
// the X4, on port 80 of its own address. Run natively, and against the
// Windows build under Wine through scripts/test-windows.sh.
#include <gtest/gtest.h>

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
  // books on port 80 and, when `answers`, answering discovery as the X4 does.
  std::unique_ptr<Child> startX4(std::size_t index, int subnet, bool answers = true) {
    std::vector<std::string> args = {"--root",    VXS_DEMO_DIR "/x4", "--address",
                                     HomeNetwork::deviceAddress(subnet), "--port", "80"};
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
  for (Child* x4 : {first.get(), second.get()}) {
    x4->terminate();
    const ChildResult served = x4->finish(Millis{5000});
    EXPECT_NE(served.err.find("x4-sim: 0 requests, 0 connections\n"), std::string::npos)
        << served.err;
  }
}

// Nothing answers the broadcasts (an X4 with File Transfer's web server but
// no discovery, and a stranger on port 8134 that answers with another text):
// the failure is the one a named URL gives, byte for byte, and comes at most
// about 3 s later.
TEST_F(Lan, WhenNothingAnswersTheFailureIsUnchanged) {
  auto x4 = startX4(net->addDevice(77), 77, false);
  testing_support::UdpPeer stranger("0.0.0.0", 8134,
                                    testing_support::answering({"hello", "crosspoint", "Crosspoint (on x);81"}),
                                    net->device(net->addDevice(78)));
  const auto t0 = std::chrono::steady_clock::now();
  const ChildResult named = run({"--no-pause", "--host", kBuiltIn});
  const auto t1 = std::chrono::steady_clock::now();
  const ChildResult searched = run({"--no-pause"});
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_TRUE(named.out.starts_with(header(service_, kBuiltIn) + "Cannot reach X4: Get \"" +
                                    kBuiltIn + "/api/status\": "))
      << named.out;
  EXPECT_TRUE(named.out.ends_with(kCannotReachHint)) << named.out;
  EXPECT_EQ(searched.out, named.out);
  EXPECT_EQ(searched.exitCode, 1);
  EXPECT_FALSE(stranger.received().empty()) << "the stranger was not asked";
  const auto added = (t2 - t1) - (t1 - t0);
  EXPECT_LT(added, 3500ms) << "the search added "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(added).count()
                           << " ms";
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

// A URL the user named is never replaced, and no datagram is sent for it:
// here it names the X4's address with a port where nothing listens.
TEST_F(Lan, ANamedUrlSendsNoDatagram) {
  auto x4 = startX4(net->addDevice(77), 77);
  const std::string url = "http://192.168.77.2:81";
  const std::string config = dir_ + "/config";
  std::filesystem::create_directory(config);
  testing_support::writeFile(config + "/" + kConfigFileName, R"({"deviceHost":")" + url + "\"}");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    ChildOptions options;
  };
  const Case cases[] = {
      {"flag", {"--host", url}, {}},
      {"environment", {}, {.env = {{"XTEINK_DEVICE_HOST", url}}}},
      {"config file", {}, {.cwd = config}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--no-pause");
    const ChildResult r = run(args, c.options);
    EXPECT_TRUE(r.out.starts_with(header(service_, url) + "Cannot reach X4: Get \"" + url +
                                  "/api/status\": "))
        << c.what << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(kCannotReachHint)) << c.what << "\n" << r.out;
    EXPECT_EQ(r.exitCode, 1) << c.what;
  }
  EXPECT_EQ(datagramsReceived(*x4), 0);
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

// On a console the search shows while it waits, and the window ends up
// holding what a pipe gets, which has none of it.
TEST_F(Lan, AConsoleShowsTheSearch) {
  net->addDevice(77);
  const ChildResult piped = run({"--no-pause"});
  EXPECT_EQ(piped.out.find("Looking for the X4"), std::string::npos) << piped.out;
  Child child(net->forProgram({.args = {"--varnel", service_, "--no-pause"}, .terminal = true}));
  const ChildResult onTerminal = child.finish(Millis{60000});
  EXPECT_TRUE(testing_support::inOrder(
      onTerminal.out, {"Checking X4\u2026", "Looking for the X4 on the network\u2026"}))
      << onTerminal.out;
  EXPECT_EQ(testing_support::screenOf(onTerminal.out), testing_support::onScreen(piped.out));
  EXPECT_EQ(onTerminal.exitCode, 1);
}

}  // namespace
