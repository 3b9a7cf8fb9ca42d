/*
 * Validates and cuts UTF-8, trims white space and reads decimal numbers, all on views of the
 * caller's text and with no state kept between calls. Prefix validation and Unicode trimming both
 * rely on utf8_char_len, so they agree on what a character is. The JSON readers check the grammar
 * first and convert afterwards: without an exponent an integer is read digit by digit, otherwise
 * it goes through a double. The JSON integer reader saturates on overflow, while the strict
 * decimal parsers return no value.
 */
#include "text/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace local_server {

namespace {

// Length of the valid UTF-8 character at the start of `s` (of `n` bytes), or 0
// when the bytes there are not one (overlong forms, surrogates and code points
// above U+10FFFF are not valid).
std::size_t utf8_char_len(const unsigned char* s, std::size_t n) {
  // The first byte is read unchecked, so n must be at least 1; the later bytes are read only after
  // n is known to cover them.
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 or 0xC1 could only start an overlong form of an
  // ASCII character.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    return (n >= 2 && (s[1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c < 0xF0) {
    if (n < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Does no checking: len must be the non-zero length utf8_char_len gave for the same bytes. For E2
// 80 83 the payload bits are 2, 0 and 3, which join to 0x2003, one of the blanks is_unicode_space
// accepts.
std::uint32_t utf8_decode(const unsigned char* s, std::size_t len) {
  switch (len) {
    case 1: return s[0];
    case 2: return ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    case 3: return ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    default: return ((s[0] & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
  }
}

bool is_unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// and reports where the fraction and the exponent start (npos when absent).
bool json_number_syntax(std::string_view v, std::size_t& frac, std::size_t& exp) {
  std::size_t i = 0;
  const std::size_t n = v.size();
  frac = exp = std::string_view::npos;
  if (i < n && v[i] == '-') ++i;
  if (i >= n || !is_digit(v[i])) return false;
  // A leading zero has to stand alone: for "012" the scan stops after the 0, and the final i == n
  // test refuses the rest.
  if (v[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(v[i])) ++i;
  }
  if (i < n && v[i] == '.') {
    frac = i;
    ++i;
    if (i >= n || !is_digit(v[i])) return false;
    while (i < n && is_digit(v[i])) ++i;
  }
  if (i < n && (v[i] == 'e' || v[i] == 'E')) {
    exp = i;
    ++i;
    if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
    if (i >= n || !is_digit(v[i])) return false;
    while (i < n && is_digit(v[i])) ++i;
  }
  return i == n;
}

// A syntactically valid JSON number too large or too small for a double:
// tells which, from the decimal exponent of its first significant digit.
double out_of_range_value(std::string_view v, std::size_t frac, std::size_t exp) {
  // The text has already passed json_number_syntax, so it is not empty and has a digit after any
  // sign.
  const bool negative = v[0] == '-';
  const std::size_t start = negative ? 1 : 0;
  const std::size_t mant_end = exp == std::string_view::npos ? v.size() : exp;
  const std::size_t int_end = frac == std::string_view::npos ? mant_end : frac;
  // Position of the first significant digit relative to the decimal point.
  long long magnitude = 0;
  std::size_t i = start;
  while (i < int_end && v[i] == '0') ++i;
  if (i < int_end) {
    // With a digit other than 0 before the point, the magnitude is the number of integer digits
    // after it: 2 for "123".
    magnitude = static_cast<long long>(int_end - i) - 1;
  } else {
    long long zeros = 0;
    std::size_t j = frac == std::string_view::npos ? mant_end : frac + 1;
    while (j < mant_end && v[j] == '0') { ++j; ++zeros; }
    // A mantissa made only of zeros is zero whatever its exponent says; the sign is kept.
    if (j >= mant_end) return negative ? -0.0 : 0.0;
    // For "0.001" two zeros are counted after the point, so the magnitude is -3.
    magnitude = -(zeros + 1);
  }
  long long e = 0;
  if (exp != std::string_view::npos) {
    std::size_t j = exp + 1;
    bool eneg = false;
    if (v[j] == '+' || v[j] == '-') { eneg = v[j] == '-'; ++j; }
    for (; j < v.size(); ++j) {
      // The exponent stops growing once it reaches 1,000,000,000, so a very long one cannot
      // overflow e; its remaining digits are only stepped over.
      if (e < 1'000'000'000) e = e * 10 + (v[j] - '0');
    }
    if (eneg) e = -e;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // The value is already known not to fit a double, so the sign of the sum decides: "1e400" gives
  // 0 + 400 and infinity, "0.001e-400" gives -3 - 400 and zero.
  if (magnitude + e > 0) return negative ? -inf : inf;
  return negative ? -0.0 : 0.0;
}

template <typename T>
std::optional<T> parse_unsigned_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const T d = static_cast<T>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 32 bits and value 429496729, a digit of 5 still fits (4294967295) and a 6 is refused.
    if (value > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + d);
  }
  return value;
}

}  // namespace

bool utf8_valid(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

std::size_t utf8_valid_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case: take eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // The copy allows any alignment of the text, and the mask below looks at the top bit of each
      // byte, so the machine's byte order does not matter.
      __builtin_memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    // Passing only the bytes that remain makes a character cut off at the end count as invalid, so
    // the prefix stops before it.
    const std::size_t len = utf8_char_len(s + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::size_t utf8_cut(std::string_view text, std::size_t max_len) {
  if (max_len >= text.size()) return text.size();
  // text[len] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so the cut moves back: for 61 C3 A9 and a limit of 2 the result is 1.
  std::size_t len = max_len;
  while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  return len;
}

std::string_view trim_unicode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t len = utf8_char_len(s + begin, end - begin);
    if (len == 0 || !is_unicode_space(utf8_decode(s + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Step back to the lead byte of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (s[start] & 0xC0) == 0x80) --start;
    const std::size_t len = utf8_char_len(s + start, end - start);
    // The character must fill exactly the bytes stepped over. Stray continuation bytes or a broken
    // character at the end fail this and stop the trimming, so invalid text is kept as it is.
    if (len != end - start || !is_unicode_space(utf8_decode(s + start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_ascii_space(text[begin])) ++begin;
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::int64_t saturate_i64(double value) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for a value outside the integer's range.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; every double below it converts exactly.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::optional<double> json_number_f64(std::string_view value) {
  std::size_t frac, exp;
  // The grammar is checked first because from_chars alone is more lenient: it accepts "inf", "nan"
  // and leading zeros.
  if (!json_number_syntax(value, frac, exp)) return std::nullopt;
  double out = 0;
  const auto res = std::from_chars(value.data(), value.data() + value.size(), out,
                                   std::chars_format::general);
  // On this error from_chars leaves out unchanged and does not say whether the number was too
  // large or too small, so the text itself is examined.
  if (res.ec == std::errc::result_out_of_range) return out_of_range_value(value, frac, exp);
  if (res.ec != std::errc() || res.ptr != value.data() + value.size()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> json_number_i64(std::string_view value) {
  std::size_t frac, exp;
  if (!json_number_syntax(value, frac, exp)) return std::nullopt;
  if (exp == std::string_view::npos) {
    // Integer part read exactly (no rounding through a double); the fraction
    // only truncates away.
    const std::string_view whole = value.substr(0, frac);
    const bool negative = whole[0] == '-';
    const auto magnitude = parse_unsigned_digits<std::uint64_t>(whole.substr(negative ? 1 : 0));
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
      // The grammar guarantees digits here, so a missing magnitude can only mean overflow of 64
      // bits, which saturates like any other value above the maximum.
      if (!magnitude || *magnitude > max_pos) return std::numeric_limits<std::int64_t>::max();
      return static_cast<std::int64_t>(*magnitude);
    }
    if (!magnitude || *magnitude > max_pos + 1) return std::numeric_limits<std::int64_t>::min();
    if (*magnitude == max_pos + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  // With an exponent the value goes through a double, so "1e3" gives 1000, but beyond 2^53 the
  // result may be rounded.
  const auto d = json_number_f64(value);
  if (!d) return std::nullopt;
  return saturate_i64(*d);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_unsigned_digits<std::uint64_t>(text);
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_unsigned_digits<std::uint32_t>(text);
}

std::optional<std::int64_t> parse_i64_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_unsigned_digits<std::uint64_t>(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > max_pos) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  // The negative side reaches one further than the positive: a magnitude of 2^63 is the minimum
  // itself. It is returned directly below because its positive counterpart does not exist in
  // int64.
  if (*magnitude > max_pos + 1) return std::nullopt;
  if (*magnitude == max_pos + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace local_server
