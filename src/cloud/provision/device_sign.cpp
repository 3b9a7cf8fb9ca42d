// ECDSA with the deterministic nonce of RFC 6979 (HMAC-DRBG with SHA-256).
// OpenSSL 3.0 has no deterministic ECDSA; only the deprecated EC_KEY calls
// take a precomputed k^-1 and r, so this file alone allows them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/provision/identity.h"
#include "util/crypto.h"

namespace local_server {

namespace {

struct Free {
  void operator()(EC_KEY* p) const { EC_KEY_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Own = std::unique_ptr<T, Free>;

// One DER element: tag, contents; advances `at`. Short and long lengths.
struct Der {
  unsigned char tag = 0;
  std::string_view body;
};
std::optional<Der> der_next(std::string_view& at) {
  if (at.size() < 2) return std::nullopt;
  Der d;
  d.tag = static_cast<unsigned char>(at[0]);
  std::size_t len = static_cast<unsigned char>(at[1]);
  std::size_t pos = 2;
  if (len & 0x80) {
    std::size_t n = len & 0x7F;
    if (n == 0 || n > 2 || at.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(at[2 + i]);
    pos += n;
  }
  if (at.size() - pos < len) return std::nullopt;
  d.body = at.substr(pos, len);
  at.remove_prefix(pos + len);
  return d;
}

// The outer shape OpenSSL does not check: one SEQUENCE, version 1 and an
// OCTET STRING of exactly 32 bytes.
bool sec1_shape_ok(std::string_view der) {
  std::string_view at = der;
  auto seq = der_next(at);
  if (!seq || seq->tag != 0x30 || !at.empty()) return false;
  std::string_view in = seq->body;
  auto version = der_next(in);
  if (!version || version->tag != 0x02 || version->body != std::string_view("\x01", 1)) return false;
  auto key = der_next(in);
  return key && key->tag == 0x04 && key->body.size() == 32;
}

// The key when `secret` is a valid P-256 SEC 1 key (a public key in it must
// be its own).
Own<EC_KEY> parse_secret(std::string_view secret) {
  if (!sec1_shape_ok(secret)) return nullptr;
  Own<EC_KEY> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!key) return nullptr;
  EC_KEY* raw = key.get();
  const auto* p = reinterpret_cast<const unsigned char*>(secret.data());
  // Given a key to fill, a failed d2i leaves it to us.
  if (d2i_ECPrivateKey(&raw, &p, static_cast<long>(secret.size())) == nullptr) return nullptr;
  const EC_GROUP* group = EC_KEY_get0_group(raw);
  if (group == nullptr || EC_GROUP_get_curve_name(group) != NID_X9_62_prime256v1) return nullptr;
  const BIGNUM* d = EC_KEY_get0_private_key(raw);
  if (d == nullptr || BN_is_zero(d) || EC_KEY_get0_public_key(raw) == nullptr) return nullptr;
  // Scalar below n and the public key its own: a point multiplication, so
  // the last secret that passed is remembered (every proof uses the same).
  static std::mutex mu;
  static std::string checked;
  {
    std::lock_guard<std::mutex> g(mu);
    if (checked.size() == secret.size() && CRYPTO_memcmp(checked.data(), secret.data(), secret.size()) == 0)
      return key;
  }
  if (EC_KEY_check_key(raw) != 1) return nullptr;
  std::lock_guard<std::mutex> g(mu);
  checked.assign(secret);
  return key;
}

std::string_view view(const Digest32& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// int2octets: 32 bytes big-endian.
std::string octets32(const BIGNUM* v) {
  std::string out(32, '\0');
  BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

}  // namespace

std::optional<std::string> device_sign(std::string_view secret, std::string_view message) {
  Own<EC_KEY> key = parse_secret(secret);
  if (!key) return std::nullopt;
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  const BIGNUM* n = EC_GROUP_get0_order(group);
  Own<BN_CTX> ctx(BN_CTX_new());
  Own<BIGNUM> k(BN_new()), kinv(BN_new()), r(BN_new()), x(BN_new()), h(BN_new()), n_minus_2(BN_new());
  Own<EC_POINT> point(EC_POINT_new(group));
  if (!ctx || !k || !kinv || !r || !x || !h || !n_minus_2 || !point) return std::nullopt;
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);

  const Digest32 digest = sha256(message);
  // bits2octets(h1): the digest as a number, reduced modulo n (qlen = hlen).
  BN_bin2bn(digest.data(), static_cast<int>(digest.size()), h.get());
  if (BN_cmp(h.get(), n) >= 0) BN_sub(h.get(), h.get(), n);
  const std::string x_octets = octets32(EC_KEY_get0_private_key(key.get()));
  const std::string h_octets = octets32(h.get());

  // HMAC-DRBG seeded with the key and the digest.
  std::string v(32, '\x01');
  std::string kk(32, '\0');
  const char zero = 0, one = 1;
  kk = std::string(view(hmac_sha256_parts(kk, {v, {&zero, 1}, x_octets, h_octets})));
  v = std::string(view(hmac_sha256_parts(kk, {v})));
  kk = std::string(view(hmac_sha256_parts(kk, {v, {&one, 1}, x_octets, h_octets})));
  v = std::string(view(hmac_sha256_parts(kk, {v})));

  BN_copy(n_minus_2.get(), n);
  BN_sub_word(n_minus_2.get(), 2);
  for (int attempt = 0; attempt < 64; ++attempt) {
    v = std::string(view(hmac_sha256_parts(kk, {v})));
    BN_bin2bn(reinterpret_cast<const unsigned char*>(v.data()), 32, k.get());
    bool usable = !BN_is_zero(k.get()) && BN_cmp(k.get(), n) < 0;
    if (usable) {
      // r = x(kG) mod n; k^-1 by Fermat, in constant time.
      usable = EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get()) == 1 &&
               EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get()) == 1 &&
               BN_nnmod(r.get(), x.get(), n, ctx.get()) == 1 && !BN_is_zero(r.get()) &&
               BN_mod_exp_mont_consttime(kinv.get(), k.get(), n_minus_2.get(), n, ctx.get(), nullptr) == 1;
    }
    if (usable) {
      Own<ECDSA_SIG> sig(ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), kinv.get(), r.get(),
                                          key.get()));
      if (sig) {
        unsigned char* der = nullptr;
        int len = i2d_ECDSA_SIG(sig.get(), &der);
        if (len <= 0) return std::nullopt;
        std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        return out;
      }
      // s = 0: next candidate.
    }
    kk = std::string(view(hmac_sha256_parts(kk, {v, {&zero, 1}})));
    v = std::string(view(hmac_sha256_parts(kk, {v})));
  }
  return std::nullopt;
}

}  // namespace local_server
