// The packets of the multicast DNS responder, as pure functions: the reading
// of a query (bounded by the datagram, at most 8 compression pointers), the
// reply for tulko.local and the choice of the address to answer with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/net.h"

namespace local_server {

inline constexpr std::size_t kMdnsPacketMax = 512;
inline constexpr std::size_t kMdnsNameSize = 13;  // 5 tulko 5 local 0

// Appends the name uncompressed.
void write_mdns_name(std::string& out);

// What a reply answers: the A record (an A or ANY question), with the NSEC
// record beside it saying no other type exists; or, to an AAAA question, that
// NSEC record as the answer with the A record beside it, so that dual-stack
// resolvers need not wait for their time-out.
enum class MdnsAnswer { Address, NoIpv6 };

// The reply into `out` (at most 512 bytes): with a question (its bytes as
// they go out: name uncompressed, type, class) a unicast reply, else a
// multicast reply or announcement. Its length.
std::size_t build_mdns_answer(std::array<std::uint8_t, kMdnsPacketMax>& out, const std::string* question,
                              std::uint16_t id, bool cache_flush, std::uint32_t address,
                              MdnsAnswer answer = MdnsAnswer::Address);

// The query's first question for tulko.local, type A, ANY or AAAA, class IN,
// as the reply copies it: the name written out uncompressed with its labels
// as received, then the query's type and class. Nothing for a response, a
// query without such a question, or one that breaks the bounds.
struct MdnsMatch {
  std::uint16_t id = 0;
  std::string question;
  MdnsAnswer answer = MdnsAnswer::Address;
};
std::optional<MdnsMatch> match_mdns_query(std::span<const std::uint8_t> datagram);

// The first interface whose network holds the sender, else the first one.
std::optional<std::uint32_t> mdns_answer_address(const std::vector<InterfaceAddr>& interfaces,
                                                 std::uint32_t sender);

}  // namespace local_server
