/*
 * Checks the text helpers: UTF-8 validation and cutting, trimming, ASCII case comparison, and the
 * conversion of JSON and plain decimal numbers. The number tests pin down two policies that must
 * not be mixed up: the JSON conversion to a 64-bit integer saturates at the limits, while the
 * plain decimal parsers give nothing when a value does not fit.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace local_server {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The prefix is the count of bytes before the first broken or unfinished character, so "ab\xC3"
// gives 2. The last two rows aim at a scan that takes eight ASCII bytes at a time: in one the bad
// byte comes right after two full steps, in the other a two-byte character begins at byte 15, the
// last of the second step, and the prefix is 15 + 2 + 1 = 18.
TEST(Utf8, ValidityAndValidPrefix) {
  struct Case {
    std::string text;
    std::size_t prefix;  // == size when valid
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {std::string("a\0b", 3), 3},            // NUL is a character
      {"caf\xC3\xA9", 5},                     // é
      {"\xE2\x82\xAC", 3},                    // €
      {"\xF0\x9F\x98\x80", 4},                // U+1F600
      {"\xF4\x8F\xBF\xBF", 4},                // U+10FFFF
      {"ab\xC3", 2},                          // cut inside a character
      {"\xE2\x82", 0},
      {"\x80", 0},                            // lone continuation byte
      {"\xC0\xAF", 0},                        // overlong '/'
      {"\xC1\xBF", 0},
      {"\xE0\x9F\xBF", 0},                    // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0},                // overlong four-byte form
      {"\xED\xA0\x80", 0},                    // surrogate D800
      {"\xED\x9F\xBF", 3},                    // U+D7FF
      {"\xF4\x90\x80\x80", 0},                // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xC3\x28", 0},                        // lead byte followed by ASCII
      {"0123456789abcdef\xFFxyz", 16},        // past the eight-byte ASCII steps
      {"0123456789abcde\xC3\xA9z\xE2\x82", 18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid_prefix(c.text), c.prefix) << c.text;
    // The two functions must agree: a text is valid exactly when its valid prefix is the whole of
    // it.
    EXPECT_EQ(utf8_valid(c.text), c.prefix == c.text.size()) << c.text;
  }
}

// The limit is in bytes and the result is the largest character boundary not above it. For "a"
// plus a two-byte character, a limit of 2 falls inside the second character and gives 1. A limit
// past the end gives the length of the text.
TEST(Utf8, CutEndsOnCharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t expected;
  };
  const std::string e = "a\xC3\xA9";            // a é  (1 + 2 bytes)
  const std::string emoji = "x\xF0\x9F\x98\x80";  // x + 4 bytes
  const Case cases[] = {
      {e, 0, 0},  {e, 1, 1},     {e, 2, 1},     {e, 3, 3},     {e, 100, 3},
      {"\xE2\x82\xAC", 1, 0},    {"\xE2\x82\xAC", 2, 0},       {"\xE2\x82\xAC", 3, 3},
      {emoji, 2, 1},             {emoji, 4, 1}, {emoji, 5, 5}, {"", 5, 0},
      {"abc", 2, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_cut(c.text, c.max), c.expected) << c.text << " " << c.max;
}

// Trimming works on whole characters, not bytes. A lone \xA0 is therefore not taken for U+00A0,
// and in "x \xC2" the broken byte at the end also protects the space before it.
TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\xA0x\xC2\xA0", "x"},                      // U+00A0
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},              // U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},              // U+2028, U+2029
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+0085 U+1680 .. U+200A U+202F U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},              // nor is the byte order mark
      {"", ""},
      {" \xC2\xA0\t", ""},
      {"x \xC2", "x \xC2"},                            // a broken character is kept
      {"\xA0x", "\xA0x"},
      {" \xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.text), c.expected) << c.text;
}

TEST(Trim, AsciiWhiteSpaceOnly) {
  EXPECT_EQ(trim_ascii("\t\v\f x y \r\n"), "x y");
  EXPECT_EQ(trim_ascii(""), "");
  EXPECT_EQ(trim_ascii("   "), "");
  // The no-break space stays here, though trim_unicode removes it. The two functions are not
  // interchangeable.
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(AsciiCase, EqualIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(ascii_iequal("Content-Length", "content-length"));
  EXPECT_TRUE(ascii_iequal("", ""));
  EXPECT_FALSE(ascii_iequal("Host", "Hos"));
  EXPECT_FALSE(ascii_iequal("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
  // The second bytes, A9 and 89, differ by just the bit that separates ASCII cases, so a
  // comparison that masks that bit without checking for letters would fail here.
  EXPECT_FALSE(ascii_iequal("\xc3\xa9", "\xc3\x89"));  // no folding outside ASCII
}

// Fractions are cut toward zero and values out of range stop at kMax or kMin, while text that
// breaks the JSON grammar gives nothing. The exponent counts before the cut: 15e-1 is 1.5 and
// gives 1. An exponent too long for any integer type must still saturate by sign, except on a zero
// mantissa: 0e99999999999 is 0. Unlike a parser that skips white space, this one refuses " 1" and
// "1 ".
TEST(JsonNumber, ToInt64) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-42", -42},
      {"1.9", 1},
      {"-1.9", -1},
      {"0.999", 0},
      {"-0.5", 0},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1e+3", 1000},
      {"15e-1", 1},
      {"-15e-1", -1},
      {"1.5e2", 150},
      {"1e-400", 0},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"1e99999999999999999999", kMax},
      {"-1e99999999999999999999", kMin},
      {"0e99999999999", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775806", kMax - 1},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775807", kMin + 1},
      {"-9223372036854775809", kMin},
      {"9007199254740993", 9007199254740993},  // exact, not rounded through a double
      {"1718123456789.75", 1718123456789},
      {"9223372036854775807.9", kMax},
      {"\"5\"", std::nullopt},
      {"01", std::nullopt},
      {"-01", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"1,", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number_i64(c.text), c.expected) << c.text;
}

// Magnitudes beyond a double become infinity and those too small become 0, so a caller may receive
// an infinite value from well-formed text.
TEST(JsonNumber, ToDouble) {
  EXPECT_EQ(json_number_f64("1.5"), 1.5);
  EXPECT_EQ(json_number_f64("-2.5e2"), -250.0);
  EXPECT_EQ(json_number_f64("0"), 0.0);
  EXPECT_EQ(json_number_f64("1e-400"), 0.0);
  EXPECT_EQ(json_number_f64("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_number_f64("-1e400"), -std::numeric_limits<double>::infinity());
  // A huge mantissa with a small negative exponent is still a huge number.
  EXPECT_EQ(json_number_f64("1" + std::string(400, '0') + "e-5"), std::numeric_limits<double>::infinity());
  // The mirror case: the value is 10^-401 times 10^5, or 10^-396, far below the smallest double,
  // although its exponent is positive.
  EXPECT_EQ(json_number_f64("0." + std::string(400, '0') + "1e5"), 0.0);
  EXPECT_EQ(json_number_f64("\"1\""), std::nullopt);
  EXPECT_EQ(json_number_f64("1.0."), std::nullopt);
  // The standard library's own conversions accept these words, but JSON does not, so they have to
  // be refused before or after such a call.
  EXPECT_EQ(json_number_f64("inf"), std::nullopt);
  EXPECT_EQ(json_number_f64("nan"), std::nullopt);
}

// Converting a double outside the integer's range is undefined in C++, so the limits must be
// tested first. The edge is delicate: kMax itself has no exact double and rounds up to 2^63, which
// is already too large. The largest double that fits is 2^63 - 1024 = 9223372036854774784. NaN
// gives 0.
TEST(JsonNumber, SaturateInt64) {
  struct Case {
    double value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {-9.3e18, kMin},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {1e300, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(saturate_i64(c.value), c.expected) << c.value;
}

// One leading '+' is accepted by all three parsers, a '-' by the signed one. Leading zeros are
// allowed, unlike in JSON, and the long zero-padded row shows that overflow must be judged by
// value and not by the number of digits. One past a limit gives nothing: 9223372036854775808 is
// refused as signed, where json_number_i64 returns kMax.
TEST(Decimal, StrictParsers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
  };
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"5", 5, 5, 5},
      {"+5", 5, 5, 5},
      {"-5", std::nullopt, std::nullopt, -5},
      {"007", 7, 7, 7},
      {"-007", std::nullopt, std::nullopt, -7},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt, std::nullopt},
      {"5 6", std::nullopt, std::nullopt, std::nullopt},
      {"0x5", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"\xD9\xA3", std::nullopt, std::nullopt, std::nullopt},  // a non-ASCII digit
      {"4294967295", 4294967295u, 4294967295u, 4294967295},
      {"4294967296", 4294967296u, std::nullopt, 4294967296},
      {"9223372036854775807", 9223372036854775807u, std::nullopt, kMax},
      {"9223372036854775808", 9223372036854775808u, std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, std::nullopt, kMin},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615u, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"000000000000000000000000018446744073709551615", 18446744073709551615u, std::nullopt, std::nullopt},
  };
  // Every text goes through the three parsers, so a row also shows where their ranges part:
  // 4294967296 fits both 64-bit types but not the 32-bit one.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64_decimal(c.text), c.u64) << c.text;
    EXPECT_EQ(parse_u32_decimal(c.text), c.u32) << c.text;
    EXPECT_EQ(parse_i64_decimal(c.text), c.i64) << c.text;
  }
}

}  // namespace
}  // namespace local_server
