// delay-line: a link with latency between two network namespaces, for the
// benchmark (this kernel has no netem). It runs in the computer's namespace
// and makes a TUN device there and another in the device's namespace (given
// as a path such as /proc/PID/ns/net), addressed point to point, and passes
// every IP packet from one to the other after a delay each way, as a Wi-Fi
// link does:
//  - a fixed delay each way (half the round trip);
//  - with --jitter-ms J, each packet is held up to J ms more, drawn afresh
//    for every packet; a packet still never overtakes the one before it in
//    its direction (a link queues them);
//  - with --loss-pct P, each packet is lost with probability P %, in each
//    direction on its own;
//  - with --reorder-pct R, each packet is held back with probability R %
//    (rare) by one more half round trip plus J, and the packets behind it
//    pass it.
// The chances come from a generator seeded with --seed for each direction,
// so that a run with the same seed loses the same packets of each
// direction's stream. Nothing else is modelled: no duplication, no limit on
// the rate.
//
// Each TUN device is opened in its own namespace, so one process holds
// both. The delay is kept to a few microseconds (the process asks for
// timers without slack); a packet is timed from the moment it is read, which
// is as soon as the process wakes.
//
// With --route ADDR, packets to ADDR, an address beyond the device's end
// (x4-sim on lwIP, on a link of its own in the device's namespace), go
// through the line too: the computer routes ADDR through its TUN device and
// the device's namespace forwards what arrives for it; the faults apply to
// them on the line alone, as to every packet.
//
// With --record it appends to a file every byte that the computer sends to
// the device over TCP, each byte once (a retransmission is left out), in the
// order sent, whether or not the line then loses the packet: for clients that send one request per connection and wait for
// its answer, that is every request they made, in order, so two clients'
// files are equal exactly when they asked the same.
//
// When it is ready it writes "delay-line ready: COMPUTER <-> DEVICE, N us
// each way" (with the address beyond the device, and the faults, when there
// are any) to standard output. It
// stops on SIGINT or SIGTERM, and then writes to standard error how many
// packets it passed, lost and held back each way; both TUN devices go with
// it.
//
// Linux only, like the simulators; it needs the right to make network
// devices in both namespaces (root, or root inside a user namespace).

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tun.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string deviceNetns;  // path of the device's network namespace
  std::string name = "tun0";
  std::string computer = "192.168.76.1";
  std::string device = "192.168.76.2";
  long delayUs = 0;
  long jitterUs = 0;      // the most a packet is held beyond the delay
  double lossPct = 0;     // chance of losing a packet, in each direction
  double reorderPct = 0;  // chance of holding a packet back behind later ones
  std::uint64_t seed = 1;
  std::string record;  // "" when not recording
  std::string route;   // "" when no address beyond the device's end
};

[[noreturn]] void usage(const char* self, const std::string& complaint) {
  if (!complaint.empty()) std::cerr << self << ": " << complaint << "\n";
  std::cerr << "Usage: " << self
            << " --device-netns PATH [--delay-us N] [--jitter-ms J] [--loss-pct P]\n"
               "       [--reorder-pct R] [--seed S] [--computer ADDR] [--device ADDR]\n"
               "       [--name IFNAME] [--record FILE] [--route ADDR]\n"
               "Joins this network namespace (the computer's) and the one at PATH (the\n"
               "device's, e.g. /proc/PID/ns/net) by a point-to-point link with latency:\n"
               "a TUN device in each, and every IP packet passed on after N us, in order.\n"
               "  --device-netns PATH  the device's network namespace\n"
               "  --delay-us N   delay each way, in microseconds (default 0)\n"
               "  --jitter-ms J  hold each packet up to J ms more (drawn for each one;\n"
               "                 a packet still never overtakes the one before it)\n"
               "  --loss-pct P   lose each packet with probability P %, in each\n"
               "                 direction on its own (default 0)\n"
               "  --reorder-pct R  hold each packet back with probability R % by the\n"
               "                 delay and J more, so that the next ones pass it\n"
               "  --seed S       seed of the chances above (default 1)\n"
               "  --computer ADDR  the computer's IPv4 address (default 192.168.76.1)\n"
               "  --device ADDR  the device's IPv4 address (default 192.168.76.2)\n"
               "  --name IFNAME  the TUN devices' name in both namespaces (default tun0)\n"
               "  --record FILE  append every byte the computer sends the device over\n"
               "                 TCP to FILE, once each, in the order sent\n"
               "  --route ADDR   route ADDR, beyond the device's end, through the line\n"
               "                 too: the device's namespace forwards what arrives for it\n"
               "Stops on SIGINT or SIGTERM and writes how many packets it passed.\n";
  std::exit(complaint.empty() ? 0 : 2);
}

// The whole of `v` read as a decimal number from 0 to `max`, for `flag`.
double fraction(const std::string& flag, const std::string& v, double max) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(v.c_str(), &end);
  if (v.empty() || end != v.c_str() + v.size() || errno != 0 || !(x >= 0 && x <= max)) {
    std::cerr << "delay-line: bad value for " << flag << ": " << v << "\n";
    std::exit(2);
  }
  return x;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  const char* self = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(self, a + " needs a value");
      return argv[++i];
    };
    if (a == "--device-netns") {
      o.deviceNetns = value();
    } else if (a == "--delay-us") {
      const std::string v = value();
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.delayUs);
      if (ec != std::errc() || end != v.data() + v.size() || o.delayUs < 0 ||
          o.delayUs > 10'000'000) {
        usage(self, "bad value for --delay-us: " + v);
      }
    } else if (a == "--jitter-ms") {
      o.jitterUs = static_cast<long>(std::lround(1000 * fraction(a, value(), 10'000)));
    } else if (a == "--loss-pct") {
      o.lossPct = fraction(a, value(), 100);
    } else if (a == "--reorder-pct") {
      o.reorderPct = fraction(a, value(), 100);
    } else if (a == "--seed") {
      const std::string v = value();
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.seed);
      if (ec != std::errc() || end != v.data() + v.size()) usage(self, "bad value for --seed: " + v);
    } else if (a == "--computer") {
      o.computer = value();
    } else if (a == "--device") {
      o.device = value();
    } else if (a == "--name") {
      o.name = value();
      if (o.name.empty() || o.name.size() >= IFNAMSIZ) usage(self, "bad interface name: " + o.name);
    } else if (a == "--record") {
      o.record = value();
    } else if (a == "--route") {
      o.route = value();
    } else if (a == "-h" || a == "--help") {
      usage(self, "");
    } else {
      usage(self, "unknown argument: " + a);
    }
  }
  if (o.deviceNetns.empty()) usage(self, "--device-netns is needed");
  return o;
}

[[noreturn]] void die(const std::string& what) {
  std::cerr << "delay-line: " << what << ": " << std::strerror(errno) << "\n";
  std::exit(1);
}

std::optional<in_addr> ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

// Makes the TUN device `name` in the current namespace with address `self`
// and `peer` at the other end, up, and returns its descriptor, non-blocking.
int makeTun(const std::string& name, const std::string& self, const std::string& peer) {
  const std::expected<int, std::string> fd = sim::makeTun(name, self, peer, true);
  if (!fd) {
    std::cerr << "delay-line: " << fd.error() << "\n";
    std::exit(1);
  }
  return *fd;
}

// Exits with `what` when `done` failed.
void orExit(const std::expected<void, std::string>& done) {
  if (!done) {
    std::cerr << "delay-line: " << done.error() << "\n";
    std::exit(1);
  }
}

// The bytes one side sends over TCP, each once, appended to a file.
class Recorder {
 public:
  explicit Recorder(int fd) : fd_(fd) {}

  // Looks at one IP packet from the computer and appends its TCP payload,
  // less what was already written.
  void take(const unsigned char* p, std::size_t n) {
    if (n < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) return;
    const std::size_t ipHead = std::size_t{p[0] & 15u} * 4;
    const std::size_t total = std::size_t{p[2]} << 8 | p[3];
    const bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;  // more fragments, or an offset
    if (fragment || total > n || ipHead + 20 > total) return;
    const unsigned char* tcp = p + ipHead;
    const std::size_t tcpHead = (std::size_t{tcp[12]} >> 4) * 4;
    if (ipHead + tcpHead > total) return;
    const auto port = static_cast<std::uint16_t>(tcp[0] << 8 | tcp[1]);
    const std::uint32_t seq = std::uint32_t{tcp[4]} << 24 | std::uint32_t{tcp[5]} << 16 |
                              std::uint32_t{tcp[6]} << 8 | tcp[7];
    const bool syn = (tcp[13] & 0x02) != 0;
    if (syn) {
      next_[port] = seq + 1;
      return;
    }
    const auto at = next_.find(port);
    if (at == next_.end()) return;  // a connection begun before the line
    const std::uint32_t length = static_cast<std::uint32_t>(total - ipHead - tcpHead);
    // How far into this segment the new bytes begin (sequence numbers wrap).
    const std::uint32_t skip = at->second - seq;
    if (length == 0 || skip >= length) return;  // nothing new, or a gap
    const unsigned char* data = tcp + tcpHead + skip;
    std::size_t left = length - skip;
    while (left > 0) {
      const ssize_t w = ::write(fd_, data, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) die("cannot write the record");
      data += w;
      left -= static_cast<std::size_t>(w);
    }
    at->second = seq + length;
  }

 private:
  int fd_;
  std::map<std::uint16_t, std::uint32_t> next_;  // by the computer's port: the next byte
};

// The faults of the line, the same in both directions.
struct Faults {
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  double loss = 0;     // chances from 0 to 1
  double reorder = 0;
};

// One direction of the line: the packets on their way, each due at its
// time. Packets due at the same time leave in the order they came.
class Way {
 public:
  Way(int from, int to, std::uint64_t seed) : from_(from), to_(to), chance_(seed) {}

  int from() const { return from_; }

  // A packet read at `now` is put on the way, or lost.
  void take(std::vector<unsigned char> bytes, Clock::time_point now, const Faults& f) {
    if (f.loss > 0 && draw() < f.loss) {
      ++lost_;
      return;
    }
    Clock::time_point due = now + f.delay + extra(f.jitter);
    if (f.reorder > 0 && draw() < f.reorder) {
      // Held back by another delay and the jitter, and passed by what comes
      // next; the packets behind it are not held up by it.
      due += f.delay + f.jitter;
      ++heldBack_;
    } else {
      // A link queues its packets: none overtakes the one before it.
      due = std::max(due, last_);
      last_ = due;
    }
    queue_.emplace(due, std::move(bytes));
  }

  // When the next packet is due, if any.
  std::optional<Clock::time_point> next() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first;
  }

  // Writes every packet due by `now` to the far end.
  void pass(Clock::time_point now) {
    while (!queue_.empty() && queue_.begin()->first <= now) {
      const std::vector<unsigned char>& bytes = queue_.begin()->second;
      if (::write(to_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        ++passed_;
      } else {
        ++refused_;
      }
      queue_.erase(queue_.begin());
    }
  }

  long passed() const { return passed_; }
  long lost() const { return lost_; }
  long heldBack() const { return heldBack_; }
  long refused() const { return refused_; }

 private:
  double draw() { return std::uniform_real_distribution<double>(0, 1)(chance_); }

  std::chrono::microseconds extra(std::chrono::microseconds most) {
    if (most.count() <= 0) return most;
    return std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, static_cast<long>(most.count()))(chance_));
  }

  int from_;
  int to_;
  std::mt19937_64 chance_;
  std::multimap<Clock::time_point, std::vector<unsigned char>> queue_;
  Clock::time_point last_{};  // when the last packet kept in order is due
  long passed_ = 0;
  long lost_ = 0;
  long heldBack_ = 0;
  long refused_ = 0;  // that the far end would not take
};

int usLeft(Clock::time_point due, Clock::time_point now) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
  return static_cast<int>(std::max<long long>(0, us));
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parseArgs(argc, argv);
  const std::optional<in_addr> computer = ipv4(opt.computer);
  const std::optional<in_addr> device = ipv4(opt.device);
  if (!computer) usage(argv[0], "not an IPv4 address: " + opt.computer);
  if (!device) usage(argv[0], "not an IPv4 address: " + opt.device);

  // Timers end on time, not up to 50 us late.
  ::prctl(PR_SET_TIMERSLACK, 1UL);

  std::optional<Recorder> recorder;
  if (!opt.record.empty()) {
    const int fd = ::open(opt.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot open " + opt.record);
    recorder.emplace(fd);
  }

  // The computer's end here, then the device's end in its namespace.
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int away = ::open(opt.deviceNetns.c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0) die("cannot open /proc/self/ns/net");
  if (away < 0) die("cannot open " + opt.deviceNetns);
  const int computerTun = makeTun(opt.name, opt.computer, opt.device);
  if (!opt.route.empty()) orExit(sim::routeThrough(opt.name, opt.route));
  if (::setns(away, CLONE_NEWNET) != 0) die("cannot enter " + opt.deviceNetns);
  const int deviceTun = makeTun(opt.name, opt.device, opt.computer);
  if (!opt.route.empty()) orExit(sim::forwardIpv4());
  if (::setns(home, CLONE_NEWNET) != 0) die("cannot return to the computer's namespace");
  ::close(home);
  ::close(away);

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int stopFd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (stopFd < 0) die("cannot make a signalfd");

  std::cout << "delay-line ready: " << opt.computer << " <-> " << opt.device;
  if (!opt.route.empty()) std::cout << " (and " << opt.route << " beyond it)";
  std::cout << ", " << opt.delayUs << " us each way";
  if (opt.jitterUs > 0 || opt.lossPct > 0 || opt.reorderPct > 0) {
    std::cout << ", jitter up to " << opt.jitterUs << " us, " << opt.lossPct << " % lost, "
              << opt.reorderPct << " % held back, seed " << opt.seed;
  }
  std::cout << std::endl;

  const Faults faults{.delay = std::chrono::microseconds(opt.delayUs),
                      .jitter = std::chrono::microseconds(opt.jitterUs),
                      .loss = opt.lossPct / 100,
                      .reorder = opt.reorderPct / 100};
  // Each direction draws its own chances.
  std::array<Way, 2> ways{Way(computerTun, deviceTun, opt.seed * 2),
                          Way(deviceTun, computerTun, opt.seed * 2 + 1)};
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    // Sleep until a packet comes in or the next one is due.
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (const Way& w : ways) {
      if (const auto due = w.next(); due && (!next || *due < *next)) next = due;
    }
    pollfd p[3] = {{computerTun, POLLIN, 0}, {deviceTun, POLLIN, 0}, {stopFd, POLLIN, 0}};
    timespec wait{};
    if (next) {
      const int us = usLeft(*next, now);
      wait.tv_sec = us / 1'000'000;
      wait.tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
    }
    const int n = ::ppoll(p, 3, next ? &wait : nullptr, nullptr);
    if (n < 0 && errno != EINTR) die("poll failed");
    if (n > 0 && p[2].revents != 0) break;

    now = Clock::now();
    for (std::size_t i = 0; i < ways.size(); ++i) {
      Way& w = ways[i];
      if (n > 0 && p[i].revents != 0) {
        for (;;) {
          const ssize_t got = ::read(w.from(), buffer.data(), buffer.size());
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got <= 0) die("cannot read a TUN device");
          const auto size = static_cast<std::size_t>(got);
          if (i == 0 && recorder) recorder->take(buffer.data(), size);
          w.take({buffer.begin(), buffer.begin() + got}, now, faults);
        }
      }
    }
    now = Clock::now();
    for (Way& w : ways) w.pass(now);
  }
  std::cerr << "delay-line: " << ways[0].passed() << " packets to the device, " << ways[1].passed()
            << " back; lost " << ways[0].lost() << " to the device, " << ways[1].lost()
            << " back; held back " << ways[0].heldBack() << " to the device, "
            << ways[1].heldBack() << " back; " << ways[0].refused() + ways[1].refused()
            << " refused by the far end" << std::endl;
  return 0;
}
