// Reading the query of a request target: raw values (no percent-decoding) and
// strict decimal numbers. Pure text helpers, shared by the web server and the
// record store's changes feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace local_server {

// The value of the first `key=` pair of the target's query, or none.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key);
std::optional<std::uint64_t> query_u64(std::string_view target, std::string_view key);
std::optional<std::uint32_t> query_u32(std::string_view target, std::string_view key);
bool query_has_i64(std::string_view target, std::string_view key);

// Strict dotted quad: four decimal parts 0-255, nothing else. The one parser
// for IPv4 addresses in the program; the result is in host byte order.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

}  // namespace local_server
