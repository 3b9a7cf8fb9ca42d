// Small cryptographic helpers on OpenSSL, kept out of the public headers.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace local_server {

using Digest32 = std::array<unsigned char, 32>;

// HMAC-SHA256 over the concatenation of the parts.
Digest32 hmac_sha256_parts(std::string_view key, const std::vector<std::string_view>& parts);
Digest32 sha256(std::string_view data);

// Bytes from the system's random generator; panics when it fails.
void random_bytes(void* out, std::size_t len);

// Constant-time comparison of equal-length byte strings (false when lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace local_server
