// The IP Helper side of the network functions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>

#include <cstddef>
#include <string>

#include "net/os.h"
#include "platform/windows/wide.h"

namespace local_server::net_os {

namespace {

// The host bits are shifted out: prefix 20 shifts by 12 and gives 0xFFFFF000. A shift by 32 is
// undefined, hence the separate case for prefix 0.
std::uint32_t netmask_of(unsigned prefix) {
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix);
}

}  // namespace

std::optional<std::vector<Address>> ipv4_addresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list may grow between the size query and the call: ask again.
  ULONG size = 16 * 1024;
  // When the buffer is too small, the call stores the size it needs in `size`, and the next pass
  // allocates that much. After four passes the overflow is returned as a failure.
  std::string buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, '\0');
    rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  // A machine without addresses gives an empty list, which callers can tell from a failed call.
  if (rc == ERROR_NO_DATA) return std::vector<Address>{};
  if (rc != NO_ERROR) return std::nullopt;

  std::vector<Address> out;
  // The entries and what they point to lie inside `buffer`, so it must stay unchanged during the
  // walk; names and addresses are copied out.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    std::string name = a->FriendlyName != nullptr ? platform::narrow(a->FriendlyName) : std::string();
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      if (u->DadState != IpDadStatePreferred) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      out.push_back(Address{a->IfIndex, name, ntohl(in->sin_addr.s_addr), netmask_of(u->OnLinkPrefixLength)});
    }
  }
  return out;
}

std::optional<Route> route_to(std::uint32_t destination) {
  // GetBestRoute2 is the newer call, but Wine answers it "not supported".
  MIB_IPFORWARDROW row{};
  // Addresses go in and come back in network byte order. Source 0 leaves the choice of source
  // address open.
  if (GetBestRoute(htonl(destination), 0, &row) != NO_ERROR) return std::nullopt;
  return Route{ntohl(row.dwForwardDest), static_cast<unsigned>(row.dwForwardIfIndex), ntohl(row.dwForwardNextHop)};
}

std::optional<std::uint64_t> tcp_bytes_acked(std::uintptr_t socket) {
  // Sent and not in flight any more is what the peer acknowledged.
  DWORD version = 0;
  // The version number passed in must agree with this structure: version 0 goes with TCP_INFO_v0.
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0 ||
      got < sizeof info || info.BytesOut < info.BytesInFlight) {
    // Also covers more bytes in flight than sent, where the unsigned subtraction below would wrap
    // to a huge count.
    return std::nullopt;
  }
  // With 5000 bytes sent and 1200 in flight, 3800 are acknowledged.
  return info.BytesOut - info.BytesInFlight;
}

}  // namespace local_server::net_os
