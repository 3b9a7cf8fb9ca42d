// Bytes as hexadecimal text and back, for the values kept or sent as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_server {

// Lowercase hexadecimal text.
std::string hex_encode(std::string_view bytes);
// Bytes of an even-length hexadecimal text (either case), or nothing.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace local_server
