#include "platform.hpp"

#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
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
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#endif

namespace platform {

namespace {

// No socket: what both systems' calls give for a socket not made.
constexpr Socket kNoSocket = ~Socket{0};

sockaddr_in socketAddress(Ipv4 to, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(to.value);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

#ifdef _WIN32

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

void init() {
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
  // that does not know it, or not before the connection is made, refuses.
  DWORD frequency = 1;
  DWORD returned = 0;
  return WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_SET_ACK_FREQUENCY, &frequency,
                  sizeof frequency, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

void closeSocket(Socket socket) { closesocket(static_cast<SOCKET>(socket)); }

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
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      // A prefix of 31 or 32 bits leaves no broadcast address.
      if (sa == nullptr || sa->sa_family != AF_INET || u->OnLinkPrefixLength > 30) continue;
      sockaddr_in in{};
      std::memcpy(&in, sa, sizeof in);
      const std::uint32_t host = ntohl(in.sin_addr.s_addr);
      const std::uint32_t hostBits = 0xFFFFFFFFu >> u->OnLinkPrefixLength;
      out.push_back(Ipv4{host | hostBits});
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
  // A datagram that finds no listener makes the system report it on the
  // next read, which would cut the wait short; this turns that off (where
  // the system does not know the setting, such reports are passed over).
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  return UdpSocket(static_cast<Socket>(s));
}

void UdpSocket::close() {
  if (socket_ == kNoSocket) return;
  closesocket(static_cast<SOCKET>(socket_));
  WSACleanup();
  socket_ = kNoSocket;
}

Status UdpSocket::sendTo(Ipv4 to, std::uint16_t port, std::string_view bytes) {
  const sockaddr_in a = socketAddress(to, port);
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
      if (err == WSAECONNRESET) continue;  // an earlier send found no listener
      if (err == WSAEMSGSIZE) {
        return Datagram{Ipv4{ntohl(from.sin_addr.s_addr)}, buffer.size(), false};
      }
      return fail("receive: " + systemError(static_cast<DWORD>(err)));
    }
    return Datagram{Ipv4{ntohl(from.sin_addr.s_addr)}, static_cast<std::size_t>(n), true};
  }
}

#else  // POSIX

namespace {

void write(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is ignored
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

class SystemEnv final : public Env {
 public:
  std::string get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }

  Result<std::string> executablePath() const override {
    std::string path(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
      if (n < 0) return fail(std::string("executable path: ") + std::strerror(errno));
      if (static_cast<std::size_t>(n) < path.size()) {
        path.resize(static_cast<std::size_t>(n));
        return path;
      }
      path.resize(path.size() * 2);
    }
  }

  Result<std::string> readFile(const std::string& path) const override {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail("open " + path + ": " + std::strerror(errno));
    std::string data;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, got);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return fail("read " + path + ": read error");
    return data;
  }
};

}  // namespace

void init() {
  // A standard descriptor closed at start gets the null device: otherwise the
  // next file or connection opened would take its number, and what is written
  // to standard output or error would go there.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);  // the lowest free number: `fd`
    if (null > fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void writeOut(std::string_view text) { write(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { write(STDERR_FILENO, text); }

bool outIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }

void waitForEnter() {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

std::string directoryOf(std::string_view path) {
  const auto cut = path.rfind('/');
  if (cut == path.npos) return {};
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

bool acknowledgeAtOnce(Socket socket) {
  // Linux acknowledges at once at the start of a connection but falls back
  // to delayed acknowledgements (40 ms) as requests and answers alternate;
  // this switches back for a while, so it has to be renewed before each wait.
  const int on = 1;
  setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  return false;
}

void closeSocket(Socket socket) { ::close(static_cast<int>(socket)); }

std::vector<Ipv4> interfaceBroadcasts() {
  std::vector<Ipv4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    const unsigned flags = i->ifa_flags;
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0 || (flags & IFF_BROADCAST) == 0) continue;
    if (i->ifa_broadaddr == nullptr) continue;
    sockaddr_in b{};
    std::memcpy(&b, i->ifa_broadaddr, sizeof b);
    out.push_back(Ipv4{ntohl(b.sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return out;
}

Result<UdpSocket> UdpSocket::open() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  return UdpSocket(static_cast<Socket>(s));
}

void UdpSocket::close() {
  if (socket_ == kNoSocket) return;
  ::close(static_cast<int>(socket_));
  socket_ = kNoSocket;
}

Status UdpSocket::sendTo(Ipv4 to, std::uint16_t port, std::string_view bytes) {
  const sockaddr_in a = socketAddress(to, port);
  for (;;) {
    const ssize_t n = ::sendto(static_cast<int>(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("send to " + toText(to) + ": " + std::strerror(errno));
    sent_ = true;
    return {};
  }
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::receive(std::span<char> buffer,
                                                              std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + wait;
  const int s = static_cast<int>(socket_);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (!sent_) {
      ::poll(nullptr, 0, static_cast<int>(left));
      continue;
    }
    pollfd p{s, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::string("receive: ") + std::strerror(errno));
    if (ready == 0) continue;  // the time is checked above
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC: the datagram's whole length, even when the buffer holds less.
    const ssize_t n = ::recvfrom(s, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == ECONNREFUSED) continue;  // an earlier send found no listener
    if (n < 0) return fail(std::string("receive: ") + std::strerror(errno));
    const auto length = static_cast<std::size_t>(n);
    return Datagram{Ipv4{ntohl(from.sin_addr.s_addr)}, std::min(length, buffer.size()),
                    length <= buffer.size()};
  }
}

#endif

std::string toText(Ipv4 address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address.value >> shift) & 0xFF);
  }
  return out;
}

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)), sent_(other.sent_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNoSocket);
    sent_ = other.sent_;
  }
  return *this;
}

const Env& systemEnv() {
  static const SystemEnv env;
  return env;
}

}  // namespace platform
