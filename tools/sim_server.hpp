// What the loopback simulators share: reading their numeric options
// (count_arg.hpp), delays, stopping on SIGINT or SIGTERM, and running an
// ordinary web server (cpp-httplib) on 127.0.0.1 with an optional delay on
// each new connection. x4-sim serves on raw sockets instead
// (device_server.hpp), to behave on the wire as the X4.

#pragma once

#include <httplib.h>

#include "count_arg.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace sim {

// Sleeps `ms` milliseconds; returns at once when `ms` is 0 or less.
void pauseMs(int ms);

// Prepares a simulator's process before any thread has started: sets the
// timer slack to its minimum, so that the delays end on time in every thread
// started later; makes writes to a closed connection fail instead of ending
// the process; and blocks SIGINT and SIGTERM in all threads, while a thread of
// its own waits for either and then calls `onStop`, which must end the process.
void handleStopSignals(std::function<void()> onStop);

// How serveOnLoopback runs the server.
struct Listening {
  std::string name;            // starts the "listening on" line, e.g. "x4-sim"
  int port = 0;                // on 127.0.0.1; 0 takes any free port
  std::size_t keepAliveMax = 1;  // requests per connection; 1 closes after each answer
  int connectDelayMs = 0;      // waited on each new connection before its first request
  bool https = false;          // the server speaks TLS: the line names https://
  std::atomic<long>* connections = nullptr;  // when given, counts the connections accepted
  std::function<void()> onStop;  // when given, runs on SIGINT or SIGTERM before the stop
};

// Serves `server` (its routes and handlers already set) on loopback until
// SIGINT or SIGTERM, and returns the exit status for main.
//
// Call it before any thread has started: it prepares the process with
// handleStopSignals, whose stop runs `onStop`, stops the server and ends the
// process with status 0 some 300 ms later even if idle keep-alive connections
// still hold it.
//
// Answers go out without Nagle's algorithm, as ordinary web servers send
// them, and the listening socket is not shared (no SO_REUSEPORT), so a port
// in use is refused. When the port cannot
// be bound it writes "SELF: cannot listen on 127.0.0.1:PORT" to standard
// error and returns 1; otherwise it writes "NAME listening on
// http://127.0.0.1:PORT" (https:// when `how.https`; the port taken) to
// standard output, flushes it, and
// serves; it returns 0 when the server stops without error, 1 otherwise.
int serveOnLoopback(httplib::Server& server, const char* self, const Listening& how);

}  // namespace sim
