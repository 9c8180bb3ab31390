// lwIP, the X4's own TCP/IP stack, as the sockets of x4-sim's server
// (x4-sim --stack lwip): lwIP 2.1.3 from Debian's source with the X4's
// options (lwip/lwipopts.h) and what its build does differently
// (scripts/patches/lwip-2.1.3-*.patch), on the Unix port's threads.
//
// It runs on a TUN device that it makes in the current network namespace: a
// point-to-point link whose system end has one address and whose far end,
// lwIP, has another, the device's. A thread reads each IPv4 packet that the
// system sends on it and hands it to lwIP; lwIP's packets are written back.
// Clients in the namespace reach the device through the system's end; with
// the system forwarding, so do those behind another link of the namespace
// (the benchmark's delay line).
//
// Linux only, like the simulators.

#pragma once

#include <expected>
#include <memory>
#include <string>

#include "device_server.hpp"

namespace sim {

// The link lwIP runs on.
struct LwipLink {
  std::string device;   // the TUN device's name
  std::string system;   // the system's address at its end
  std::string address;  // lwIP's address, at the far end
  // When not "", each packet on the link is written to this file as a line
  // (see LwipSockets::wireLine).
  std::string wireLog;
};

class LwipSockets : public ServerSockets {
 public:
  // Ends every connection that lwIP holds in TIME_WAIT, as two minutes of
  // the device's rest would, and returns how many there were.
  virtual long rest() = 0;
  // How many connections lwIP holds in TIME_WAIT now.
  virtual long timeWaits() = 0;
};

// Starts lwIP on `link`; call it before the server, in the thread that
// serves, with the signals that the process waits for already blocked (the
// stack's threads inherit the mask). Otherwise what failed.
std::expected<std::unique_ptr<LwipSockets>, std::string> startLwip(const LwipLink& link);

}  // namespace sim
