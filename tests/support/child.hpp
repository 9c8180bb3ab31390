// Runs the program under test as a child process with pipes on its standard
// streams, so tests can watch what it prints while it waits for input.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Millis = std::chrono::milliseconds;

struct ChildOptions {
  std::vector<std::string> args;                    // after the program name
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::string cwd;                                  // "" keeps the current one
  std::string program;                              // "" is the program under test
  bool wrap = false;  // `program` is a copy of the program under test: wrap it too
  // Standard input and output are a pseudo-terminal of `columns` by 24, as
  // in a terminal window; standard error stays a pipe. What is read from standard
  // output is then what the terminal is given (line feeds come as "\r\n"),
  // and writeIn() types; closeIn() stops typing but is no end of input.
  bool terminal = false;
  unsigned short columns = 80;  // the terminal's width
  // The network namespace to run in, as a path such as /proc/PID/ns/net; ""
  // keeps this process's own.
  std::string netns;
  // Run in a new network namespace of its own, which has only a loopback
  // interface, and that down.
  bool newNetwork = false;
  // A file that the child sees as /etc/hosts, in a mount namespace of its
  // own; "" keeps the system's.
  std::string hostsFile;
};

struct ChildResult {
  int exitCode = -1;  // -1 when it was killed
  std::string out;
  std::string err;
  // The child's peak resident memory, -1 if unknown. The child starts as a
  // copy of this process, so that copy's memory is a floor under the figure.
  long maxRssKb = -1;
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output until it contains `needle` or `limit` passes;
  // returns everything read from it so far.
  std::string readOutUntil(const std::string& needle, Millis limit);
  // True while the child has not exited.
  bool running();
  int pid() const { return pid_; }
  void writeIn(const std::string& bytes);
  void closeIn();
  // Asks the child to stop (SIGTERM), as a simulator is stopped.
  void terminate();
  // Closes standard input unless already closed, waits for the exit (killing
  // the child after `limit`) and returns all it printed.
  ChildResult finish(Millis limit = Millis{30000});

 private:
  void pump(int timeoutMs);
  int pid_ = -1;
  bool terminal_ = false;
  bool reaped_ = false;
  int status_ = 0;
  long maxRssKb_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
};

// Runs the program to the end with standard input `input` (then closed).
ChildResult runProgram(const ChildOptions& options, const std::string& input = "",
                       Millis limit = Millis{30000});

// The base URL of simulator `sim` (x4-sim or varnel-sim, just started), read
// from the line it prints once it listens; "" (and a test failure) when it
// does not print it within 10 s.
std::string simulatorUrl(Child& sim);

// The program under test: $VXS_TEST_PROGRAM, or the one built with the tests.
// $VXS_TEST_WRAPPER (for instance a Windows emulator) is run in front of it
// and of copies of it.
std::string programPath();

// The words of $VXS_TEST_WRAPPER; none when it is unset or blank.
std::vector<std::string> wrapperWords();

// Whether the program under test runs under Wine.
bool underWine();

// A fresh empty folder under the system's temporary folder.
std::string makeTempDir();
void writeFile(const std::string& path, const std::string& bytes);
// The whole file at `path`; "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace testing_support
