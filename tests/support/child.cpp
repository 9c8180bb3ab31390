/*
 * Starts a program for a test and collects what it prints, how it ended and its peak memory. The
 * Child constructor settles arguments, environment and streams before it forks; the forked side
 * enters its namespaces, takes the streams and execs. From then on pump() moves output into
 * outBuf_ and errBuf_ for readOutUntil() and finish(), and sets a stream to -1 once it ends. The
 * exit is collected once, by running(), finish() or the destructor, and reaped_ keeps the pid from
 * being used after that.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

std::string programPath() {
  if (const char* p = std::getenv("VXS_TEST_PROGRAM"); p && *p) return p;
  return VXS_PROGRAM;
}

// Splits at white space with no quoting, so a wrapper path that contains a space would become two
// words.
std::vector<std::string> wrapperWords() {
  std::vector<std::string> words;
  if (const char* w = std::getenv("VXS_TEST_WRAPPER"); w && *w) {
    std::istringstream in(w);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// Looks at the first word alone, folder included: "/opt/wine/bin/run" counts, "env wine" does not.
bool underWine() {
  const std::vector<std::string> words = wrapperWords();
  return !words.empty() && words.front().find("wine") != std::string::npos;
}

// The failure added here does not end the test, so callers must check for "". `first` has to
// outlive `m`, which points into it.
std::string simulatorUrl(Child& sim) {
  const std::string first = sim.readOutUntil("\n", Millis{10000});
  std::smatch m;
  if (!std::regex_search(first, m, std::regex(R"(listening on (https?://[0-9.]+:\d+))"))) {
    ADD_FAILURE() << "simulator did not start: " << first;
    return "";
  }
  return m[1];
}

std::string makeTempDir() {
  std::string tmpl = "/tmp/vxs-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Child::Child(const ChildOptions& options) {
  std::vector<std::string> argv;
  // Other programs, such as /bin/sh, run without the wrapper unless `wrap` is set.
  if (options.program.empty() || options.wrap) argv = wrapperWords();
  argv.push_back(options.program.empty() ? programPath() : options.program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != kv.npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Tests decide the settings; the developer's own must not leak in.
  for (const char* name : {"VARNEL_URL", "XTEINK_DEVICE_HOST", "http_proxy", "HTTP_PROXY",
                           "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.erase(name);
  }
  // Applied after the removals above, so a test can still set a proxy variable on purpose.
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  int inPipe[2], outPipe[2], errPipe[2];
  // Without O_CLOEXEC the child would keep a copy of its own input's writing end and never see end
  // of input after closeIn(). The copies dup2 makes on 0, 1 and 2 do not carry the flag.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  terminal_ = options.terminal;
  if (terminal_) {
    // The terminal takes the place of the standard input and output pipes:
    // its controlling side is read and typed into, the other side is the
    // child's.
    int controller = -1, device = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = options.columns;
    if (::openpty(&controller, &device, nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::fcntl(controller, F_SETFD, FD_CLOEXEC);
    ::fcntl(device, F_SETFD, FD_CLOEXEC);
    // A second descriptor for the same side, so that in_ and out_ can be closed separately:
    // closeIn() must not end the reading.
    const int typing = ::fcntl(controller, F_DUPFD_CLOEXEC, 0);
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) ::close(fd);
    inPipe[0] = outPipe[1] = device;
    inPipe[1] = typing;
    outPipe[0] = controller;
  }
  // These point into argv and envStrings, which must not change from here on. They are built
  // before the fork so that the child need not allocate.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const char* netns = options.netns.empty() ? nullptr : options.netns.c_str();
  const bool newNetwork = options.newNetwork;
  const char* hosts = options.hostsFile.empty() ? nullptr : options.hostsFile.c_str();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The exit codes tell a failed setup apart: 125 for a namespace or mount, 126 for the folder,
    // 127 when nothing could be executed.
    if (netns != nullptr) {
      const int ns = ::open(netns, O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(125);
    }
    if (newNetwork && ::unshare(CLONE_NEWNET) != 0) ::_exit(125);
    // The mounts are made private before the bind, or the replaced /etc/hosts could spread to the
    // system's own mount namespace.
    if (hosts != nullptr &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
      ::_exit(125);
    }
    // TIOCSCTTY needs a session leader that has no controlling terminal yet, which setsid()
    // provides.
    if (terminal_) {
      ::setsid();
      ::ioctl(inPipe[0], TIOCSCTTY, 0);
    }
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Comes after the namespace and hosts paths are opened, so those are relative to the parent's
    // folder, while a relative program path is relative to `cwd`.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  // With a terminal this is the same descriptor as inPipe[0], closed just above.
  if (!terminal_) ::close(outPipe[1]);
  ::close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Waits up to `timeoutMs` for either stream, then reads at most once from each. poll() skips
// negative descriptors, so a stream that has ended drops out.
void Child::pump(int timeoutMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return;
  char buf[65536];
  int* fdp[2] = {&out_, &err_};
  std::string* bufs[2] = {&outBuf_, &errBuf_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up can come without POLLIN; the read is still needed, as its 0 or error is what
    // closes the stream.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(*fdp[i], buf, sizeof buf);
    if (n > 0) {
      bufs[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*fdp[i]);
      *fdp[i] = -1;
    }
  }
}

// Text from earlier reads counts too: a needle already in outBuf_ returns at once, and the result
// may run on past it.
std::string Child::readOutUntil(const std::string& needle, Millis limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (outBuf_.find(needle) == std::string::npos && out_ >= 0 &&
         std::chrono::steady_clock::now() < end) {
    pump(20);
  }
  return outBuf_;
}

// Also collects the exit: wait4 gives 0 while the child runs, and the pid once, when it has ended.
bool Child::running() {
  if (reaped_) return false;
  int status = 0;
  rusage usage{};
  if (::wait4(pid_, &status, WNOHANG, &usage) != pid_) return true;
  reaped_ = true;
  status_ = status;
  maxRssKb_ = usage.ru_maxrss;
  return false;
}

void Child::writeIn(const std::string& bytes) {
  if (in_ >= 0) [[maybe_unused]] auto n = ::write(in_, bytes.data(), bytes.size());
}

void Child::closeIn() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::terminate() {
  if (!reaped_) ::kill(pid_, SIGTERM);
}

ChildResult Child::finish(Millis limit) {
  closeIn();
  const auto end = std::chrono::steady_clock::now() + limit;
  // Output is drained before the exit is waited for, since a child blocked on a full pipe would
  // never exit.
  while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < end) {
    // A terminal stays open while anything the child started holds it, so
    // once the child has ended, what it wrote is taken and reading stops.
    if (terminal_ && !running()) {
      const std::size_t before = outBuf_.size() + errBuf_.size();
      pump(100);
      if (outBuf_.size() + errBuf_.size() == before) break;
      continue;
    }
    pump(20);
  }
  ChildResult r;
  // A child may close its streams and run on, so it gets what is left of the same limit.
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      rusage usage{};
      ::wait4(pid_, &status_, 0, &usage);
      reaped_ = true;
      maxRssKb_ = usage.ru_maxrss;
      break;
    }
    ::usleep(5000);
  }
  r.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  r.out = outBuf_;
  r.err = errBuf_;
  r.maxRssKb = maxRssKb_;
  return r;
}

ChildResult runProgram(const ChildOptions& options, const std::string& input, Millis limit) {
  Child child(options);
  child.writeIn(input);
  return child.finish(limit);
}

}  // namespace testing_support
