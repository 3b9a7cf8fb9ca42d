// The multicast DNS query reader on arbitrary datagrams, and the reply built
// for what it matched. A match is always tulko.local, type A, ANY or AAAA,
// class IN, with the query's id (AAAA answered with the NSEC record, the A
// record beside it); the reply always reads back as one well-formed message
// that ends exactly where its length says.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "mdns/packet.h"
#include "text/text.h"

using namespace local_server;

namespace {

struct Reader {
  std::span<const std::uint8_t> d;
  std::size_t pos = 0;

  std::uint16_t u16() {
    FUZZ_CHECK(pos + 2 <= d.size());
    auto v = static_cast<std::uint16_t>((d[pos] << 8) | d[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // Our replies never compress: labels up to the zero byte.
  std::string name() {
    std::string out;
    for (;;) {
      FUZZ_CHECK(pos < d.size());
      const std::uint8_t len = d[pos++];
      FUZZ_CHECK((len & 0xC0) == 0);
      if (len == 0) return out;
      FUZZ_CHECK(pos + len <= d.size());
      out.append(reinterpret_cast<const char*>(&d[pos]), len);
      out += '.';
      pos += len;
    }
  }
};

void check_a(Reader& r, std::uint16_t rclass, std::uint32_t address) {
  FUZZ_CHECK(r.name() == "tulko.local.");
  FUZZ_CHECK(r.u16() == 1);
  FUZZ_CHECK(r.u16() == rclass);
  FUZZ_CHECK(r.u32() == 120);
  FUZZ_CHECK(r.u16() == 4);
  FUZZ_CHECK(r.u32() == address);
}

void check_nsec(Reader& r, std::uint16_t rclass) {
  FUZZ_CHECK(r.name() == "tulko.local.");
  FUZZ_CHECK(r.u16() == 47);
  FUZZ_CHECK(r.u16() == rclass);
  FUZZ_CHECK(r.u32() == 120);
  const std::uint16_t rdlength = r.u16();
  const std::size_t rdata = r.pos;
  FUZZ_CHECK(r.name() == "tulko.local.");
  r.pos += 3;
  FUZZ_CHECK(r.pos - rdata == rdlength);
}

void check_answer(const std::string* question, std::uint16_t id, bool cache_flush, std::uint32_t address,
                  MdnsAnswer answer) {
  std::array<std::uint8_t, kMdnsPacketMax> out{};
  const std::size_t size = build_mdns_answer(out, question, id, cache_flush, address, answer);
  FUZZ_CHECK(size <= out.size());
  Reader r{std::span<const std::uint8_t>(out.data(), size)};
  FUZZ_CHECK(r.u16() == id);
  FUZZ_CHECK(r.u16() == 0x8400);
  const std::uint16_t questions = r.u16();
  FUZZ_CHECK(questions == (question ? 1 : 0));
  FUZZ_CHECK(r.u16() == 1);
  FUZZ_CHECK(r.u16() == 0);
  FUZZ_CHECK(r.u16() == 1);
  if (questions) {
    const std::size_t start = r.pos;
    r.name();
    r.u16();
    r.u16();
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(&out[start]), r.pos - start) == *question);
  }
  const std::uint16_t rclass = cache_flush ? 0x8001 : 0x0001;
  if (answer == MdnsAnswer::Address) {
    check_a(r, rclass, address);
    check_nsec(r, rclass);
  } else {
    check_nsec(r, rclass);
    check_a(r, rclass, address);
  }
  FUZZ_CHECK(r.pos == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return 0;  // the responder reads at most one 1024-byte datagram
  // A copy without spare bytes around it, so a read past the end shows.
  std::vector<std::uint8_t> datagram(data, data + size);
  auto match = match_mdns_query(datagram);
  if (!match) return 0;

  FUZZ_CHECK(size >= 12 && (datagram[2] & 0x80) == 0);
  FUZZ_CHECK(match->id == ((datagram[0] << 8) | datagram[1]));
  const std::string& q = match->question;
  FUZZ_CHECK(q.size() == kMdnsNameSize + 4);
  FUZZ_CHECK(q[0] == 5 && ascii_iequal(std::string_view(q).substr(1, 5), "tulko"));
  FUZZ_CHECK(q[6] == 5 && ascii_iequal(std::string_view(q).substr(7, 5), "local"));
  FUZZ_CHECK(q[12] == 0);
  const int type = (static_cast<std::uint8_t>(q[13]) << 8) | static_cast<std::uint8_t>(q[14]);
  const int rclass = (static_cast<std::uint8_t>(q[15]) << 8) | static_cast<std::uint8_t>(q[16]);
  FUZZ_CHECK(type == 1 || type == 255 || type == 28);
  FUZZ_CHECK((match->answer == MdnsAnswer::NoIpv6) == (type == 28));
  FUZZ_CHECK((rclass & 0x7FFF) == 1);

  const std::uint32_t address = size >= 16 ? (std::uint32_t(datagram[12]) << 24) | datagram[13] : 0;
  check_answer(&q, match->id, false, address, match->answer);
  check_answer(nullptr, match->id, true, address, match->answer);
  return 0;
}
