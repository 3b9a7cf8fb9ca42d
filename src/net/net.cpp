/*
 * Builds the network answers the rest of the program uses from the raw lists and routes of net_os,
 * and formats them as text. Nothing is kept between calls, so two calls in a row may see different
 * addresses. Addresses are numbers in host byte order, with the first octet in the top byte.
 */
#include "net/net.h"

#include <bit>

#include <fmt/core.h>

#include "net/os.h"
#include "text/text.h"

namespace local_server {

std::vector<InterfaceAddr> ipv4_interfaces() {
  std::vector<InterfaceAddr> out;
  auto all = net_os::ipv4_addresses();
  if (!all) return out;
  for (auto& a : *all) {
    if ((a.address >> 24) == 127) continue;
    out.push_back(InterfaceAddr{std::move(a.name), a.address, a.netmask, a.index});
  }
  return out;
}

std::optional<DefaultRoute> default_route() {
  // The route carries only an interface index, so a second question to the system finds the name.
  // An interface without an IPv4 address entry gives no route here.
  auto route = net_os::route_to(kRouteProbeAddress);
  // A more specific route towards the probe means no way out to the internet.
  if (!route || route->destination != 0) return std::nullopt;
  auto all = net_os::ipv4_addresses();
  if (!all) return std::nullopt;
  // The route is named by its interface's first address entry; loopback
  // addresses count here.
  for (auto& a : *all) {
    if (a.index == route->index) return DefaultRoute{std::move(a.name), route->gateway};
  }
  return std::nullopt;
}

std::optional<std::string> interface_cidr_in(const std::vector<InterfaceAddr>& list, std::string_view name) {
  for (const auto& a : list) {
    if (a.name == name) return fmt::format("{}/{}", ipv4_text(a.address), netmask_bits(a.netmask));
  }
  return std::nullopt;
}

std::optional<std::string> interface_cidr(std::string_view name) {
  return interface_cidr_in(ipv4_interfaces(), name);
}

std::optional<std::uint64_t> tcp_bytes_acked(std::uintptr_t socket) { return net_os::tcp_bytes_acked(socket); }

std::string ipv4_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

int netmask_bits(std::uint32_t netmask) { return std::popcount(netmask); }

std::vector<std::string> resolv_conf_nameservers(std::string_view text) {
  constexpr std::string_view kPrefix = "nameserver ";
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a further line feed the line takes all that is left, and the emptied text ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.size() >= kPrefix.size() && line.substr(0, kPrefix.size()) == kPrefix) {
      out.emplace_back(trim_unicode(line.substr(kPrefix.size())));
    }
  }
  return out;
}

}  // namespace local_server
