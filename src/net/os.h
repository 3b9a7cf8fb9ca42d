// What the network functions ask of the operating system (net_linux.cpp,
// net_windows.cpp).
// Internal to the net library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace local_server::net_os {

struct Address {
  unsigned index = 0;  // interface index
  std::string name;
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
};

// Every usable IPv4 address (loopback included) in the system's order;
// nothing on failure.
std::optional<std::vector<Address>> ipv4_addresses();

struct Route {
  std::uint32_t destination = 0;
  unsigned index = 0;  // outgoing interface
  std::uint32_t gateway = 0;
};

// The routing table's entry that a packet to `destination` would take (no
// source address given); nothing when there is none or the look-up fails.
std::optional<Route> route_to(std::uint32_t destination);

// The socket's TCP statistics: bytes the peer acknowledged.
std::optional<std::uint64_t> tcp_bytes_acked(std::uintptr_t socket);

}  // namespace local_server::net_os
