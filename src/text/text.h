// Small text helpers shared by every module: UTF-8 checks and cuts, Unicode
// white-space trimming, and JSON numbers read as 64-bit integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace local_server {

bool utf8_valid(std::string_view text);

// Length of the longest valid UTF-8 prefix of `text`.
std::size_t utf8_valid_prefix(std::string_view text);

// The largest length not over `max_len` that ends on a character boundary of
// `text` (a byte that is not a continuation byte, or the end).
std::size_t utf8_cut(std::string_view text, std::size_t max_len);

// Trims Unicode white space (as Unicode's White_Space property) from both ends.
std::string_view trim_unicode(std::string_view text);

// Trims ASCII white space (tab, LF, VT, FF, CR, blank) from both ends.
std::string_view trim_ascii(std::string_view text);

// Equal without regard to ASCII letter case (other bytes compared exactly).
bool ascii_iequal(std::string_view a, std::string_view b);

// A raw JSON value read as a number and turned into a signed 64-bit integer:
// JSON number grammar only (a quoted number is not a number), truncated
// toward zero, saturated at the ends of the range, NaN as 0.
std::optional<std::int64_t> json_number_i64(std::string_view value);

// The same value as a double (JSON number grammar only).
std::optional<double> json_number_f64(std::string_view value);

// Saturating double to int64 conversion (truncates toward zero; NaN is 0).
std::int64_t saturate_i64(double value);

// Strict unsigned decimal: optional single '+', one or more digits, no blanks,
// in range. Used by the query readers and Content-Length.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);
// Signed variant: optional single '+' or '-'.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text);

}  // namespace local_server
