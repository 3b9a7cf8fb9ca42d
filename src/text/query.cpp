/*
 * Finds one key's value in a request target's query and reads it as a number, and turns dotted
 * IPv4 text into a 32-bit address. The numeric readers go through query_value and then the strict
 * decimal parsers, so an absent key and a malformed number look the same to the caller: no value,
 * or false from query_has_i64.
 */
#include "text/query.h"

#include "text/text.h"

namespace local_server {

std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    // A piece without '=' is skipped even when it equals the key, and only the first '=' splits:
    // in "/x?a&a=1=2&a=3" the key a gives "1=2". The result is a view into the target's own text,
    // so it must not outlive it.
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::uint64_t> query_u64(std::string_view target, std::string_view key) {
  const auto v = query_value(target, key);
  if (!v) return std::nullopt;
  return parse_u64_decimal(*v);
}

std::optional<std::uint32_t> query_u32(std::string_view target, std::string_view key) {
  const auto v = query_value(target, key);
  if (!v) return std::nullopt;
  return parse_u32_decimal(*v);
}

bool query_has_i64(std::string_view target, std::string_view key) {
  const auto v = query_value(target, key);
  return v && parse_i64_decimal(*v).has_value();
}

// Each part is one to three decimal digits with a value up to 255. Leading
// zeros are read as decimal ("010" is 10, never octal), so every accepted text
// names the address its digits say.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::uint32_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // A fourth digit is refused before it is added, so value never exceeds 999 here.
      if (digits == 3) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace local_server
