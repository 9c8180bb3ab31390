#include "platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h, which would bring in the older winsock.h.
#include <winsock2.h>
#include <windows.h>
// mstcpip.h builds on winsock2.h.
#include <mstcpip.h>
// shellapi.h builds on declarations from windows.h, so it comes after it.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#endif

namespace platform {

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
        const DWORD chunk = static_cast<DWORD>(utf16PieceLength(std::wstring_view(p, left), 8192));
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

std::string directoryOf(std::string_view path) { return windowsDirectoryOf(path); }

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

#endif

std::string windowsDirectoryOf(std::string_view path) {
  const auto cut = path.find_last_of("\\/:");
  if (cut == path.npos) return {};
  // Keep the separator of a drive's root ("C:\", "\\?\C:\") or a bare
  // drive ("C:"): a separator right after a colon is a root's.
  if (path[cut] == ':' || (cut > 0 && path[cut - 1] == ':')) {
    return std::string(path.substr(0, cut + 1));
  }
  return std::string(path.substr(0, cut));
}

const Env& systemEnv() {
  static const SystemEnv env;
  return env;
}

}  // namespace platform
