// Finding devices by their answer to "hello": on loopback with peers that
// answer as the test says, and for real, with broadcasts, on a home network
// of private namespaces.
#include "discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "home_network.hpp"
#include "udp_peer.hpp"

namespace {

using testing_support::answering;
using testing_support::UdpPeer;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto kShortWindow = 300ms;
const std::string kAnswer = "crosspoint (on crosspoint);81";

platform::Ipv4 ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return platform::Ipv4{(a << 24) | (b << 16) | (c << 8) | d};
}

std::string show(const Result<std::vector<platform::Ipv4>>& found) {
  if (!found) return "error: " + found.error().text;
  std::string out;
  for (const platform::Ipv4 a : *found) out += (out.empty() ? "" : " ") + platform::toText(a);
  return out;
}

discovery::Search onLoopback(std::vector<platform::Ipv4> targets, std::uint16_t port) {
  return {.targets = std::move(targets), .port = port, .window = kShortWindow};
}

TEST(Addresses, AreWrittenInDottedForm) {
  EXPECT_EQ(platform::toText(ip(192, 168, 1, 7)), "192.168.1.7");
  EXPECT_EQ(platform::toText(ip(0, 0, 0, 0)), "0.0.0.0");
  EXPECT_EQ(platform::toText(ip(255, 255, 255, 255)), "255.255.255.255");
}

// A link counts when it is up and can broadcast, and is neither loopback nor
// a link to a single other host; each flag alone decides.
TEST(Addresses, OnlyALinkThatIsUpAndBroadcastsAndIsNoLoopbackNorPointToPointCounts) {
  struct Case {
    platform::LinkFlags flags;
    bool counts;
  };
  const Case cases[] = {
      {{.up = true, .broadcast = true, .loopback = false, .pointToPoint = false}, true},
      {{.up = false, .broadcast = true, .loopback = false, .pointToPoint = false}, false},
      {{.up = true, .broadcast = false, .loopback = false, .pointToPoint = false}, false},
      {{.up = true, .broadcast = true, .loopback = true, .pointToPoint = false}, false},
      {{.up = true, .broadcast = true, .loopback = false, .pointToPoint = true}, false},
      {{.up = true, .broadcast = false, .loopback = false, .pointToPoint = true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::mayReachX4(c.flags), c.counts)
        << "up " << c.flags.up << ", broadcast " << c.flags.broadcast << ", loopback "
        << c.flags.loopback << ", point-to-point " << c.flags.pointToPoint;
  }
}

// Every host bit set, whatever the address's own host bits; a /31 or /32
// leaves none.
TEST(Addresses, TheBroadcastAddressSetsEveryHostBit) {
  struct Case {
    platform::Ipv4 address;
    unsigned prefix;
    std::string broadcast;  // "" for none
  };
  const Case cases[] = {
      {ip(192, 168, 1, 7), 24, "192.168.1.255"},
      {ip(192, 168, 1, 255), 24, "192.168.1.255"},
      {ip(172, 20, 3, 4), 12, "172.31.255.255"},
      {ip(10, 1, 2, 3), 8, "10.255.255.255"},
      {ip(10, 0, 0, 5), 30, "10.0.0.7"},
      {ip(10, 0, 0, 4), 31, ""},
      {ip(10, 0, 0, 4), 32, ""},
      {ip(10, 0, 0, 4), 33, ""},
      {ip(10, 0, 0, 4), 0, "255.255.255.255"},
  };
  for (const Case& c : cases) {
    const std::optional<platform::Ipv4> b = platform::subnetBroadcast(c.address, c.prefix);
    EXPECT_EQ(b ? platform::toText(*b) : "", c.broadcast)
        << platform::toText(c.address) << "/" << c.prefix;
  }
}

// Three devices, one of which answers every "hello" many times over: each
// is named once, and in numeric order (127.0.0.9 before 127.0.0.10, which a
// text order would turn round).
TEST(FindDevices, NamesEachDeviceOnceInNumericOrder) {
  UdpPeer first("127.0.0.10", 0, answering({kAnswer}));
  const std::uint16_t port = first.port();
  UdpPeer second("127.0.0.9", port, answering({kAnswer}));
  UdpPeer chatty("127.0.0.2", port, answering(std::vector<std::string>(50, kAnswer)));
  const auto found =
      discovery::findDevices(onLoopback({ip(127, 0, 0, 10), ip(127, 0, 0, 9), ip(127, 0, 0, 2)}, port));
  EXPECT_EQ(show(found), "127.0.0.2 127.0.0.9 127.0.0.10");
  // "hello", exactly, a few times to each.
  EXPECT_EQ(first.received(), std::vector<std::string>(discovery::kSends, "hello"));
}

// A dozing device may miss "hello" more than once: it is still found when it
// answers only the last one.
TEST(FindDevices, HearsADeviceThatAnswersOnlyTheLastHello) {
  UdpPeer late("127.0.0.1", 0, [](std::string_view, int index) {
    return index == discovery::kSends - 1 ? std::vector<std::string>{kAnswer}
                                          : std::vector<std::string>{};
  });
  EXPECT_EQ(show(discovery::findDevices(onLoopback({ip(127, 0, 0, 1)}, late.port()))),
            "127.0.0.1");
}

// Only the device's whole answer counts, and only from the port "hello" went
// to. Each case answers from a loopback address of its own, all within one
// search.
TEST(FindDevices, CountsOnlyTheDevicesWholeAnswerFromThePortAsked) {
  using testing_support::AnswerFrom;
  // The device's answer at the most bytes of a datagram that are read.
  const std::string kLongest =
      "crosspoint (on " + std::string(discovery::kMaxAnswer - 19, 'x') + ");81";
  ASSERT_EQ(kLongest.size(), discovery::kMaxAnswer);
  struct Case {
    std::string answer;
    bool counts;
    AnswerFrom from = AnswerFrom::kItsPort;
  };
  const Case cases[] = {
      // The device's answer, with host names a user may give it.
      {kAnswer, true},
      {"crosspoint (on my-reader);8134", true},
      {"crosspoint (on x);1", true},
      {"crosspoint (on x);65535", true},
      {"crosspoint (on Kim's X4 (bedroom));81", true},
      {"crosspoint (on a;b);81", true},
      {"crosspoint (on a);8);81", true},
      {"crosspoint (on Lesegerät);81", true},
      {"crosspoint (on 読書);81", true},
      // The whole answer, from another port.
      {kAnswer, false, AnswerFrom::kAnotherPort},
      // Less than the whole answer, or more.
      {"crosspoint (on ", false},
      {"crosspoint (on crosspoint)", false},
      {"crosspoint (on crosspoint);", false},
      {"crosspoint (on crosspoint;81", false},
      {"crosspoint (on crosspoint)81", false},
      {"crosspoint (on );81", false},
      {"crosspoint (on crosspoint);81\n", false},
      {"crosspoint (on crosspoint);81\r\n", false},
      {"crosspoint (on crosspoint);81 ", false},
      {"crosspoint (on crosspoint);81;", false},
      {"crosspoint (on crosspoint);81\0"s, false},
      // Characters just outside the control ranges count.
      {"crosspoint (on cross point);81", true},
      {"crosspoint (on cross~point);81", true},
      {"crosspoint (on cross\u00A0point);81", true},
      // A host name with a control character, or that is not UTF-8: the
      // ranges' edges included.
      {"crosspoint (on cross\x1Fpoint);81", false},
      {"crosspoint (on cross\x01point);81", false},
      {"crosspoint (on cross\u0080point);81", false},
      {"crosspoint (on cross\u009Fpoint);81", false},
      {"crosspoint (on cross\npoint);81", false},
      {"crosspoint (on cross\tpoint);81", false},
      {"crosspoint (on cross\0point);81"s, false},
      {"crosspoint (on cross\x7Fpoint);81", false},
      {"crosspoint (on cross\u0085point);81", false},
      {"crosspoint (on cross\xFFpoint);81", false},
      {"crosspoint (on cross\xC3point);81", false},
      // Not a port number.
      {"crosspoint (on crosspoint);0", false},
      {"crosspoint (on crosspoint);65536", false},
      {"crosspoint (on crosspoint);081", false},
      {"crosspoint (on crosspoint);+81", false},
      {"crosspoint (on crosspoint);-81", false},
      {"crosspoint (on crosspoint); 81", false},
      {"crosspoint (on crosspoint);8l", false},
      {"crosspoint (on crosspoint);0x51", false},
      {"crosspoint (on crosspoint);4294967377", false},  // 2^32 + 81
      // Another beginning.
      {"crosspoint", false},
      {"crosspoint (on", false},
      {"Crosspoint (on crosspoint);81", false},
      {" crosspoint (on crosspoint);81", false},
      {"hello", false},
      {"", false},
      {"\0crosspoint (on x);81"s, false},
      // As long as a datagram read may be; one byte longer is none of the
      // device's, however right its start or its whole looks.
      {kLongest, true},
      {kLongest + "1", false},
      {kLongest + "x", false},
      {"crosspoint (on " + std::string(discovery::kMaxAnswer, 'x') + ");81", false},
  };
  std::vector<std::unique_ptr<UdpPeer>> peers;
  std::vector<platform::Ipv4> targets;
  std::uint16_t port = 0;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    peers.push_back(std::make_unique<UdpPeer>("127.0.2." + std::to_string(i + 1), port,
                                              answering({cases[i].answer}), "", cases[i].from));
    port = peers.front()->port();
    targets.push_back(ip(127, 0, 2, i + 1));
  }
  const auto found = discovery::findDevices(onLoopback(targets, port));
  ASSERT_TRUE(found) << found.error().text;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const bool counted = std::find(found->begin(), found->end(), targets[i]) != found->end();
    EXPECT_EQ(counted, cases[i].counts)
        << testing::PrintToString(cases[i].answer)
        << (cases[i].from == AnswerFrom::kAnotherPort ? " from another port" : "");
    EXPECT_FALSE(peers[i]->received().empty()) << "not asked: " << testing::PrintToString(cases[i].answer);
  }
}

// Answers from more addresses than can be told apart hold no more than the
// bound.
TEST(FindDevices, TellsAtMostTheBoundOfDevicesApart) {
  std::vector<std::unique_ptr<UdpPeer>> peers;
  std::vector<platform::Ipv4> targets;
  std::uint16_t port = 0;
  for (std::uint32_t i = 1; i <= discovery::kMaxDevices + 8; ++i) {
    peers.push_back(std::make_unique<UdpPeer>("127.0.1." + std::to_string(i), port,
                                              answering({kAnswer})));
    port = peers.front()->port();
    targets.push_back(ip(127, 0, 1, i));
  }
  const auto found = discovery::findDevices(onLoopback(targets, port));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->size(), discovery::kMaxDevices);
}

// The sockets of this process, by the numbers the system gives them.
std::vector<std::string> openSockets() {
  std::vector<std::string> sockets;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:")) sockets.push_back(target);
  }
  std::sort(sockets.begin(), sockets.end());
  return sockets;
}

// The search's socket is closed when the search ends, whether something
// answered or not.
TEST(FindDevices, LeavesNoSocketOpen) {
  UdpPeer x4("127.0.0.1", 0, answering({kAnswer}));
  const std::vector<std::string> before = openSockets();
  EXPECT_EQ(show(discovery::findDevices(onLoopback({ip(127, 0, 0, 1)}, x4.port()))), "127.0.0.1");
  EXPECT_EQ(openSockets(), before);
  EXPECT_EQ(show(discovery::findDevices(onLoopback({ip(127, 0, 0, 2)}, x4.port()))), "");
  EXPECT_EQ(openSockets(), before);
}

TEST(FindDevices, NoTargetsFindNothing) {
  EXPECT_EQ(show(discovery::findDevices(onLoopback({}, 9))), "");
}

// ---- On a home network ----

using HomeNetwork = testing_support::HomeNetworkTest;

// The computer sends to the broadcast address of each address of the
// interfaces that are up and not loopback, worked out from the address and
// its netmask whether or not the address was given a broadcast address
// (without one, the system lists the address itself there), and to the
// limited broadcast address, each once, however many addresses share a
// network. A /31 or /32 leaves no broadcast address.
TEST_F(HomeNetwork, TheTargetsAreTheBroadcastAddressesOfTheInterfacesThatAreUp) {
  net->addDevice(77);
  net->addDevice(100);
  net->addDevice(79, {.up = false});
  net->addDevice(80, {.broadcastSet = false});
  // Two more links of the computer's own, each end with addresses added
  // without a broadcast address.
  net->ipOnComputer({"link", "add", "own1", "type", "veth", "peer", "name", "own2"});
  for (const char* address : {"10.9.0.5/24", "172.20.3.4/12", "10.31.0.0/31", "10.9.0.6/24"}) {
    net->ipOnComputer({"addr", "add", address, "dev", "own1"});
  }
  // The same network again, on another link.
  for (const char* address : {"10.32.0.1/32", "10.9.0.7/24"}) {
    net->ipOnComputer({"addr", "add", address, "dev", "own2"});
  }
  for (const char* link : {"own1", "own2"}) net->ipOnComputer({"link", "set", link, "up"});
  std::vector<std::string> targets;
  net->onComputer([&] {
    for (const platform::Ipv4 a : discovery::broadcastTargets()) targets.push_back(platform::toText(a));
  });
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"10.9.0.255", "172.31.255.255", "192.168.100.255",
                                               "192.168.77.255", "192.168.80.255",
                                               "255.255.255.255"}));
}

// Real broadcasts reach x4-sim on each of two links, and nothing else that
// listens: a stranger on port 8134 that answers with another text, and a
// peer on another port.
TEST_F(HomeNetwork, BroadcastsFindTheDevicesOnEveryLink) {
  const std::size_t a = net->addDevice(77);
  const std::size_t b = net->addDevice(100);
  const std::size_t c = net->addDevice(78);
  testing_support::Child x4a({.args = {"--discovery", "0.0.0.0:8134"}, .program = VXS_X4_SIM,
                              .netns = net->device(a)});
  testing_support::Child x4b({.args = {"--discovery", "0.0.0.0:8134"}, .program = VXS_X4_SIM,
                              .netns = net->device(b)});
  UdpPeer stranger("0.0.0.0", discovery::kPort, answering({"hello to you too"}), net->device(c));
  UdpPeer elsewhere("0.0.0.0", discovery::kPort + 1, answering({kAnswer}), net->device(c));
  for (testing_support::Child* sim : {&x4a, &x4b}) {
    ASSERT_NE(sim->readOutUntil("answering discovery", testing_support::Millis{10000})
                  .find("answering discovery on udp://0.0.0.0:8134"),
              std::string::npos);
  }
  Result<std::vector<platform::Ipv4>> found = fail("not run");
  net->onComputer([&] {
    found = discovery::findDevices({.targets = discovery::broadcastTargets(), .window = kShortWindow});
  });
  EXPECT_EQ(show(found), "192.168.77.2 192.168.100.2");
  EXPECT_FALSE(stranger.received().empty());
  EXPECT_TRUE(elsewhere.received().empty());
}

}  // namespace
