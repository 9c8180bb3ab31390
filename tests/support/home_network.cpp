/*
 * Builds a small network out of Linux network namespaces, each kept alive by a sleeping child
 * process, and runs programs inside it. make() first checks that this is possible and adds the
 * computer's namespace; addDevice() then adds one more for each device and links it to the
 * computer's with iproute2's ip. Programs enter a namespace through ChildOptions::netns, and code
 * of this process through a thread in onComputer(). The fixtures at the end turn a failed check
 * into a skip, or a failure under CI.
 */
#include "home_network.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// iproute2's ip, which may not be on the search path of a user who is not root.
std::string ipProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Whether this process may make network namespaces; the reason if not.
std::string cannotMakeNamespaces() {
  // Tried in a forked child, so this process stays in its own network. The child's exit status
  // carries errno: EPERM is 1, so status 1 becomes "Operation not permitted". EPERM also stands in
  // when the child was killed and left no status.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : errno);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "fork failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return std::string("a network namespace cannot be made here (") +
         std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM) +
         "); make test runs the tests inside one, where it can";
}

std::string wineserverProgram() {
  if (const char* w = std::getenv("VXS_TEST_WINESERVER"); w && *w) return w;
  return "wineserver";
}

std::string subnetText(int subnet) { return "192.168." + std::to_string(subnet); }

}  // namespace

std::expected<std::unique_ptr<HomeNetwork>, std::string> HomeNetwork::make() {
  if (ipProgram().empty()) return std::unexpected("iproute2's ip is not installed");
  if (const std::string why = cannotMakeNamespaces(); !why.empty()) return std::unexpected(why);
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<HomeNetwork> net(new HomeNetwork());
  // Must come before any device: computer() is the first entry of spaces_, and device(i) is entry
  // i + 1.
  net->addSpace();  // the computer's
  return net;
}

HomeNetwork::~HomeNetwork() {
  // Wine's processes are stopped before their prefix is deleted and before the namespace holders
  // go.
  if (!winePrefix_.empty()) {
    // Every Wine process of the prefix ends with its wineserver.
    runProgram({.args = {"-k"}, .env = {{"WINEPREFIX", winePrefix_}},
                .program = wineserverProgram()},
               "", Millis{20000});
    std::error_code ec;
    std::filesystem::remove_all(wineDir_, ec);
  }
  holders_.clear();  // the namespaces end with their last process
}

std::string HomeNetwork::deviceAddress(int subnet) { return subnetText(subnet) + ".2"; }

void HomeNetwork::ip(const std::string& space, const std::vector<std::string>& args) {
  const ChildResult r = runProgram({.args = args, .program = ipProgram(), .netns = space});
  if (r.exitCode != 0) {
    std::string command = "ip";
    for (const std::string& a : args) command += " " + a;
    throw std::runtime_error(command + ": " + r.err);
  }
}

const std::string& HomeNetwork::addSpace() {
  // A process that only sleeps holds the namespace; it says when it is in it.
  auto holder = std::make_unique<Child>(ChildOptions{
      .args = {"-c", "echo in; exec sleep 86400"}, .program = "/bin/sh", .newNetwork = true});
  // The shell can print only after the child has entered its new namespace, so this line proves
  // that /proc/PID/ns/net names the new one. If that failed, the child exits and the text is "".
  // `exec` keeps the pid, so killing the holder ends the sleep itself.
  if (holder->readOutUntil("in\n", Millis{10000}) != "in\n") {
    throw std::runtime_error("a namespace's holder did not start");
  }
  spaces_.push_back("/proc/" + std::to_string(holder->pid()) + "/ns/net");
  holders_.push_back(std::move(holder));
  ip(spaces_.back(), {"link", "set", "lo", "up"});
  // The reference points into a vector: the next addSpace() may move the strings and leave it
  // dangling.
  return spaces_.back();
}

std::size_t HomeNetwork::addDevice(int subnet, ComputerEnd end) {
  const std::string& space = addSpace();
  const std::string net = subnetText(subnet);
  // The subnet tells the links apart in the computer's namespace, 77 giving "vh77", so each device
  // needs a subnet of its own.
  const std::string name = "vh" + std::to_string(subnet);  // the computer's end
  // The peer is made straight inside the device's namespace, found by its holder's pid, so each
  // device can call its end eth0.
  ip(computer(), {"link", "add", name, "type", "veth", "peer", "name", "eth0", "netns",
                  std::to_string(holders_.back()->pid())});
  std::vector<std::string> address = {"addr", "add", net + ".1/24", "dev", name};
  if (end.broadcastSet) address.insert(address.end(), {"broadcast", net + ".255"});
  ip(computer(), address);
  if (end.up) ip(computer(), {"link", "set", name, "up"});
  ip(space, {"addr", "add", net + ".2/24", "broadcast", net + ".255", "dev", "eth0"});
  ip(space, {"link", "set", "eth0", "up"});
  // The computer's entry is not counted: after the first device spaces_ holds 2 entries, which
  // gives index 0, and device(0) reads entry 1.
  return spaces_.size() - 2;
}

void HomeNetwork::onComputer(const std::function<void()>& work) const {
  std::string failure;
  // setns() moves the calling thread alone, so a thread that then ends leaves the others where
  // they were. `work` must not throw, as an exception leaving a thread ends the process. The join
  // makes `failure` readable without a lock.
  std::thread([&] {
    const int ns = ::open(computer().c_str(), O_RDONLY | O_CLOEXEC);
    const bool moved = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    if (!moved) {
      failure = std::string("cannot enter the computer's namespace: ") + std::strerror(errno);
      return;
    }
    work();
  }).join();
  if (!failure.empty()) ADD_FAILURE() << failure;
}

std::unique_ptr<Child> HomeNetwork::startLwipX4(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--root",  VXS_DEMO_DIR "/x4", "--stack",       "lwip",
                                  "--tun",   "x4",              "--tun-address", kLwipLink,
                                  "--address", kLwipX4,         "--port",        "80"};
  all.insert(all.end(), args.begin(), args.end());
  auto sim = std::make_unique<Child>(
      ChildOptions{.args = all, .program = VXS_X4_SIM, .netns = computer()});
  // Waiting for the printed URL is what makes the simulator ready on return. If it never comes,
  // the throw destroys `sim`, which kills the process.
  if (simulatorUrl(*sim).empty()) throw std::runtime_error("x4-sim did not start on lwIP");
  return sim;
}

ChildOptions HomeNetwork::forProgram(ChildOptions options) {
  options.netns = computer();
  if (!underWine()) return options;
  // Done on the first run under Wine and kept for later ones. The wineserver's -p keeps it alive
  // between programs, so later runs find the one inside the namespace.
  if (winePrefix_.empty()) {
    const char* shared = std::getenv("WINEPREFIX");
    if (shared == nullptr || *shared == '\0') {
      throw std::runtime_error("WINEPREFIX is not set: run through scripts/test-windows.sh");
    }
    // A copy made of hard links is quick, and Wine replaces the files it
    // changes instead of writing into them.
    wineDir_ = makeTempDir();
    // Hard links cannot cross file systems, so the shared prefix must be on the same one as the
    // temporary folder. The "/." copies the folder's contents, hidden files included.
    const std::string prefix = wineDir_ + "/prefix";
    const ChildResult copied = runProgram(
        {.args = {"-al", std::string(shared) + "/.", prefix}, .program = "/bin/cp"});
    if (copied.exitCode != 0) throw std::runtime_error("cannot copy the Wine prefix: " + copied.err);
    // Set before the wineserver starts, so that the destructor stops it and deletes the copy even
    // when the start fails.
    winePrefix_ = prefix;
    // The wineserver, and the services that the first Wine program starts,
    // outlive a run and keep the standard streams they were given: they must
    // not be the pipes that a run's end is read from.
    const ChildResult started = runProgram(
        {.args = {"-c",
                  "\"$0\" -p </dev/null >/dev/null 2>&1 && "
                  "exec \"$1\" cmd /c exit </dev/null >/dev/null 2>&1",
                  wineserverProgram(), wrapperWords().front()},
         .env = {{"WINEPREFIX", prefix}},
         .program = "/bin/sh",
         .netns = computer()},
        "", Millis{60000});
    if (started.exitCode != 0) throw std::runtime_error("Wine did not start in the namespace");
  }
  // Replaces a WINEPREFIX the caller may have put in `options`.
  options.env["WINEPREFIX"] = winePrefix_;
  return options;
}

// Just the exact text "true" counts; "1" does not.
bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The trial device is made in a forked child's own namespace, so it never shows among the system's
// interfaces and is gone when the child exits. As in cannotMakeNamespaces(), the exit status is
// the errno of the step that failed.
std::string cannotMakeTun() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(errno);
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(errno);
    ifreq r{};
    std::strcpy(r.ifr_name, "probe");
    r.ifr_flags = IFF_TUN | IFF_NO_PI;
    ::_exit(::ioctl(fd, TUNSETIFF, &r) == 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "fork failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return std::string("no TUN device can be made in a network namespace here (") +
         std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM) + ")";
}

void HomeNetworkTest::SetUp() {
  auto made = HomeNetwork::make();
  // The macro returns from SetUp(), so the next line runs only with a network in hand.
  if (!made) VXS_SKIP_OR_FAIL(made.error());
  net = std::move(*made);
}

void LwipNetworkTest::SetUp() {
  HomeNetworkTest::SetUp();
  // A skip or failure in the base returns from the base's SetUp() alone, so it has to be asked for
  // here.
  if (IsSkipped() || HasFailure()) return;
  if (const std::string why = cannotMakeTun(); !why.empty()) VXS_SKIP_OR_FAIL(why);
}

void expectDemoSyncOnConnectionsMadeAhead(const std::string& report) {
  // 1 status, 1 listing, 6 stats and 3 positions make 11 requests. Leaving out the first two gives
  // the 9 asked for below.
  EXPECT_NE(report.find("x4-sim: 11 requests, "), std::string::npos) << report;
  std::smatch waiting;
  // ASSERT, not EXPECT: without a match waiting[1] is empty and std::stoi would throw.
  ASSERT_TRUE(std::regex_search(report, waiting,
                                std::regex(R"(requests on connections already waiting when taken: (\d+)\n)")))
      << report;
  EXPECT_GE(std::stoi(waiting[1]), 9) << report;
  EXPECT_NE(report.find(", dropped after the request wait 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("x4-sim: requests asked again: 0\n"), std::string::npos) << report;
}

}  // namespace testing_support
