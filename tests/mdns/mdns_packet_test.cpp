// Replies byte for byte, the query reader on hand-built datagrams and the
// choice of the address an asker gets.
#include <gtest/gtest.h>

#include <string>

#include "mdns/packet.h"

namespace local_server {
namespace {

// The explicit length keeps the closing zero byte of the root label, where a plain C string
// conversion would stop: 1 + 5 + 1 + 5 + 1 = 13 bytes.
const std::string kName("\x05tulko\x05local\x00", 13);

std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// `address` must be the four raw bytes, first octet first, because the data length is fixed at 4.
// With the 13-byte name the record takes 13 + 2 + 2 + 4 + 2 + 4 = 27 bytes; the TTL bytes
// 0x00000078 are 120 s.
std::string a_record(std::uint16_t rclass, std::string_view address) {
  return kName + u16(1) + u16(rclass) + std::string("\x00\x00\x00\x78", 4) + u16(4) + std::string(address);
}

// Same owner, TTL and bitmap (only A) in both kinds of reply.
std::string nsec_record(std::uint16_t rclass) {
  // Data length 16 is the 13 name bytes plus 3 bitmap bytes: window 0, one byte long, and 0x40,
  // whose second highest bit marks type 1 (A). The whole record is 39 bytes.
  return kName + u16(47) + u16(rclass) + std::string("\x00\x00\x00\x78", 4) + u16(16) + kName +
         std::string("\x00\x01\x40", 3);
}

// The answer and the NSEC record after the header (and question).
std::string records(std::uint16_t rclass, std::string_view address) {
  return a_record(rclass, address) + nsec_record(rclass);
}

std::string built(const std::string* question, std::uint16_t id, bool flush, std::uint32_t address,
                  MdnsAnswer answer = MdnsAnswer::Address) {
  std::array<std::uint8_t, kMdnsPacketMax> out{};
  const std::size_t n = build_mdns_answer(out, question, id, flush, address, answer);
  return {reinterpret_cast<const char*>(out.data()), n};
}

TEST(MdnsPacket, GoldenReplies) {
  const std::string multicast = built(nullptr, 0, true, 0xC0A8010A);
  // 12 header bytes + 27 for the A record + 39 for the NSEC record.
  ASSERT_EQ(multicast.size(), 78u);
  EXPECT_EQ(multicast, u16(0) + u16(0x8400) + u16(0) + u16(1) + u16(0) + u16(1) + records(0x8001, "\xC0\xA8\x01\x0A"));

  // Upper case and the top class bit show that the question comes back byte for byte, while the
  // records carry the lower-case name and, without the flush flag, plain class 1.
  const std::string question = std::string("\x05TULKO\x05local\x00", 13) + u16(1) + u16(0x8001);
  const std::string unicast = built(&question, 0xBEEF, false, 0x0A000005);
  // The 78 bytes of the multicast form plus the 17 of the question (13 name, 2 type, 2 class).
  ASSERT_EQ(unicast.size(), 95u);
  EXPECT_EQ(unicast, u16(0xBEEF) + u16(0x8400) + u16(1) + u16(1) + u16(0) + u16(1) + question +
                         records(0x0001, std::string("\x0A\x00\x00\x05", 4)));
}

TEST(MdnsPacket, GoldenNoIpv6Replies) {
  // The NSEC record answers, the A record comes beside it.
  const std::string multicast = built(nullptr, 0, true, 0xC0A8010A, MdnsAnswer::NoIpv6);
  // Swapping the two records changes neither the size nor the header counts: one answer, no
  // authority, one additional.
  ASSERT_EQ(multicast.size(), 78u);
  EXPECT_EQ(multicast, u16(0) + u16(0x8400) + u16(0) + u16(1) + u16(0) + u16(1) + nsec_record(0x8001) +
                           a_record(0x8001, "\xC0\xA8\x01\x0A"));

  const std::string question = kName + u16(28) + u16(1);
  const std::string unicast = built(&question, 0xBEEF, false, 0x0A000005, MdnsAnswer::NoIpv6);
  ASSERT_EQ(unicast, u16(0xBEEF) + u16(0x8400) + u16(1) + u16(1) + u16(0) + u16(1) + question + nsec_record(1) +
                         a_record(1, std::string("\x0A\x00\x00\x05", 4)));
}

// A query header with the given flags and question count.
std::string header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd) {
  return u16(id) + u16(flags) + u16(qd) + u16(0) + u16(0) + u16(0);
}

std::string question(std::string_view name_bytes, std::uint16_t type, std::uint16_t rclass) {
  return std::string(name_bytes) + u16(type) + u16(rclass);
}

std::optional<MdnsMatch> match(const std::string& d) {
  return match_mdns_query({reinterpret_cast<const std::uint8_t*>(d.data()), d.size()});
}

// A name at offset 12 (after the header) that is `hops` pointers long: each
// pointer names the next one, the last names tulko.local written after them.
std::string pointer_chain(int hops, std::uint16_t type = 1) {
  // Id 7 sets these datagrams apart from the table's others, which use id 1; the id check in the
  // QueryReader loop relies on it.
  std::string d = header(7, 0, 1);
  // question: pointer to 12+6 (skipping the question's own pointer, type and class)
  const std::size_t first_extra = 18;
  // Offset 18 is 12 header + 2 pointer + 2 type + 2 class bytes. With hops = 2 the question points
  // to 18, the pointer there points to 20, and the name starts at 20. With hops = 1 the loop adds
  // nothing and the name itself starts at 18.
  d += u16(static_cast<std::uint16_t>(0xC000 | first_extra)) + u16(type) + u16(1);
  for (int i = 1; i < hops; ++i) d += u16(static_cast<std::uint16_t>(0xC000 | (first_extra + 2 * i)));
  d += kName;
  return d;
}

TEST(MdnsPacket, QueryReader) {
  const std::string ours = question(kName, 1, 1);
  const std::string upper = question(std::string("\x05TuLkO\x05LOCAL\x00", 13), 1, 0x8001);
  struct Case {
    const char* what;
    std::string datagram;
    std::optional<std::string> question;  // what the reply copies; none: no reply
    MdnsAnswer answer = MdnsAnswer::Address;
  };
  // Types 1 and 255 give an address answer and 28 the no-IPv6 one, in class 1 with or without its
  // top bit. Questions are read in order: the first match wins even if broken bytes follow, but a
  // broken question ends the reading before a later match. 0xC00C points at its own offset 12,
  // hence the loop. 0xC012 is offset 18, just after the 6 bytes of the other label, so it names
  // tulko.local.
  const Case cases[] = {
      {"A", header(1, 0, 1) + ours, ours},
      {"ANY", header(1, 0, 1) + question(kName, 255, 1), question(kName, 255, 1)},
      {"upper case, unicast-response bit", header(1, 0, 1) + upper, upper},
      {"AAAA", header(1, 0, 1) + question(kName, 28, 1), question(kName, 28, 1), MdnsAnswer::NoIpv6},
      {"AAAA, unicast-response bit", header(1, 0, 1) + question(kName, 28, 0x8001), question(kName, 28, 0x8001),
       MdnsAnswer::NoIpv6},
      {"AAAA class CH", header(1, 0, 1) + question(kName, 28, 3), std::nullopt},
      {"MX", header(1, 0, 1) + question(kName, 15, 1), std::nullopt},
      {"AAAA then A: the first", header(1, 0, 2) + question(kName, 28, 1) + ours, question(kName, 28, 1),
       MdnsAnswer::NoIpv6},
      {"A then AAAA: the first", header(1, 0, 2) + ours + question(kName, 28, 1), ours},
      {"class CH", header(1, 0, 1) + question(kName, 1, 3), std::nullopt},
      {"other.local", header(1, 0, 1) + question(std::string("\x05other\x05local\x00", 13), 1, 1), std::nullopt},
      {"a.tulko.local", header(1, 0, 1) + question(std::string("\x01" "a") + kName, 1, 1), std::nullopt},
      {"tulko", header(1, 0, 1) + question(std::string("\x05tulko\x00", 7), 1, 1), std::nullopt},
      {"QR set", header(1, 0x8400, 1) + ours, std::nullopt},
      {"no question", header(1, 0, 0) + ours, std::nullopt},
      {"short header", header(1, 0, 1).substr(0, 11), std::nullopt},
      {"cut question", header(1, 0, 1) + ours.substr(0, 15), std::nullopt},
      {"no type and class", header(1, 0, 1) + kName, std::nullopt},
      {"label past the end", header(1, 0, 1) + std::string("\x05tul", 4), std::nullopt},
      {"pointer past the end", header(1, 0, 1) + std::string("\xC0", 1), std::nullopt},
      {"pointer to nowhere", header(1, 0, 1) + u16(0xC0FF) + u16(1) + u16(1), std::nullopt},
      {"pointer loop", header(1, 0, 1) + u16(0xC00C) + u16(1) + u16(1), std::nullopt},
      {"second question", header(1, 0, 2) + question(std::string("\x05other\x05local\x00", 13), 1, 1) +
                              question(kName, 255, 1),
       question(kName, 255, 1)},
      // The second question points into the first: the reply writes the name out.
      {"compressed second question", header(1, 0, 2) + question(std::string("\x05other") + kName, 28, 1) +
                                         u16(0xC012) + u16(1) + u16(1),
       ours},
      {"eight pointers", pointer_chain(8), ours},
      {"nine pointers", pointer_chain(9), std::nullopt},
      {"match before a broken question", header(1, 0, 2) + ours + std::string("\x09x", 2), ours},
      {"broken question before a match", header(1, 0, 2) + std::string("\x3Fx", 2) + ours, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = match(c.datagram);
    // Must be fatal: when the two sides disagree, the code below would read an empty optional.
    ASSERT_EQ(got.has_value(), c.question.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->question, *c.question) << c.what;
      EXPECT_EQ(got->answer, c.answer) << c.what;
      // The id is big-endian in the first two bytes: 0, 7 for the pointer chains and 0, 1 for the
      // rest.
      EXPECT_EQ(got->id, c.datagram[0] == 0 && c.datagram[1] == 7 ? 7 : 1) << c.what;
    }
  }
}

TEST(MdnsPacket, AnswerAddress) {
  const std::vector<InterfaceAddr> two = {{"eth0", 0xC0A8010A, 0xFFFFFF00}, {"wlan0", 0x0A000005, 0xFF000000}};
  struct Case {
    std::uint32_t sender;
    std::optional<std::uint32_t> address;
  };
  const Case cases[] = {
      {0x0A010203, 0x0A000005},  // 10.1.2.3
      {0xAC100009, 0xC0A8010A},  // 172.16.0.9: the first listed
      {0xC0A801FE, 0xC0A8010A},  // 192.168.1.254
      {0xC0A80201, 0xC0A8010A},  // 192.168.2.1: outside the /24
  };
  for (const auto& c : cases) EXPECT_EQ(mdns_answer_address(two, c.sender), c.address) << std::hex << c.sender;
  // With no interfaces there is nothing to fall back to, so the result is empty.
  EXPECT_FALSE(mdns_answer_address({}, 0x0A010203));
}

}  // namespace
}  // namespace local_server
