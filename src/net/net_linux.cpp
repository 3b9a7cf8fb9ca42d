// Linux: addresses and routes through rtnetlink. The route question is the
// one `ip route get fibmatch` asks: which table entry would carry a packet
// to the destination; no packet is sent.
#include "net/os.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace local_server::net_os {
namespace {

// Room for one datagram of the kernel's answer; a longer one makes exchange fail rather than be
// read in part.
constexpr std::size_t kReceiveSize = 65536;
constexpr int kDumpAttempts = 3;

// Copies the bytes, so the pointer needs no particular alignment. The value stays in the byte
// order it arrived in; callers apply ntohl to addresses but not to indexes or flags.
std::uint32_t read_u32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls f(type, payload, payload_size) for every well-formed attribute of a
// netlink attribute block.
template <typename F>
void for_each_attribute(const unsigned char* p, std::size_t size, F&& f) {
  while (size >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, p, sizeof a);
    // A length below the header's own size would make the payload size wrap, and one above the
    // rest would lead past the block, so either ends the walk.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > size) return;
    f(a.rta_type, p + RTA_LENGTH(0), static_cast<std::size_t>(a.rta_len - RTA_LENGTH(0)));
    // Attributes start on 4-byte boundaries: one of 7 bytes takes up 8. The last may come without
    // its padding, and stopping at step >= size keeps the subtraction below from wrapping.
    std::size_t step = RTA_ALIGN(a.rta_len);
    if (step >= size) return;
    p += step;
    size -= step;
  }
}

// Owns one rtnetlink socket meant for a single exchange. The constructor reports no failure
// itself: it leaves fd_ at -1, and exchange then returns false.
class RouteSocket {
 public:
  RouteSocket() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    // The kernel answers at once; the time-out only guards against a hang.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The port id is left at 0 so that the kernel picks a free one; getsockname reads it back,
    // because exchange recognises its own answers by it.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t len = sizeof local;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = local.nl_pid;
  }
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Sends `request` and hands each message of the answer to on_message.
  // False when anything fails, the kernel answers with an error, or a dump
  // was interrupted by a change (its content may then be inconsistent).
  template <typename F>
  bool exchange(nlmsghdr* request, F&& on_message) {
    if (fd_ < 0) return false;
    // A fixed number is enough because each caller opens a new socket for each request. Using one
    // socket for several requests would need a number that changes.
    const std::uint32_t seq = 1;
    request->nlmsg_seq = seq;
    request->nlmsg_pid = 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request->nlmsg_len)) return false;

    // NLM_F_DUMP is made of two bits, so both must be set; a test for non-zero would also take one
    // of them alone for a dump.
    const bool dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    bool interrupted = false;
    // Elements of 32 bits give the buffer the alignment that the nlmsghdr casts below need.
    std::vector<std::uint32_t> buffer(kReceiveSize / sizeof(std::uint32_t));
    auto* base = reinterpret_cast<unsigned char*>(buffer.data());
    for (;;) {
      sockaddr_nl from{};
      socklen_t from_len = sizeof from;
      // With MSG_TRUNC the return value is the datagram's full length even when the buffer held
      // less, which is how the check below notices a cut answer.
      ssize_t n = ::recvfrom(fd_, base, kReceiveSize, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (static_cast<std::size_t>(n) > kReceiveSize) return false;  // truncated
      if (from.nl_pid != 0) continue;                                 // not from the kernel

      std::size_t left = static_cast<std::size_t>(n);
      unsigned char* p = base;
      while (left >= sizeof(nlmsghdr)) {
        auto* h = reinterpret_cast<nlmsghdr*>(p);
        // Checked before any other field is used: a shorter length could stall the walk, a longer
        // one would run past the received bytes.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) return false;
        // Messages with another sequence number or port id are stepped over, not treated as
        // errors.
        if (h->nlmsg_seq == seq && h->nlmsg_pid == port_) {
          if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
            nlmsgerr e;
            std::memcpy(&e, NLMSG_DATA(h), sizeof e);
            // Error code 0 is a plain acknowledgement and counts as success.
            return e.error == 0 && !interrupted;
          }
          // Only remembered here: the walk goes on to the end of the dump, and the result is then
          // false.
          if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
          if (h->nlmsg_type == NLMSG_DONE) {
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
              int status;
              std::memcpy(&status, NLMSG_DATA(h), sizeof status);
              if (status < 0) return false;
            }
            return !interrupted;
          }
          on_message(h);
          // A single look-up is answered by one message without NLMSG_DONE, so another receive
          // would only wait for the time-out.
          if (!dump) return true;
        }
        std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
        if (step >= left) break;
        p += step;
        left -= step;
      }
    }
  }

 private:
  int fd_ = -1;
  std::uint32_t port_ = 0;
};

// Prefix 24 shifts by 8 and gives 0xffffff00. Prefix 0 is handled apart because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t netmask_of(unsigned prefix) {
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xffffffffu;
  return 0xffffffffu << (32 - prefix);
}

// Parses one RTM_NEWADDR message; nothing for another family or an address
// that is not in the preferred state.
std::optional<Address> parse_address(const nlmsghdr* h, std::map<unsigned, std::string>& names) {
  // The length check also keeps the attribute size computed below from wrapping.
  if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_SPACE(sizeof(ifaddrmsg))) return std::nullopt;
  ifaddrmsg m;
  std::memcpy(&m, NLMSG_DATA(h), sizeof m);
  if (m.ifa_family != AF_INET) return std::nullopt;

  // The header has room for only 8 flag bits. IFA_FLAGS carries the full 32 and replaces them when
  // present.
  std::uint32_t flags = m.ifa_flags;
  std::optional<std::uint32_t> local, address;
  const auto* attrs = reinterpret_cast<const unsigned char*>(h) + NLMSG_SPACE(sizeof(ifaddrmsg));
  for_each_attribute(attrs, h->nlmsg_len - NLMSG_SPACE(sizeof(ifaddrmsg)), [&](unsigned type, const unsigned char* p, std::size_t n) {
    if (n < 4) return;
    switch (type) {
      case IFA_LOCAL: local = ntohl(read_u32(p)); break;
      case IFA_ADDRESS: address = ntohl(read_u32(p)); break;
      case IFA_FLAGS: flags = read_u32(p); break;
      default: break;
    }
  });
  // Leaves out addresses still being checked for duplicates, those that failed that check and
  // those past their preferred lifetime.
  if (flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) return std::nullopt;
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  if (!local) local = address;
  if (!local) return std::nullopt;

  // An interface with several addresses is looked up by name once per dump.
  auto it = names.find(m.ifa_index);
  if (it == names.end()) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(m.ifa_index, name)) return std::nullopt;  // interface just went away
    it = names.emplace(m.ifa_index, name).first;
  }
  return Address{m.ifa_index, it->second, *local, netmask_of(m.ifa_prefixlen)};
}

}  // namespace

std::optional<std::vector<Address>> ipv4_addresses() {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    // Each attempt starts with a new socket, list and name map, so nothing from an interrupted
    // dump gets into the next one.
    RouteSocket socket;
    struct {
      nlmsghdr h;
      ifaddrmsg m;
    } request{};
    request.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.h.nlmsg_type = RTM_GETADDR;
    request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.m.ifa_family = AF_INET;

    std::vector<Address> out;
    std::map<unsigned, std::string> names;
    bool ok = socket.exchange(&request.h, [&](const nlmsghdr* h) {
      if (auto a = parse_address(h, names)) out.push_back(std::move(*a));
    });
    if (ok) return out;
  }
  return std::nullopt;
}

std::optional<Route> route_to(std::uint32_t destination) {
  RouteSocket socket;
  alignas(nlmsghdr) unsigned char request[NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(sizeof(std::uint32_t))] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(request);
  // Header and rtmsg take 16 + 12 = 28 bytes and the destination attribute 4 + 4 = 8, so the
  // request is 36 bytes long.
  h->nlmsg_len = NLMSG_SPACE(sizeof(rtmsg)) + RTA_LENGTH(sizeof(std::uint32_t));
  h->nlmsg_type = RTM_GETROUTE;
  h->nlmsg_flags = NLM_F_REQUEST;
  auto* m = static_cast<rtmsg*>(NLMSG_DATA(h));
  m->rtm_family = AF_INET;
  // All 32 bits count: the question is about one host, not a network.
  m->rtm_dst_len = 32;
  m->rtm_flags = RTM_F_FIB_MATCH;  // the table entry, not a cached host route
  auto* dst = reinterpret_cast<rtattr*>(request + NLMSG_SPACE(sizeof(rtmsg)));
  dst->rta_type = RTA_DST;
  dst->rta_len = RTA_LENGTH(sizeof(std::uint32_t));
  const std::uint32_t wire = htonl(destination);
  std::memcpy(RTA_DATA(dst), &wire, sizeof wire);

  std::optional<Route> found;
  bool ok = socket.exchange(h, [&](const nlmsghdr* reply) {
    if (reply->nlmsg_type != RTM_NEWROUTE || reply->nlmsg_len < NLMSG_SPACE(sizeof(rtmsg))) return;
    rtmsg r;
    std::memcpy(&r, NLMSG_DATA(reply), sizeof r);
    if (r.rtm_family != AF_INET) return;
    // The destination stays 0 when the reply has no RTA_DST, as for a default route; default_route
    // in net.cpp tests for that 0.
    Route route;
    bool has_interface = false;
    const auto* attrs = reinterpret_cast<const unsigned char*>(reply) + NLMSG_SPACE(sizeof(rtmsg));
    for_each_attribute(attrs, reply->nlmsg_len - NLMSG_SPACE(sizeof(rtmsg)),
                       [&](unsigned type, const unsigned char* p, std::size_t n) {
      if (type == RTA_DST && n >= 4) {
        route.destination = ntohl(read_u32(p));
      } else if (type == RTA_OIF && n >= 4) {
        route.index = read_u32(p);
        has_interface = true;
      } else if (type == RTA_GATEWAY && n >= 4) {
        route.gateway = ntohl(read_u32(p));
      } else if (type == RTA_MULTIPATH && !has_interface && n >= sizeof(rtnexthop)) {
        // Several next hops: the first one stands for the route.
        rtnexthop hop;
        std::memcpy(&hop, p, sizeof hop);
        // The hop's own length bounds its nested attributes, so it must cover its header and stay
        // within the payload.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > n) return;
        route.index = static_cast<unsigned>(hop.rtnh_ifindex);
        has_interface = true;
        for_each_attribute(p + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0),
                           [&](unsigned t, const unsigned char* q, std::size_t k) {
          if (t == RTA_GATEWAY && k >= 4) route.gateway = ntohl(read_u32(q));
        });
      }
    });
    // A route that names no outgoing interface is reported as none.
    if (has_interface) found = route;
  });
  if (!ok) return std::nullopt;
  return found;
}

std::optional<std::uint64_t> tcp_bytes_acked(std::uintptr_t socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less of the structure.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace local_server::net_os
