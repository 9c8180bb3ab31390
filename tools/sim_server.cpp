#include "sim_server.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <sys/prctl.h>
#include <system_error>
#include <thread>
#include <utility>

namespace sim {

namespace {

// The server's worker threads. The server hands each accepted connection over
// as one task, which serves all of that connection's requests; so each task
// is counted as a connection and begins with the connection delay.
class ConnectionPool : public httplib::ThreadPool {
 public:
  ConnectionPool(std::atomic<long>* connections, int delayMs)
      : httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT),
        connections_(connections),
        delayMs_(delayMs) {}

  void enqueue(std::function<void()> serve) override {
    if (connections_) ++*connections_;
    httplib::ThreadPool::enqueue([serve = std::move(serve), delayMs = delayMs_] {
      pauseMs(delayMs);
      serve();
    });
  }

 private:
  std::atomic<long>* connections_;
  int delayMs_;
};

}  // namespace

void pauseMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void handleStopSignals(std::function<void()> onStop) {
  // Delays end as close to their time as the system allows (the default
  // slack lets every sleep run some 50 us long); threads started later inherit it.
  prctl(PR_SET_TIMERSLACK, 1UL);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onStop = std::move(onStop)] {
    int sig = 0;
    sigwait(&set, &sig);
    onStop();
  }).detach();
}

int serveOnLoopback(httplib::Server& server, const char* self, const Listening& how) {
  server.new_task_queue = [connections = how.connections, delayMs = how.connectDelayMs] {
    return new ConnectionPool(connections, delayMs);
  };
  server.set_keep_alive_max_count(how.keepAliveMax);
  // Like most web servers, it sends without Nagle's algorithm.
  server.set_tcp_nodelay(true);
  // Without the library's default SO_REUSEPORT, so that a port already in
  // use is refused instead of shared with another process.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Idle keep-alive connections could hold the server for seconds, so the
  // process ends shortly after the stop even if they have not let go.
  handleStopSignals([&server, onStop = how.onStop] {
    if (onStop) onStop();
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::_Exit(0);
  });
  int port = how.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << self << ": cannot listen on 127.0.0.1:" << how.port << "\n";
    return 1;
  }
  std::cout << how.name << " listening on " << (how.https ? "https" : "http")
            << "://127.0.0.1:" << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace sim
