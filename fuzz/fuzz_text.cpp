// The text helpers against plain reference versions: decimal and JSON number
// parsers against 128-bit arithmetic, UTF-8 checks, cuts and trims, the
// query readers, and the IPv4 parser's round trip.
#include <cstdio>
#include <limits>
#include <string>

#include "fuzz_util.h"
#include "json/json.h"
#include "text/query.h"
#include "text/text.h"

using namespace local_server;

namespace {

using u128 = unsigned __int128;
// Ceiling for digits_value. It lies above 2^64 - 1, so a clamped number still compares as too
// large for the 64-bit and 32-bit limits below.
constexpr u128 kCap = u128(1) << 100;  // far beyond every range checked here

// An empty text is not a number, which is also what makes ref_decimal refuse a lone "+" or "-".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

u128 digits_value(std::string_view s) {
  u128 v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Clamping after each digit keeps the next v * 10 + 9 under 2^104, so a digit run of any
    // length cannot wrap around to a small value.
    if (v > kCap) v = kCap;
  }
  return v;
}

// Optional single sign from `signs`, then digits only: the magnitude and the
// sign, or nothing.
std::optional<std::pair<u128, bool>> ref_decimal(std::string_view s, std::string_view signs) {
  bool negative = false;
  // At most one sign is removed: "+-5" leaves "-5", which all_digits refuses.
  if (!s.empty() && signs.find(s[0]) != std::string_view::npos) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  return std::pair{digits_value(s), negative};
}

// JSON number grammar; the integer part's digits (with the sign) and whether
// an exponent follows.
struct JsonNum {
  bool negative;
  // A view into the parsed text, without the minus sign; `negative` carries that.
  std::string_view whole;
  bool has_exp;
};
std::optional<JsonNum> ref_json_number(std::string_view s) {
  std::size_t i = 0;
  JsonNum n{false, {}, false};
  if (i < s.size() && s[i] == '-') {
    n.negative = true;
    ++i;
  }
  std::size_t start = i;
  // A leading zero is the whole integer part: for "012" the scan stops at the 1 and the final
  // length check refuses the text.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return std::nullopt;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  n.whole = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t f = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == f) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    n.has_exp = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t e = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == e) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return n;
}

// Length of the valid UTF-8 character at `i`, 0 when there is none.
std::size_t ref_utf8_char(std::string_view s, std::size_t i) {
  // Reads without a bounds check: the caller must pass i below s.size(), and later bytes are read
  // only after the length test.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms, so two-byte characters
  // need no minimum check later.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80 for zero, and values past the last code point, which
  // F4 can still reach.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

std::size_t ref_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = ref_utf8_char(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::optional<std::string_view> ref_query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // The first match wins and the value stays undecoded: "/?a=1&a=2" gives "1" for "a". A pair
    // without "=" is skipped, and an empty key matches "=x".
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string whole(fuzz::as_text(data, size));  // own copy: no spare bytes
  const std::string_view s = whole;

  // Decimal parsers.
  const auto du = ref_decimal(s, "+");
  const auto u64 = parse_u64_decimal(s);
  // Too large must mean no value, not a wrapped one: 18446744073709551616 has a reference value
  // but must not parse.
  FUZZ_CHECK(u64.has_value() == (du && du->first <= std::numeric_limits<std::uint64_t>::max()));
  if (u64) FUZZ_CHECK(*u64 == du->first);
  const auto u32 = parse_u32_decimal(s);
  FUZZ_CHECK(u32.has_value() == (du && du->first <= std::numeric_limits<std::uint32_t>::max()));
  if (u32) FUZZ_CHECK(*u32 == du->first);
  const auto di = ref_decimal(s, "+-");
  const auto i64 = parse_i64_decimal(s);
  const u128 max_pos = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further, so -9223372036854775808 parses while the same digits
  // without the sign do not.
  FUZZ_CHECK(i64.has_value() == (di && di->first <= max_pos + (di->second ? 1 : 0)));
  if (i64) {
    // Negating the smallest int64 would overflow, so one is added before the negation and given
    // back in 128 bits.
    const u128 magnitude = *i64 < 0 ? u128(-(*i64 + 1)) + 1 : u128(*i64);
    // "-0" has a minus sign in the reference but parses to 0, which is not negative; hence the
    // test for a nonzero magnitude.
    FUZZ_CHECK(magnitude == di->first && (*i64 < 0) == (di->second && di->first != 0));
  }

  // JSON numbers.
  const auto jn = ref_json_number(s);
  FUZZ_CHECK(json_number_f64(s).has_value() == jn.has_value());
  const auto ji = json_number_i64(s);
  FUZZ_CHECK(ji.has_value() == jn.has_value());
  // With an exponent only acceptance is compared. Without one, the fraction is dropped, so "-2.9"
  // must give -2, and values out of range saturate.
  if (jn && !jn->has_exp) {
    const u128 m = digits_value(jn->whole);
    std::int64_t expect;
    if (!jn->negative) {
      expect = m > max_pos ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(m);
    } else {
      // A magnitude of exactly 2^63 also takes the first branch, where the minimum is its exact
      // value.
      expect = m > max_pos ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
    }
    FUZZ_CHECK(*ji == expect);
  }

  // UTF-8.
  const std::size_t prefix = utf8_valid_prefix(s);
  FUZZ_CHECK(prefix == ref_valid_prefix(s));
  FUZZ_CHECK(utf8_valid(s) == (prefix == s.size()));
  for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{3}, s.size() / 2, s.size(), s.size() + 1}) {
    const std::size_t cut = utf8_cut(s, max);
    FUZZ_CHECK(cut <= max && cut <= s.size());
    // The cut == s.size() test must come first, as s[cut] would otherwise be read past the end.
    FUZZ_CHECK(cut == 0 || cut == s.size() || (static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80);
    if (utf8_valid(s)) FUZZ_CHECK(utf8_valid(s.substr(0, cut)));
  }

  // Trims give a piece of the text, without spaces at its ends.
  const std::string_view ta = trim_ascii(s);
  // The position is checked only for a non-empty result; an empty view need not point into the
  // text.
  FUZZ_CHECK(ta.empty() || (ta.data() >= s.data() && ta.data() + ta.size() <= s.data() + s.size()));
  FUZZ_CHECK(ta.empty() || (!ascii_space(ta.front()) && !ascii_space(ta.back())));
  const std::string_view tu = trim_unicode(s);
  FUZZ_CHECK(tu.empty() || (tu.data() >= s.data() && tu.data() + tu.size() <= s.data() + s.size()));
  FUZZ_CHECK(tu.size() <= s.size());
  if (utf8_valid(s)) FUZZ_CHECK(utf8_valid(tu));
  FUZZ_CHECK(trim_unicode(tu) == tu);
  FUZZ_CHECK(trim_ascii(ta) == ta);

  // Case-blind compare: symmetric, and equal to itself in another case.
  const std::string_view left = s.substr(0, s.size() / 2), right = s.substr(s.size() / 2);
  FUZZ_CHECK(ascii_iequal(left, right) == ascii_iequal(right, left));
  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  FUZZ_CHECK(ascii_iequal(s, upper));

  // Query readers: the key is what comes before the first zero byte.
  std::string_view key, target = s;
  // Without a zero byte the key stays empty and the whole input is the target.
  if (auto nul = s.find('\0'); nul != std::string_view::npos) {
    key = s.substr(0, nul);
    target = s.substr(nul + 1);
  }
  const auto v = query_value(target, key);
  FUZZ_CHECK(v == ref_query_value(target, key));
  FUZZ_CHECK(query_u64(target, key) == (v ? parse_u64_decimal(*v) : std::nullopt));
  FUZZ_CHECK(query_u32(target, key) == (v ? parse_u32_decimal(*v) : std::nullopt));
  FUZZ_CHECK(query_has_i64(target, key) == (v && parse_i64_decimal(*v).has_value()));

  // IPv4: what parses prints back to a text that parses to the same address;
  // any four bytes print to a text that parses back to them.
  if (auto a = parse_ipv4(s)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", *a >> 24, (*a >> 16) & 255, (*a >> 8) & 255, *a & 255);
    FUZZ_CHECK(parse_ipv4(buf) == a);
    FUZZ_CHECK(s.size() <= 15);
  }
  if (size >= 4) {
    const std::uint32_t a = std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 | std::uint32_t(data[2]) << 8 | data[3];
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
    FUZZ_CHECK(parse_ipv4(buf) == a);
  }
  return 0;
}
