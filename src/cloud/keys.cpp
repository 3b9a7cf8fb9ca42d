/*
 * Makes P-256 key pairs and derives public keys from existing secrets, handing keys out as DER
 * strings. `generate_key_pair` draws random scalars until one is in range and passes it to
 * `key_pair_from_scalar`, which computes the public point and exports both halves through an
 * OpenSSL key. `public_key_of_secret` starts from a secret and ends in the same public encoding.
 * Owning pointers free the OpenSSL objects on early returns.
 */
#include "cloud/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

#include "util/crypto.h"

namespace local_server {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// `encode` gets a null pointer, which makes OpenSSL allocate the output; it is copied by length,
// since DER may contain zero bytes, and then freed.
template <typename F>
std::optional<std::string> der_of(EVP_PKEY* key, F encode) {
  unsigned char* data = nullptr;
  const int len = encode(key, &data);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(data);
  return out;
}

}  // namespace

std::optional<KeyPair> key_pair_from_scalar(const std::array<unsigned char, 32>& scalar) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!group || !d) return std::nullopt;
  // Valid scalars run from 1 to the order minus 1. Zero has no usable public point, and order + 1
  // would give the same point as 1.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;
  PointPtr point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  // Uncompressed form: one leading byte, then 32 bytes each for x and y.
  unsigned char pub[65];
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) !=
      sizeof pub)
    return std::nullopt;

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The builder refers to `d` and `pub` without copying them, so both must live until
  // `OSSL_PARAM_BLD_to_param`.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1)
    return std::nullopt;
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PkeyPtr key(raw);
  auto secret = der_of(key.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
  auto spki = der_of(key.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
  // Clears the queue on success too, so that stale entries are not taken for the error of a later
  // OpenSSL call on this thread.
  ERR_clear_error();
  if (!secret || !spki) return std::nullopt;
  return KeyPair{std::move(*secret), std::move(*spki)};
}

CloudResult<KeyPair> generate_key_pair() {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::array<unsigned char, 32> scalar{};
  for (;;) {
    random_bytes(scalar.data(), scalar.size());
    BnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!group || !d) break;
    // Out-of-range draws are thrown away, not reduced, which keeps the scalars uniform; this
    // happens about once in 2^32 draws.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) continue;
    if (auto pair = key_pair_from_scalar(scalar)) return *pair;
    break;
  }
  return CloudResult<KeyPair>::failure(std::string(kMsgKeyExport));
}

std::optional<std::string> public_key_of_secret(std::string_view secret) {
  const std::string der = p256_secret_der(secret);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Parsing moves `p` forward, hence a pointer separate from `der`, which must outlive the call.
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto spki = der_of(key.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
  ERR_clear_error();
  return spki;
}

}  // namespace local_server
