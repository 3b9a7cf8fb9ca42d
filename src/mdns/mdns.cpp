/*
 * Answers multicast DNS queries over one IPv4 UDP socket and announces each local address once its
 * interface has joined the group. One coroutine owns the socket and alternates two jobs: a
 * periodic comparison of the current interfaces with the joined ones, and draining queued
 * datagrams whenever the socket turns readable. The platform block at the top gives both systems
 * the same small set of socket calls, so the code below it is shared. The socket must be open and
 * non-blocking before anything else runs. Its outgoing multicast interface is shared state, so it
 * is chosen again before each multicast send.
 */
#include "mdns/mdns.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "mdns/packet.h"

namespace local_server {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Kept in host byte order like the other addresses here; `to_in_addr` swaps it at the socket call.
constexpr std::uint32_t kGroup = 0xE00000FB;  // 224.0.0.251
constexpr std::size_t kReceiveBuffer = 1024;
constexpr int kIpTtl = 255;

#ifdef _WIN32
// Winsock's error codes and texts; options go by `const char*`.
using SocketLength = int;
constexpr int kAlreadyMember = WSAEADDRINUSE;
constexpr int kSendFlags = 0;
int last_socket_error() { return WSAGetLastError(); }
bool would_block(int err) { return err == WSAEWOULDBLOCK; }
std::string errno_text(int err) { return asio::error_code(err, asio::error::get_system_category()).message(); }

// The option length comes from `T`, so the caller must pass exactly the type the option expects:
// `int` for a TTL, `in_addr` for an interface, `ip_mreq` for a join.
template <typename T>
int set_ip_option(udp::socket& socket, int name, const T& value) {
  return ::setsockopt(socket.native_handle(), IPPROTO_IP, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// A datagram longer than the buffer fails with WSAEMSGSIZE: a receive error.
long receive_datagram(udp::socket& socket, std::span<std::uint8_t> buffer, sockaddr_in& from) {
  SocketLength from_len = sizeof from;
  return ::recvfrom(socket.native_handle(), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()),
                    0, reinterpret_cast<sockaddr*>(&from), &from_len);
}
#else
using SocketLength = socklen_t;
constexpr int kAlreadyMember = EADDRINUSE;
constexpr int kSendFlags = MSG_NOSIGNAL;
int last_socket_error() { return errno; }
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

template <typename T>
int set_ip_option(udp::socket& socket, int name, const T& value) {
  return ::setsockopt(socket.native_handle(), IPPROTO_IP, name, &value, sizeof value);
}

// MSG_TRUNC: the datagram's real length, so a cut one is seen as such.
long receive_datagram(udp::socket& socket, std::span<std::uint8_t> buffer, sockaddr_in& from) {
  // Read and written by the call, so it has to hold the full size again before each receive.
  SocketLength from_len = sizeof from;
  return ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&from), &from_len);
}
#endif

in_addr to_in_addr(std::uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  return a;
}

// Opens the socket; the error text when it cannot.
std::optional<std::string> open_socket(udp::socket& socket, std::uint16_t port) {
  // One error code runs through the chain: the first failure skips the remaining steps and its
  // text is returned. Address reuse has to be set before the bind to have effect on it, and
  // non-blocking mode is what lets the drain loop in `mdns_task` end instead of stalling the
  // thread on an empty queue.
  asio::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return ec.message();
  // Replies and announcements leave with IP TTL 255, as multicast DNS expects.
  const int ttl = kIpTtl;
  set_ip_option(socket, IP_MULTICAST_TTL, ttl);
  set_ip_option(socket, IP_TTL, ttl);
#ifdef _WIN32
  // A reply to a resolver that has gone would otherwise fail the next
  // receive with the ICMP "port unreachable" it brings back.
  BOOL report = FALSE;
  DWORD got = 0;
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
#endif
  return std::nullopt;
}

// Picks the interface for later multicast sends; the choice stays on the socket until the next
// call. `err` is written only on failure.
bool set_multicast_interface(udp::socket& socket, std::uint32_t address, int& err) {
  const in_addr a = to_in_addr(address);
  if (set_ip_option(socket, IP_MULTICAST_IF, a) == 0) return true;
  err = last_socket_error();
  return false;
}

// 0, or the errno of the join.
int join_group(udp::socket& socket, std::uint32_t address) {
  ip_mreq mreq{};
  mreq.imr_multiaddr = to_in_addr(kGroup);
  mreq.imr_interface = to_in_addr(address);
  if (set_ip_option(socket, IP_ADD_MEMBERSHIP, mreq) == 0) return 0;
  return last_socket_error();
}

// 0, or the errno of the send.
int send_packet(udp::socket& socket, std::span<const std::uint8_t> packet, std::uint32_t to, std::uint16_t port) {
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr = to_in_addr(to);
  dest.sin_port = htons(port);
  const auto n = ::sendto(socket.native_handle(), reinterpret_cast<const char*>(packet.data()),
                          static_cast<int>(packet.size()), kSendFlags, reinterpret_cast<const sockaddr*>(&dest),
                          sizeof dest);
  return n < 0 ? last_socket_error() : 0;
}

// Sends the same unsolicited answer twice, waiting the gap after each one, the last included: an
// address costs the caller two gaps, during which incoming queries wait in the socket's queue.
asio::awaitable<void> announce(udp::socket& socket, std::uint32_t address, const MdnsSettings& settings) {
  std::array<std::uint8_t, kMdnsPacketMax> packet{};
  const std::size_t len = build_mdns_answer(packet, nullptr, 0, true, address);
  asio::steady_timer gap(co_await asio::this_coro::executor);
  for (int i = 0; i < 2; ++i) {
    int err = 0;
    // The send runs only if the interface was set; `err` holds the code of whichever step failed.
    // A failed first round does not cancel the second.
    if (!set_multicast_interface(socket, address, err) ||
        (err = send_packet(socket, {packet.data(), len}, kGroup, settings.port)) != 0) {
      log_warn("[mdns] falha no anúncio: {}", errno_text(err));
    }
    gap.expires_after(settings.announce_gap);
    asio::error_code ec;
    co_await gap.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// An interface and one of its addresses. An interface deleted and made again
// with the same address (a cable, Wi-Fi, a VM) has a new index and lost the
// membership with the old interface: it is joined again.
using Joined = std::set<std::pair<unsigned, std::uint32_t>>;

asio::awaitable<void> check_addresses(udp::socket& socket, Joined& joined, const MdnsSettings& settings) {
  const std::vector<InterfaceAddr> current = settings.interfaces();
  std::erase_if(joined, [&](const auto& j) {
    return std::none_of(current.begin(), current.end(),
                        [&](const InterfaceAddr& i) { return i.index == j.first && i.address == j.second; });
  });
  for (const auto& entry : current) {
    if (joined.contains({entry.index, entry.address})) continue;
    const int err = join_group(socket, entry.address);
    // Address in use: the membership exists already, which is what we want.
    if (err != 0 && err != kAlreadyMember) {
      log_warn("[mdns] falha ao entrar no grupo multicast em {}: {}", ipv4_text(entry.address), errno_text(err));
      // Not recorded as joined, so the next check tries again.
      continue;
    }
    // Recorded before announcing: a failed announcement is logged but not repeated at the next
    // check.
    joined.insert({entry.index, entry.address});
    co_await announce(socket, entry.address, settings);
  }
}

// Lines that any datagram can cause, held back in a flood.
struct Limits {
  LogRateLimit receive_errors{"[mdns] erro de recepção", 1};
  LogRateLimit reply_failures{"[mdns] falha ao responder"};
};

// Interfaces are read afresh for each datagram, so a reply carries a current address even between
// two checks. No suitable address or no matching question means silence.
void answer_query(udp::socket& socket, std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                  const MdnsSettings& settings, LogRateLimit& reply_failures) {
  const std::uint32_t sender = ntohl(from.sin_addr.s_addr);
  const std::uint16_t sender_port = ntohs(from.sin_port);
  auto address = mdns_answer_address(settings.interfaces(), sender);
  if (!address) return;
  auto match = match_mdns_query(datagram);
  if (!match) return;

  std::array<std::uint8_t, kMdnsPacketMax> packet{};
  // A query from port 5353 comes from a full multicast DNS peer and is answered to the group,
  // without question or id. One from, say, port 49152 is a simple resolver: the reply goes
  // straight back to that port and repeats its question and id so it can be matched.
  const bool multicast = sender_port == 5353;
  const std::size_t len =
      multicast ? build_mdns_answer(packet, nullptr, 0, true, *address, match->answer)
                : build_mdns_answer(packet, &match->question, match->id, false, *address, match->answer);
  // Matters only for the multicast reply. A failure here does not stop the send, whose own error
  // is the one reported.
  int ignored = 0;
  (void)set_multicast_interface(socket, *address, ignored);
  const int err = multicast ? send_packet(socket, {packet.data(), len}, kGroup, settings.port)
                            : send_packet(socket, {packet.data(), len}, sender, sender_port);
  // `admit` is asked only after a failure, so successful replies do not use up the limit.
  if (err != 0 && reply_failures.admit()) log_warn("[mdns] falha ao responder: {}", errno_text(err));
}

}  // namespace

asio::awaitable<void> mdns_task(MdnsSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  if (auto error = open_socket(socket, settings.port)) {
    log_error("[mdns] falha ao abrir a porta {}: {}", settings.port, *error);
    co_return;
  }
  log_info("[mdns] respondendo como {}.local", "tulko");

  Joined joined;
  Limits limits;
  asio::steady_timer tick(ex);
  // Already due, so the first pass joins and announces before any wait.
  auto next_check = std::chrono::steady_clock::now();
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_check) {
      co_await check_addresses(socket, joined, settings);
      // A steady interval: the announcements' own seconds do not push it.
      next_check += settings.address_check;
    }
    tick.expires_at(next_check);
    // Whichever wait ends first cancels the other. Waiting for readability takes nothing from the
    // queue, so a cancelled wait loses no datagram. Errors arrive as values, not exceptions; a
    // socket error then surfaces in the receive below.
    auto which = co_await (socket.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable)) ||
                           tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Index 0 is the socket; otherwise the timer fired and the top of the loop does the check.
    if (which.index() != 0) continue;

    // Every datagram already queued, one at a time.
    for (;;) {
      sockaddr_in from{};
      const long n = receive_datagram(socket, buffer, from);
      if (n < 0) {
        const int err = last_socket_error();
        // The queue is empty: the normal end of a drain.
        if (would_block(err)) break;
        if (limits.receive_errors.admit()) log_warn("[mdns] erro de recepção: {}", errno_text(err));
        break;
      }
      // Reached where the receive reports the real length: 1500 bytes into the 1024-byte buffer
      // gives n = 1500, and the cut datagram is dropped before parsing.
      if (static_cast<std::size_t>(n) > buffer.size()) {
        if (limits.receive_errors.admit()) {
          log_warn("[mdns] erro de recepção: {}", fmt::format("datagrama de {} bytes cortado em {}", n, buffer.size()));
        }
        continue;
      }
      answer_query(socket, {buffer.data(), static_cast<std::size_t>(n)}, from, settings, limits.reply_failures);
      // Steady traffic must not hold off the address check; what is still queued makes the next
      // wait return at once.
      if (std::chrono::steady_clock::now() >= next_check) break;
    }
  }
}

}  // namespace local_server
