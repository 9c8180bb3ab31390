// The X4's answer to discovery, as its firmware gives it while File Transfer
// runs: a UDP datagram holding exactly "hello" gets "crosspoint (on
// crosspoint);81" back (the device's host name and its upload socket's
// port), sent from the device's own address to the sender's address and
// port. Any other datagram gets nothing.
//
// Linux only, like the simulators.

#pragma once

#include <atomic>
#include <expected>
#include <string>

namespace sim {

// A UDP socket bound for discovery, and where.
struct DiscoveryListener {
  int fd = -1;
  std::string address;  // as bound, e.g. "0.0.0.0"
  int port = 0;         // as bound (the free port taken when 0 was asked for)
};

// Binds a UDP socket to `where`, "ADDRESS:PORT" with an IPv4 address
// ("0.0.0.0:8134" hears broadcasts too; port 0 takes a free one). Otherwise
// the complaint, for the caller's usage message.
std::expected<DiscoveryListener, std::string> listenForDiscovery(const std::string& where);

// Answers as the device does on `listener`, for as long as the process
// runs, counting every datagram that arrives in `datagrams`.
[[noreturn]] void answerDiscovery(const DiscoveryListener& listener,
                                  std::atomic<long>& datagrams);

}  // namespace sim
