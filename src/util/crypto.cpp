/*
 * Wraps OpenSSL for HMAC-SHA256, one-shot and incremental SHA-256, random bytes, constant-time
 * comparison and the two stored forms of a P-256 secret. The hashing paths share algorithm objects
 * that are fetched once and kept until the process ends. A failing hash, HMAC or random call
 * panics, so callers get no error to check; an unreadable key instead comes back from
 * p256_secret_scalar as an empty optional. That function and p256_secret_der convert in opposite
 * directions, and both recognise the raw form purely by its length of 32 bytes.
 */
#include "util/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/bn.h>

#include <climits>
#include <memory>

#include "logger/logger.h"

namespace local_server {

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC* hmac_algorithm() {
  // Fetching is a provider look-up; do it once.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) panic("HMAC indisponível");
  return mac;
}

// EVP_sha256() fetches the implementation again at every use, under a lock
// all threads share: the session check hashes on every request.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) panic("SHA-256 indisponível");
  return md;
}

}  // namespace

Digest32 hmac_sha256_parts(std::string_view key, const std::vector<std::string_view>& parts) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  // A writable array, because the parameter constructor takes a non-const pointer; the length 0
  // passed with it makes OpenSSL measure the string.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char empty = 0;
  const auto* key_bytes = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1) panic("HMAC indisponível");
  // Parts are joined without separators, so {"ab", "c"} and {"a", "bc"} give the same result; a
  // boundary that matters must be in the bytes themselves.
  for (std::string_view part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1)
      panic("HMAC indisponível");
  }
  Digest32 out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) panic("HMAC indisponível");
  return out;
}

Digest32 sha256(std::string_view data) {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_algorithm(), nullptr) != 1 || len != out.size())
    panic("SHA-256 indisponível");
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_algorithm(), nullptr) != 1)
    panic("SHA-256 indisponível");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    panic("SHA-256 indisponível");
}

Digest32 Sha256::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Digest32 out{};
  unsigned int len = 0;
  // A finalised context takes no more data until it is initialised again, so the restart is part
  // of the same success check.
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx, sha256_algorithm(), nullptr) != 1)
    panic("SHA-256 indisponível");
  return out;
}

void random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // RAND_bytes counts in int, so a longer request is filled in slices of at most INT_MAX.
    int n = static_cast<int>(std::min<std::size_t>(len, INT_MAX));
    if (RAND_bytes(p, n) != 1) panic("gerador aleatório indisponível");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr std::size_t kScalarSize = 32;

// SEC 1 ECPrivateKey: version 1, the scalar, the curve prime256v1; OpenSSL
// works the public point out itself.
constexpr unsigned char kSec1Head[] = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr unsigned char kSec1Curve[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

}  // namespace

// A 32-byte scalar becomes 7 + 32 + 12 = 51 bytes. Any other length is returned unparsed, so
// malformed input surfaces only when the result is read.
std::string p256_secret_der(std::string_view secret) {
  if (secret.size() != kScalarSize) return std::string(secret);
  std::string der(reinterpret_cast<const char*>(kSec1Head), sizeof kSec1Head);
  der.append(secret);
  der.append(reinterpret_cast<const char*>(kSec1Curve), sizeof kSec1Curve);
  return der;
}

std::optional<std::string> p256_secret_scalar(std::string_view secret) {
  if (secret.size() == kScalarSize) return std::string(secret);
  // d2i_PrivateKey advances the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(secret.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(secret.size())), &EVP_PKEY_free);
  BIGNUM* d = nullptr;
  unsigned char scalar[kScalarSize];
  // The order matters: the number is read only from a parsed 256-bit key. BN_bn2binpad keeps
  // leading zeros, so a small scalar still fills 32 bytes.
  const bool ok = key && EVP_PKEY_get_bits(key.get()) == 256 &&
                  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                  BN_bn2binpad(d, scalar, sizeof scalar) == static_cast<int>(sizeof scalar);
  // Runs on failure too, where d may still be null; clearing the error queue keeps a failed parse
  // from showing up in a later OpenSSL call on this thread.
  BN_clear_free(d);
  ERR_clear_error();
  if (!ok) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(scalar), sizeof scalar);
  OPENSSL_cleanse(scalar, sizeof scalar);
  return out;
}

}  // namespace local_server
