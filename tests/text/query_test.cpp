/*
 * Checks the lookup of raw query parameters in a request target, the numeric readers built on the
 * same kind of target, and the IPv4 parser. The tests are tables of input and expected result,
 * where an empty optional stands for absent or malformed input.
 */
#include "text/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace local_server {
namespace {

// The first piece with a matching key and an '=' wins, so "b=1&c&b=2" gives 1. An empty value is
// not the same as a missing key: "b=" gives "", while no such piece gives nothing.
TEST(Query, Value) {
  struct Case {
    const char* target;
    const char* key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/a?b=1&c&b=2", "b", "1"},
      {"/a?b=1&c&b=2", "c", std::nullopt},  // a piece without '=' is skipped
      {"/a?x=1=2", "x", "1=2"},
      {"?q=1", "q", "1"},
      {"/a", "a", std::nullopt},
      {"/a?", "a", std::nullopt},
      {"/a?b=", "b", ""},
      {"/a?=5", "", "5"},
      {"/a?B=1", "b", std::nullopt},  // case-sensitive
      {"/a?bb=1&b=2", "b", "2"},      // whole key only
      {"/a?b=%20+x", "b", "%20+x"},   // raw
      {"/a?b= 1 ", "b", " 1 "},
      {"/a?b=1?c=2", "b", "1?c=2"},   // only the first '?' starts the query
      {"/a?&&b=3&", "b", "3"},
      {"/a=1?z=2", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = query_value(c.target, c.key);
    // Copied into an owning string so that both sides of the comparison have the same optional
    // type.
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.expected)
        << c.target << " " << c.key;
  }
}

// The 32-bit and 64-bit readers refuse a value out of range instead of wrapping it: 4294967296 is
// 2^32, fine for 64 bits and nothing for 32. The signed check goes its own way, taking -5 but not
// 9223372036854775808, which is 2^63.
TEST(Query, Numbers) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    bool has_i64;
  };
  const Case cases[] = {
      {"5", 5, 5, true},
      {"+5", 5, 5, true},
      {"-5", std::nullopt, std::nullopt, true},
      {"0012", 12, 12, true},
      {"", std::nullopt, std::nullopt, false},
      {"+", std::nullopt, std::nullopt, false},
      {"-", std::nullopt, std::nullopt, false},
      {"1 ", std::nullopt, std::nullopt, false},
      {"%2B5", std::nullopt, std::nullopt, false},  // not percent-decoded
      {"4294967296", 4294967296u, std::nullopt, true},
      {"18446744073709551615", 18446744073709551615u, std::nullopt, false},
      {"18446744073709551616", std::nullopt, std::nullopt, false},
      {"-9223372036854775808", std::nullopt, std::nullopt, true},
      {"9223372036854775808", 9223372036854775808u, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The trailing n=7 shows that a bad first value is final: for "n=-&n=7" the readers must give
    // nothing, not go on to 7.
    const std::string target = std::string("/api/x?o=1&n=") + c.value + "&n=7";
    EXPECT_EQ(query_u64(target, "n"), c.u64) << target;
    EXPECT_EQ(query_u32(target, "n"), c.u32) << target;
    EXPECT_EQ(query_has_i64(target, "n"), c.has_i64) << target;
  }
  EXPECT_EQ(query_u64("/api/x?o=1", "n"), std::nullopt);
  EXPECT_EQ(query_u32("/api/x", "n"), std::nullopt);
  EXPECT_FALSE(query_has_i64("/api/x?n", "n"));
}

TEST(Ipv4, StrictDottedQuad) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"192.168.0.1", 0xC0A80001u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0.254", 0x0A0000FEu},
      {"010.001.0.09", 0x0A010009u},  // leading zeros read as decimal
      {"256.0.0.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"0010.1.1.1", std::nullopt},   // at most three digits
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"1.2.3.4x", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"1.2.3.4/24", std::nullopt},
      {"", std::nullopt},
      {"1234", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace local_server
