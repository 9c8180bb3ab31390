// A home network made of private network namespaces, for the tests that send
// broadcasts: the computer, and one namespace per device, each joined to the
// computer by a veth pair on a private /24 of its own (the computer .1, the
// device .2). Broadcasts travel for real there, and nothing sent there can
// leave. Everything in it ends with the object.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.hpp"

namespace testing_support {

// How the computer's end of a device's link is set up.
struct ComputerEnd {
  bool up = true;  // false: left down
  // false: its address is added without a broadcast address, as some
  // network managers leave it ("ip addr add 192.168.77.1/24 dev vh77").
  bool broadcastSet = true;
};

class HomeNetwork {
 public:
  // The computer's namespace, with its loopback interface up; or why
  // namespaces cannot be made here.
  static std::expected<std::unique_ptr<HomeNetwork>, std::string> make();
  ~HomeNetwork();
  HomeNetwork(const HomeNetwork&) = delete;
  HomeNetwork& operator=(const HomeNetwork&) = delete;

  // A new device on 192.168.`subnet`.0/24; returns its index. `end` says
  // how the computer's end of the pair is set up.
  std::size_t addDevice(int subnet, ComputerEnd end = {});
  // Runs iproute2's ip with `args` in the computer's namespace, for links
  // and addresses of a test's own; throws when it fails.
  void ipOnComputer(const std::vector<std::string>& args) { ip(computer(), args); }
  // "192.168.`subnet`.2", the device's address.
  static std::string deviceAddress(int subnet);

  // x4-sim serving the demo books through lwIP, the X4's own TCP/IP stack
  // (x4-sim --stack lwip), on port 80 of kLwipX4, with `args` added: lwIP
  // sits at the far end of a TUN device in the computer's namespace whose
  // system end is kLwipLink, so that the computer's system is its peer, as
  // it is the device's. Ready when it returns; throws when it does not start.
  std::unique_ptr<Child> startLwipX4(const std::vector<std::string>& args = {});
  static constexpr const char* kLwipX4 = "10.44.0.2";
  static constexpr const char* kLwipLink = "10.44.0.1";

  // The namespaces, as ChildOptions::netns and UdpPeer take them.
  const std::string& computer() const { return spaces_.front(); }
  const std::string& device(std::size_t index) const { return spaces_.at(index + 1); }

  // Runs `work` on a thread of this process that is inside the computer's
  // namespace, and waits for it.
  void onComputer(const std::function<void()>& work) const;

  // `options` for a run of the program under test on the computer. Under
  // Wine the run gets a Wine prefix of its own, whose wineserver is started
  // inside the computer's namespace: a program's sockets are made by its
  // wineserver, and one started elsewhere would send from there.
  ChildOptions forProgram(ChildOptions options);

 private:
  HomeNetwork() = default;
  // A new namespace with its loopback interface up, held by a process.
  const std::string& addSpace();
  void ip(const std::string& space, const std::vector<std::string>& args);
  std::vector<std::unique_ptr<Child>> holders_;  // keep the namespaces alive
  std::vector<std::string> spaces_;              // the computer first
  std::string winePrefix_;                       // "" until a run under Wine
  std::string wineDir_;
};

// Whether the tests run under CI (CI=true), where every test must be able
// to run.
bool underCi();

// Skips the test with `why`, or fails it under CI, where what it needs must
// be there.
#define VXS_SKIP_OR_FAIL(why)                                                   \
  do {                                                                          \
    if (testing_support::underCi()) FAIL() << (why) << " (under CI it must be)"; \
    GTEST_SKIP() << (why);                                                      \
  } while (false)

// Why a TUN device cannot be made in a network namespace here ("" when it
// can): x4-sim on lwIP needs one.
std::string cannotMakeTun();

// A test that needs a home network: it is skipped, with the reason, where
// namespaces cannot be made, but fails instead under CI (CI=true), where
// they must be.
class HomeNetworkTest : public testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<HomeNetwork> net;
};

// A home network test that also needs a TUN device, for x4-sim on lwIP;
// skipped or failed alike.
class LwipNetworkTest : public HomeNetworkTest {
 protected:
  void SetUp() override;
};

// Checks what x4-sim reported when it stopped, after a sync of the demo
// books (the status, the listing, six books' stats and three positions):
// every request was asked once, every one after the listing's went out on a
// connection made ahead that was already waiting when the device looked for
// the next (the two before may have been too, where the device's loop
// looked late), and none of them was dropped for want of a request.
void expectDemoSyncOnConnectionsMadeAhead(const std::string& report);

}  // namespace testing_support
