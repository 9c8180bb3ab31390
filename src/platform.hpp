// The operating system, behind a small surface: the console, the environment,
// the executable's path, whole-file reads, TCP sockets and connections begun
// without waiting, the acknowledgement setting of network connections, the
// local network's interfaces and UDP datagrams.
// This is the only place that knows which system it runs on: each system has
// a file of its own (platform_linux.cpp, platform_windows.cpp), and the build
// picks the one for its target.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace platform {

// What the program asks of its surroundings. Tests stand in for it.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or "" when it is unset. Names follow the system's
  // rules (on Windows, letter case does not matter).
  virtual std::string get(std::string_view name) const = 0;
  // The running executable's full path as the system reports it.
  virtual Result<std::string> executablePath() const = 0;
  // The working directory's full path as the system reports it.
  virtual Result<std::string> workingDirectory() const = 0;
  // The whole contents of the file at `path` (UTF-8).
  virtual Result<std::string> readFile(const std::string& path) const = 0;
};

// The real environment of this process.
const Env& systemEnv();

// Prepares the process: writes to a closed pipe must fail quietly instead of
// ending the process, and standard streams carry bytes unchanged. On Linux, a
// standard descriptor that is closed is opened on the null device. On
// Windows, a library loaded from then on by its name alone is taken from the
// system folder only, never from the program's folder or the working
// directory (where the system has SetDefaultDllDirectories: Windows 8 on, and
// Windows 7 with KB2533623; elsewhere the search stays as it was). Call it
// first, before anything can load a library.
void init();

// The command line as UTF-8 texts, the program name as invoked first.
std::vector<std::string> arguments(int argc, char** argv);

// Write UTF-8 text to standard output or error at once, unbuffered. On a
// Windows console the text is shown as Unicode whatever the code page; files
// and pipes get the bytes unchanged. A failed write is ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// True when standard output is a console window or a terminal, false for a
// file, a pipe or no standard output at all.
bool outIsConsole();

// How many columns wide the console window or terminal that standard output
// shows in is; nothing when standard output is none, or the system does not
// tell. A line that long or longer may wrap to the next row.
std::optional<std::size_t> consoleColumns();

// Reads standard input up to and including a line feed, or until end of
// input or a read error, and discards it. On a Windows console, Ctrl-Z in the
// typed line counts as end of input.
void waitForEnter();

// The folder part of `path` (without the final separator), "" if it has none.
// On Windows it is text::windowsDirectoryOf's: a drive's root keeps its
// separator, a bare drive its colon.
std::string directoryOf(std::string_view path);

// `dir` and `name` joined with the system's separator; `name` alone if `dir`
// is empty.
std::string joinPath(std::string_view dir, std::string_view name);

// A network connection's socket as the system numbers it.
using Socket = std::uintptr_t;

// Asks the connection on `socket` to acknowledge each piece of data as it
// arrives, without the usual delay. A server that writes an answer's headers
// and body apart with Nagle's algorithm on holds the body back until the
// headers are acknowledged, so a delayed acknowledgement (40 ms on Linux, up
// to 200 ms on Windows) would stall every such answer. Call it when the
// socket is opened; it returns true when asking again would change nothing:
// the setting holds for the socket's life (Windows), or the system does not
// know it at all (Wine, which is then not asked again for any socket; that
// costs only time). False when it must be asked for again before each wait
// for data (Linux, where it wears off, or a system that refused it for now,
// such as before the connection is made).
bool acknowledgeAtOnce(Socket socket);

// Closes `socket`.
void closeSocket(Socket socket);

// Where a network connection goes: the system's socket address (IPv4 or
// IPv6, with the port) as its calls take it. Two are equal when their bytes
// are.
struct SocketAddress {
  std::array<unsigned char, 28> bytes{};  // room for IPv6's
  std::size_t length = 0;
  bool operator==(const SocketAddress&) const = default;
};

// A new socket, as the system's socket() makes it (and not inherited by
// child processes).
Result<Socket> openSocket(int family, int type, int protocol);

// Starts a TCP connection to `to` and returns at once, without waiting for
// it to be made. A connection that fails at once leaves no socket behind.
Result<Socket> startConnection(const SocketAddress& to);

// The least time the system's TCP waits before it sends again a segment that
// was not acknowledged: 200 ms on Linux, 300 ms on Windows. A request whose
// segments were lost on the way goes out again no sooner.
extern const std::chrono::milliseconds kLeastResendWait;

enum class ConnectionState {
  Pending,       // still being made
  MadeAndQuiet,  // made, and nothing has come from the other end
  Broken,        // failed, closed or reset by the other end, or data came first
};

// The state of a connection begun with startConnection; while it is
// pending, waits up to `wait` for it to be made. Asks only: the socket is
// left as it was. A peer that only answers requests never sends first, so
// anything readable (data, its end, a reset) means that the connection
// cannot carry a new request.
ConnectionState connectionState(Socket socket, std::chrono::milliseconds wait);

// How the handshake of a connection begun with startConnection stands.
enum class Handshake {
  Pending,  // still going on
  Made,
  Failed,   // refused, unreachable, or reset
};

// Waits up to `wait` for the handshake of a connection begun with
// startConnection to end, and says how it stands. Asks only.
Handshake handshake(Socket socket, std::chrono::milliseconds wait);

// Waits up to `wait` until the handshake of one of `sockets` (each begun
// with startConnection) is no longer pending: made or failed. Returns at
// once when one is not.
void awaitHandshakes(std::span<const Socket> sockets, std::chrono::milliseconds wait);

// Finishes the connect of a connection found made, as a blocking connect()
// leaves one, so that connecting it again fails on every system: Linux
// takes the first connect() after a non-blocking connection is made as its
// success, Windows refuses any connect() on a connected socket (WSAEISCONN).
Status finishConnect(Socket socket);

// What a system's TCP tells of the bytes sent and received on a connection.
struct SendState {
  bool allAcknowledged = false;  // the other end's system has acknowledged every byte sent
  bool resent = false;           // a segment had to be sent again, the handshake's included
  bool answerArriving = false;   // data has come from the other end, in order or not
  // Besides the handshake's, an acknowledgement came on its own, without
  // data (where the system tells; Windows does not).
  bool acknowledgedAlone = false;
};

// What the system tells of what was sent on `socket`; nothing where it does
// not tell (Windows before 10 version 1703, and Wine, refuse SIO_TCP_INFO).
std::optional<SendState> sendState(Socket socket);

// An IPv4 address as a number (192.168.1.7 is 0xC0A80107), so that
// addresses compare in numeric order.
struct Ipv4 {
  std::uint32_t value = 0;
  auto operator<=>(const Ipv4&) const = default;
};

// The address in dotted form: "192.168.1.7".
std::string toText(Ipv4 address);

// The IPv4 address of a socket address; nothing for another family (IPv6).
std::optional<Ipv4> ipv4Of(const SocketAddress& address);

// The broadcast address of `address` on a network whose prefix is
// `prefixLength` bits long: the address with every host bit set. Nothing
// for a prefix of 31 or 32 bits (a link between two hosts, or one host
// alone), which leaves no broadcast address, nor for one longer than 32.
std::optional<Ipv4> subnetBroadcast(Ipv4 address, unsigned prefixLength);

// What Linux tells of a network interface, in its flags, that decides
// whether an X4 may be reached on it.
struct LinkFlags {
  bool up = false;
  bool broadcast = false;     // it can send to a broadcast address
  bool loopback = false;
  bool pointToPoint = false;  // a link to one other host, such as many VPNs have
};

// Whether an interface with `flags` counts on Linux: it is up, can
// broadcast, and is neither loopback nor a point-to-point link.
bool mayReachX4(LinkFlags flags);

// The broadcast address of each IPv4 address of the interfaces that an X4
// can be reached on, in the system's order. Each is worked out from the
// address and its prefix (subnetBroadcast); the broadcast address the
// system lists is not used. On Linux an interface counts by its flags
// (mayReachX4). On Windows an adapter counts when it is up and is Ethernet or
// Wi-Fi (IfType 6 or 71). Loopback, tunnels and most VPN adapters (Wintun,
// WireGuard, PPP, recent OpenVPN TAP adapters) are of other types and give
// none; a VPN adapter that presents itself as Ethernet still counts. Empty
// when the system cannot list its interfaces.
std::vector<Ipv4> interfaceBroadcasts();

// A UDP socket that may send to broadcast addresses and reads the datagrams
// that come back to it. It has no port until its first send, which takes one
// of the system's choosing: it never asks for a port to listen on.
class UdpSocket {
 public:
  static Result<UdpSocket> open();
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends `bytes` as one datagram to `to`, port `port`.
  Status sendTo(Ipv4 to, std::uint16_t port, std::string_view bytes);

  // A datagram read: its sender's address and port, and how many of its
  // bytes the buffer holds. `whole` is false when it was longer than the
  // buffer; the rest is lost.
  struct Datagram {
    Ipv4 from;
    std::uint16_t port = 0;
    std::size_t size = 0;
    bool whole = true;
  };

  // Waits up to `wait` for the next datagram and reads it into `buffer`.
  // Nothing when none came in time, or when nothing has been sent yet (no
  // reply can come then). A system's report on an earlier datagram (it
  // found no listener, or its time to live ran out) is no datagram: the
  // wait goes on.
  Result<std::optional<Datagram>> receive(std::span<char> buffer, std::chrono::milliseconds wait);

 private:
  // No socket: what both systems' calls give for a socket not made.
  static constexpr Socket kNoSocket = ~Socket{0};
  explicit UdpSocket(Socket socket) : socket_(socket) {}
  void close();
  Socket socket_;
  bool sent_ = false;  // a send went out, so the socket has its port
};

}  // namespace platform
