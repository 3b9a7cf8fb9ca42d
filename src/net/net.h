// The machine's IPv4 addresses and its route towards the public internet,
// asked of the operating system anew at every call (addresses come and go;
// nothing is cached). Short blocking calls, safe from any thread or task.
// The async wait for an address and the network watch are in net/watch.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_server {

// Addresses are IPv4 in host byte order, as parse_ipv4 gives them.

// One IPv4 address of one network interface.
struct InterfaceAddr {
  std::string name;  // the interface's name as the system reports it
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  // The interface's index: an interface deleted and made again gets a new one.
  unsigned index = 0;
  bool operator==(const InterfaceAddr&) const = default;
};

// The route the machine would take towards the public internet.
struct DefaultRoute {
  std::string interface_name;
  std::uint32_t gateway = 0;  // 0.0.0.0 for a route without next hop
  bool operator==(const DefaultRoute&) const = default;
};

// Only the routing table is asked about this address; nothing is sent to it.
inline constexpr std::uint32_t kRouteProbeAddress = 0x08080808;  // 8.8.8.8

// Usable (preferred) IPv4 addresses of the machine in the order the system
// lists them, without 127.x.x.x. Empty when the enumeration fails.
std::vector<InterfaceAddr> ipv4_interfaces();

// The route towards 8.8.8.8 when it is a default route (destination
// 0.0.0.0), named by its interface; nothing otherwise or on failure.
std::optional<DefaultRoute> default_route();

// "address/prefix-length" of the interface's first address in
// ipv4_interfaces (names compared byte for byte), or nothing.
std::optional<std::string> interface_cidr(std::string_view name);
// The same over a given list.
std::optional<std::string> interface_cidr_in(const std::vector<InterfaceAddr>& list, std::string_view name);

// Dotted decimal.
std::string ipv4_text(std::uint32_t address);
// Number of 1 bits of a netmask.
int netmask_bits(std::uint32_t netmask);

// The bytes of a connected TCP socket's stream that its peer has
// acknowledged so far (a count that only grows); nothing where the system
// does not tell. `socket` is the native handle.
std::optional<std::uint64_t> tcp_bytes_acked(std::uintptr_t socket);

// The DNS servers a resolv.conf text names: every line (split at line feeds)
// that begins with "nameserver " gives the rest of it, trimmed of white space.
std::vector<std::string> resolv_conf_nameservers(std::string_view text);

}  // namespace local_server
