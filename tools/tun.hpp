// TUN devices for the simulators: a point-to-point link whose far end is a
// process rather than a network, so that a packet the system sends on it is
// read from a file descriptor and a packet written there is received by the
// system. delay-line passes them between two namespaces; x4-sim --stack lwip
// hands them to lwIP.
//
// Linux only, like the simulators; making a device needs the right to make
// network devices in the current network namespace (root, or root inside a
// user namespace where /dev/net/tun may be opened).

#pragma once

#include <expected>
#include <string>

namespace sim {

// Makes TUN device `name` in the current network namespace, bare IP packets
// (no header before them), with IPv4 address `self` and `peer` at the other
// end, and brings it up, with loopback. Returns its descriptor, which
// blocks unless `nonBlocking`; or what failed, and why.
std::expected<int, std::string> makeTun(const std::string& name, const std::string& self,
                                        const std::string& peer, bool nonBlocking);

// Routes IPv4 address `to` (alone) through device `name`, in the current
// namespace. Nothing on success; otherwise what failed, and why.
std::expected<void, std::string> routeThrough(const std::string& name, const std::string& to);

// Lets the current namespace's system forward IPv4 packets from one of its
// devices to another. Nothing on success; otherwise what failed, and why.
std::expected<void, std::string> forwardIpv4();

}  // namespace sim
