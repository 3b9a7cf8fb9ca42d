/*
 * Turns a received datagram into a match and a match into reply bytes, with no state kept between
 * calls. match_mdns_query walks the questions through read_question and stops at the first one it
 * can answer; its id, question text and answer kind are what build_mdns_answer takes, together
 * with an address such as mdns_answer_address picks. Every multi-byte number is read and written
 * high byte first.
 */
#include "mdns/packet.h"

#include <string_view>

#include "text/text.h"

namespace local_server {

void write_mdns_name(std::string& out) { out.append("\x05tulko\x05local\x00", kMdnsNameSize); }

namespace {

// Appends to the fixed buffer without checking its end, so build_mdns_answer has to make sure
// beforehand that everything fits.
class Writer {
 public:
  explicit Writer(std::array<std::uint8_t, kMdnsPacketMax>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_[len_++] = v; }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view b) {
    for (char c : b) u8(static_cast<std::uint8_t>(c));
  }
  std::size_t size() const { return len_; }

 private:
  std::array<std::uint8_t, kMdnsPacketMax>& out_;
  std::size_t len_ = 0;
};

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeAny = 255;
constexpr std::uint16_t kTypeNsec = 47;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kCacheFlush = 0x8000;
constexpr std::uint32_t kTtl = 120;
constexpr int kMaxPointers = 8;

}  // namespace

// The 78 in the size check is what goes out besides the question: 12 header bytes, 27 for the A
// record (13 name, 2 type, 2 class, 4 TTL, 2 length, 4 address) and 39 for the NSEC record. That
// leaves 434 bytes for the question; a longer one is dropped and the reply goes out without it.
std::size_t build_mdns_answer(std::array<std::uint8_t, kMdnsPacketMax>& out, const std::string* question,
                              std::uint16_t id, bool cache_flush, std::uint32_t address, MdnsAnswer answer) {
  // A question longer than the room left is never built by the parser (a
  // name fits in the 1024-byte datagram), but the buffer is fixed.
  if (question && question->size() > kMdnsPacketMax - 78) question = nullptr;
  std::string name;
  write_mdns_name(name);
  const std::uint16_t rclass = cache_flush ? (kCacheFlush | kClassIn) : kClassIn;
  Writer w(out);
  w.u16(id);
  // Response bit (0x8000) and authoritative bit (0x0400).
  w.u16(0x8400);
  w.u16(question ? 1 : 0);
  // One answer, no authority record, one additional record. Both records are written in either
  // case, so these counts hold whatever is asked.
  w.u16(1);
  w.u16(0);
  w.u16(1);
  if (question) w.bytes(*question);
  auto a_record = [&] {
    w.bytes(name);
    w.u16(kTypeA);
    w.u16(rclass);
    w.u32(kTtl);
    w.u16(4);
    w.u32(address);
  };
  auto nsec_record = [&] {
    w.bytes(name);
    w.u16(kTypeNsec);
    w.u16(rclass);
    w.u32(kTtl);
    // 13 bytes of name, then window number, bitmap length and one bitmap byte. Bits count from the
    // high end, so 0x40 is bit 1, type A.
    w.u16(16);
    w.bytes(name);
    w.u8(0);
    w.u8(1);
    w.u8(0x40);  // only type A exists
  };
  // Only the order tells the answer from the additional record: the first one written is the
  // answer.
  if (answer == MdnsAnswer::Address) {
    a_record();
    nsec_record();
  } else {
    nsec_record();
    a_record();
  }
  return w.size();
}

namespace {

std::uint16_t read_u16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

struct Question {
  // Views into the datagram, valid only as long as its bytes are.
  std::vector<std::string_view> labels;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::size_t end = 0;  // where the next question starts
};

// Nothing when the name, type or class run past the datagram or a ninth
// pointer comes.
std::optional<Question> read_question(std::span<const std::uint8_t> d, std::size_t pos) {
  Question q;
  // Type and class follow the first pointer, not the place it leads to, so that position is kept
  // for after the walk.
  std::optional<std::size_t> after_first_pointer;
  int pointers = 0;
  for (;;) {
    if (pos >= d.size()) return std::nullopt;
    const std::uint8_t len = d[pos];
    if (len == 0) {
      ++pos;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= d.size() || ++pointers > kMaxPointers) return std::nullopt;
      if (!after_first_pointer) after_first_pointer = pos + 2;
      // The low 14 bits are an offset from the datagram's start: C0 0C leads to byte 12. An offset
      // past the end is caught at the top of the loop, and a circle of pointers ends at the
      // pointer limit.
      pos = static_cast<std::size_t>(((len & 0x3F) << 8) | d[pos + 1]);
      continue;
    }
    if (pos + 1 + len > d.size()) return std::nullopt;
    // Only two labels can ever match; more are walked but not kept.
    if (q.labels.size() < 3) q.labels.emplace_back(reinterpret_cast<const char*>(&d[pos + 1]), len);
    pos += 1 + static_cast<std::size_t>(len);
  }
  if (after_first_pointer) pos = *after_first_pointer;
  if (pos + 4 > d.size()) return std::nullopt;
  q.type = read_u16(d, pos);
  q.rclass = read_u16(d, pos + 2);
  q.end = pos + 4;
  return q;
}

bool names_us(const Question& q) {
  // Since a third label is kept, tulko.local.example counts three and does not match.
  return q.labels.size() == 2 && ascii_iequal(q.labels[0], "tulko") && ascii_iequal(q.labels[1], "local");
}

}  // namespace

std::optional<MdnsMatch> match_mdns_query(std::span<const std::uint8_t> d) {
  if (d.size() < 12) return std::nullopt;
  if (d[2] & 0x80) return std::nullopt;  // QR: a response
  const std::uint16_t count = read_u16(d, 4);
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto q = read_question(d, pos);
    // Without a readable question the start of the next is unknown, so the whole query is given
    // up.
    if (!q) return std::nullopt;
    pos = q->end;
    if (!names_us(*q)) continue;
    // The class's top bit is masked off for the comparison, so 0x8001 passes as IN, but it is
    // copied as received into the question below.
    if ((q->type != kTypeA && q->type != kTypeAny && q->type != kTypeAaaa) || (q->rclass & 0x7FFF) != kClassIn) {
      continue;
    }
    MdnsMatch match;
    match.id = read_u16(d, 0);
    if (q->type == kTypeAaaa) match.answer = MdnsAnswer::NoIpv6;
    for (auto label : q->labels) {
      match.question.push_back(static_cast<char>(label.size()));
      match.question.append(label);
    }
    match.question.push_back('\0');
    match.question.push_back(static_cast<char>(q->type >> 8));
    match.question.push_back(static_cast<char>(q->type & 0xFF));
    match.question.push_back(static_cast<char>(q->rclass >> 8));
    match.question.push_back(static_cast<char>(q->rclass & 0xFF));
    return match;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> mdns_answer_address(const std::vector<InterfaceAddr>& interfaces,
                                                 std::uint32_t sender) {
  for (const auto& i : interfaces) {
    if ((i.address & i.netmask) == (sender & i.netmask)) return i.address;
  }
  if (interfaces.empty()) return std::nullopt;
  return interfaces.front().address;
}

}  // namespace local_server
