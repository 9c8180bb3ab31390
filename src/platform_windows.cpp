// The platform layer on Windows: the console, the environment, files and
// sockets through the Win32 and Winsock calls, with text in UTF-16 at the
// system's edge and UTF-8 everywhere else.
#include "platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// The record that SIO_TCP_INFO fills is declared for Windows 10 version 1703
// on; older systems refuse the call, which sendState tells its caller.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2
#endif
// winsock2.h must come before windows.h, which would bring in the older winsock.h.
#include <winsock2.h>
#include <windows.h>
// mstcpip.h, mswsock.h and iphlpapi.h build on winsock2.h and windows.h.
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
// shellapi.h builds on declarations from windows.h, so it comes after it.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "text.hpp"

// mingw-w64's mswsock.h has SIO_UDP_CONNRESET but not its companion, which
// turns off the report of a datagram whose time to live ran out; this is the
// value Microsoft documents for it.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace platform {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string systemError(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
    text.pop_back();
  }
  return narrow(text);
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

void write(DWORD which, std::string_view text) {
  const HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || text.empty()) return;
  if (isConsole(h)) {
    // Converted a slice at a time, so that a long text is never held twice
    // over; a slice ends between characters.
    while (!text.empty()) {
      std::size_t slice = std::min<std::size_t>(text.size(), 64 * 1024);
      while (slice < text.size() && slice > 0 && (static_cast<unsigned char>(text[slice]) & 0xC0) == 0x80) {
        --slice;
      }
      if (slice == 0) slice = std::min<std::size_t>(text.size(), 64 * 1024);
      const std::wstring w = widen(text.substr(0, slice));
      text.remove_prefix(slice);
      const wchar_t* p = w.data();
      std::size_t left = w.size();
      while (left > 0) {
        DWORD done = 0;
        const DWORD chunk =
            static_cast<DWORD>(text::utf16PieceLength(std::wstring_view(p, left), 8192));
        if (!WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
        p += done;
        left -= done;
      }
    }
    return;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(left < (1u << 20) ? left : (1u << 20));
    if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

class SystemEnv final : public Env {
 public:
  std::string get(std::string_view name) const override {
    const std::wstring wname = widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
      if (n == 0) return {};
      if (n < value.size()) {
        value.resize(n);
        return narrow(value);
      }
      value.resize(n);
    }
  }

  Result<std::string> executablePath() const override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return fail(systemError(GetLastError()));
      if (n < path.size()) {
        path.resize(n);
        return narrow(path);
      }
      if (path.size() >= 32768 * 2) return fail("executable path too long");
      path.resize(path.size() * 2);
    }
  }

  Result<std::string> workingDirectory() const override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
      if (n == 0) return fail(systemError(GetLastError()));
      if (n < path.size()) {
        path.resize(n);
        return narrow(path);
      }
      path.resize(n);  // the size it needs, with its terminating null
    }
  }

  Result<std::string> readFile(const std::string& path) const override {
    // Others may hold the file open meanwhile, even for writing or deleting
    // (an editor, a sync client).
    const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail("open " + path + ": " + systemError(GetLastError()));
    std::string data;
    char buf[65536];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        return fail("read " + path + ": " + systemError(err));
      }
      if (got == 0) break;
      data.append(buf, got);
    }
    CloseHandle(h);
    return data;
  }
};

}  // namespace

const Env& systemEnv() {
  static const SystemEnv env;
  return env;
}

void init() {
  // The libraries loaded while the program runs (libcurl loads the security
  // interface, which loads Schannel's security packages by name, and system
  // libraries load others for themselves) come from the system folder only.
  // The program's own imports were resolved before this: the load
  // configuration's DependentLoadFlags keeps those to the system folder
  // (win/load_config.cpp). The call is looked up, not imported, so that a
  // system without it still starts the program; a refusal changes nothing.
  using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
  if (const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
    // GetProcAddress's type fits no function; void (*)() converts to any.
    if (const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesCall>(
            reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "SetDefaultDllDirectories")))) {
      setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
  }
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wargv == nullptr) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 0; i < n; ++i) args.push_back(narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

void writeOut(std::string_view text) { write(STD_OUTPUT_HANDLE, text); }
void writeErr(std::string_view text) { write(STD_ERROR_HANDLE, text); }

bool outIsConsole() { return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

std::optional<std::size_t> consoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  // Text wraps at the buffer's width; a window narrower than its buffer
  // shows only part of each row.
  const int window = info.srWindow.Right - info.srWindow.Left + 1;
  const int columns = std::min<int>(window, info.dwSize.X);
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
}

void waitForEnter() {
  const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  if (isConsole(h)) {
    wchar_t buf[256];
    for (;;) {
      DWORD got = 0;
      if (!ReadConsoleW(h, buf, 256, &got, nullptr) || got == 0) return;
      for (DWORD i = 0; i < got; ++i) {
        if (buf[i] == L'\n' || buf[i] == 0x1A) return;  // Enter, or Ctrl-Z
      }
    }
  }
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(h, &c, 1, &got, nullptr) || got == 0 || c == '\n') return;
  }
}

std::string directoryOf(std::string_view path) { return text::windowsDirectoryOf(path); }

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  const char last = dir.back();
  if (last == '\\' || last == '/' || last == ':') return std::string(dir) + std::string(name);
  return std::string(dir) + "\\" + std::string(name);
}

bool acknowledgeAtOnce(Socket socket) {
  // Acknowledge every segment (the system's default is every second one, or
  // after a 200 ms timer). The setting lasts for the socket's life; a system
  // may refuse it before the connection is made. One that does not know it
  // at all (Wine) refuses it as not supported, on every socket: it is not
  // asked again, since under Wine each call is a round trip to its server,
  // and a spare's setting is asked for on the way of the request it carries.
  static std::atomic<bool> unknown{false};
  if (unknown.load(std::memory_order_relaxed)) return true;
  DWORD frequency = 1;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_SET_ACK_FREQUENCY, &frequency,
               sizeof frequency, nullptr, 0, &returned, nullptr, nullptr) == 0) {
    return true;
  }
  if (WSAGetLastError() != WSAEOPNOTSUPP) return false;
  unknown.store(true, std::memory_order_relaxed);
  return true;
}

void closeSocket(Socket socket) { closesocket(static_cast<SOCKET>(socket)); }

// The TCP sockets below are made while libcurl, which has started Winsock,
// is in use.

Result<Socket> openSocket(int family, int type, int protocol) {
  // Not inherited: WSA_FLAG_NO_HANDLE_INHERIT.
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return fail("socket: " + systemError(static_cast<DWORD>(WSAGetLastError())));
  }
  return static_cast<Socket>(s);
}

Result<Socket> startConnection(const SocketAddress& to) {
  sockaddr_storage address{};
  std::memcpy(&address, to.bytes.data(), to.length);
  const Result<Socket> opened = openSocket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (!opened) return opened;
  const auto s = static_cast<SOCKET>(*opened);
  u_long nonBlocking = 1;
  if (ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0 ||
      (connect(s, reinterpret_cast<const sockaddr*>(&address), static_cast<int>(to.length)) != 0 &&
       WSAGetLastError() != WSAEWOULDBLOCK)) {
    const DWORD error = static_cast<DWORD>(WSAGetLastError());
    closesocket(s);
    return fail("connect: " + systemError(error));
  }
  return *opened;
}

// Windows' least retransmission time-out (its "MinRto").
const std::chrono::milliseconds kLeastResendWait{300};

ConnectionState connectionState(Socket socket, std::chrono::milliseconds wait) {
  const auto s = static_cast<SOCKET>(socket);
  // A failed connection shows in the exceptions, a made one as writable,
  // and what the other end sent, its end or a reset as readable.
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &readable);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  const auto us = std::max<std::chrono::microseconds::rep>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
  timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  const int ready = select(0, &readable, &writable, &failed, &tv);
  if (ready == SOCKET_ERROR) return ConnectionState::Broken;
  if (ready == 0) return ConnectionState::Pending;
  if (FD_ISSET(s, &failed) || FD_ISSET(s, &readable)) return ConnectionState::Broken;
  return ConnectionState::MadeAndQuiet;
}

Handshake handshake(Socket socket, std::chrono::milliseconds wait) {
  const auto s = static_cast<SOCKET>(socket);
  // A failed connect shows in the exceptions, a made one as writable.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  const auto us = std::max<std::chrono::microseconds::rep>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
  timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  const int ready = select(0, nullptr, &writable, &failed, &tv);
  if (ready == SOCKET_ERROR || FD_ISSET(s, &failed)) return Handshake::Failed;
  return ready == 0 ? Handshake::Pending : Handshake::Made;
}

void awaitHandshakes(std::span<const Socket> sockets, std::chrono::milliseconds wait) {
  // select() takes at most FD_SETSIZE sockets; a wait of the client's has
  // a handful.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (const Socket s : sockets.first(std::min<std::size_t>(sockets.size(), FD_SETSIZE))) {
    FD_SET(static_cast<SOCKET>(s), &writable);
    FD_SET(static_cast<SOCKET>(s), &failed);
  }
  const auto us = std::max<std::chrono::microseconds::rep>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
  timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  select(0, nullptr, &writable, &failed, &tv);
}

// A connection Windows reports made is connected for good: another
// connect() on it fails (WSAEISCONN).
Status finishConnect(Socket) { return {}; }

std::optional<SendState> sendState(Socket socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info,
               sizeof info, &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return SendState{.allAcknowledged = info.BytesInFlight == 0,
                   .resent = info.BytesRetrans > 0 || info.SynRetrans > 0 ||
                             info.TimeoutEpisodes > 0,
                   .answerArriving = info.BytesIn > 0,
                   .acknowledgedAlone = false};
}

std::optional<Ipv4> ipv4Of(const SocketAddress& address) {
  sockaddr_in in{};
  if (address.length < sizeof in) return std::nullopt;
  std::memcpy(&in, address.bytes.data(), sizeof in);
  if (in.sin_family != AF_INET) return std::nullopt;
  return Ipv4{ntohl(in.sin_addr.s_addr)};
}

std::vector<Ipv4> interfaceBroadcasts() {
  // The list's size is known only once asked for; it may grow between two
  // calls, so the call is tried a few times. 8-byte units keep the records
  // aligned.
  std::vector<std::uint64_t> buffer(2048);
  ULONG size = static_cast<ULONG>(buffer.size() * sizeof buffer[0]);
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size / sizeof buffer[0] + 1);
    size = static_cast<ULONG>(buffer.size() * sizeof buffer[0]);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<Ipv4> out;
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    // An X4 joins a Wi-Fi network, so it is reached over Ethernet or Wi-Fi.
    // Loopback, the system's tunnels, PPP and most VPN adapters (Wintun,
    // WireGuard, recent OpenVPN adapters) are other types.
    if (a->OperStatus != IfOperStatusUp) continue;
    if (a->IfType != IF_TYPE_ETHERNET_CSMACD && a->IfType != IF_TYPE_IEEE80211) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      sockaddr_in in{};
      std::memcpy(&in, sa, sizeof in);
      if (const std::optional<Ipv4> b =
              subnetBroadcast(Ipv4{ntohl(in.sin_addr.s_addr)}, u->OnLinkPrefixLength)) {
        out.push_back(*b);
      }
    }
  }
  return out;
}

Result<UdpSocket> UdpSocket::open() {
  WSADATA data;
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    return fail("network: " + systemError(static_cast<DWORD>(rc)));
  }
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    const DWORD err = static_cast<DWORD>(WSAGetLastError());
    WSACleanup();
    return fail("socket: " + systemError(err));
  }
  const BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&yes), sizeof yes);
  // A datagram that finds no listener, or whose time to live runs out on
  // the way, makes the system report it on the next read, which would cut
  // the wait short; these turn both reports off (where the system does not
  // know a setting, receive passes such reports over).
  for (const DWORD setting : {DWORD{SIO_UDP_CONNRESET}, DWORD{SIO_UDP_NETRESET}}) {
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, setting, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  }
  return UdpSocket(static_cast<Socket>(s));
}

void UdpSocket::close() {
  if (socket_ == kNoSocket) return;
  closesocket(static_cast<SOCKET>(socket_));
  WSACleanup();
  socket_ = kNoSocket;
}

Status UdpSocket::sendTo(Ipv4 to, std::uint16_t port, std::string_view bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(to.value);
  a.sin_port = htons(port);
  const int n = ::sendto(static_cast<SOCKET>(socket_), bytes.data(), static_cast<int>(bytes.size()),
                         0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (n == SOCKET_ERROR) {
    return fail("send to " + toText(to) + ": " + systemError(static_cast<DWORD>(WSAGetLastError())));
  }
  sent_ = true;
  return {};
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::receive(std::span<char> buffer,
                                                              std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + wait;
  if (!sent_) {
    Sleep(static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
    return std::nullopt;
  }
  const auto s = static_cast<SOCKET>(socket_);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    const int ready = select(0, &readable, nullptr, nullptr, &tv);
    if (ready == SOCKET_ERROR) {
      return fail("receive: " + systemError(static_cast<DWORD>(WSAGetLastError())));
    }
    if (ready == 0) continue;  // the time is checked above
    sockaddr_in from{};
    int fromLength = sizeof from;
    const int n = recvfrom(s, buffer.data(), static_cast<int>(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      // An earlier send found no listener, or its time to live ran out.
      if (err == WSAECONNRESET || err == WSAENETRESET) continue;
      if (err == WSAEMSGSIZE) {
        return Datagram{Ipv4{ntohl(from.sin_addr.s_addr)}, ntohs(from.sin_port), buffer.size(),
                        false};
      }
      return fail("receive: " + systemError(static_cast<DWORD>(err)));
    }
    return Datagram{Ipv4{ntohl(from.sin_addr.s_addr)}, ntohs(from.sin_port),
                    static_cast<std::size_t>(n), true};
  }
}

}  // namespace platform
