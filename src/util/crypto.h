// Small cryptographic helpers on OpenSSL, kept out of the public headers.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_server {

using Digest32 = std::array<unsigned char, 32>;

// HMAC-SHA256 over the concatenation of the parts.
Digest32 hmac_sha256_parts(std::string_view key, const std::vector<std::string_view>& parts);
Digest32 sha256(std::string_view data);

// SHA-256 of bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of every piece so far; the hash starts again after it.
  Digest32 finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Bytes from the system's random generator; panics when it fails.
void random_bytes(void* out, std::size_t len);

// A P-256 secret key is kept as its 32-byte scalar (the HTTPS key of config
// `tls`), or as SEC 1 ECPrivateKey DER (records written before, the device
// key). Both read as either:
// the 32-byte scalar; none when the text is neither form.
std::optional<std::string> p256_secret_scalar(std::string_view secret);
// SEC 1 DER naming the curve, which OpenSSL reads; DER is given back as it is.
std::string p256_secret_der(std::string_view secret);

// Constant-time comparison of equal-length byte strings (false when lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace local_server
