/*
 * Builds the OpenSSL context that connections share, and supplies the keys for its session
 * tickets. build_tls_server_config sets protocol and session rules, prepares the ticket keys,
 * registers the callback and loads the identity last, returning an error text at the first stage
 * that fails. In later handshakes OpenSSL calls ticket_callback, which gets back to the
 * configuration through the context's app data and takes its keys from `tickets_`.
 */
#include "http/tls_server_config.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "util/crypto.h"

namespace local_server {

namespace {

// The parameters point at `key` and `digest` without copying, so both must live until
// EVP_MAC_CTX_set_params returns. Size 0 makes OpenSSL measure the digest name itself.
bool set_ticket_mac_key(EVP_MAC_CTX* mac, const TicketKey& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac.data()),
                                        key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

}  // namespace

// The result steers the handshake: negative aborts it, 0 goes on without a ticket or without
// resuming, 1 uses the key, and 2 accepts the ticket and has a new one issued.
int TlsServerConfig::ticket_callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                                     EVP_MAC_CTX* mac, int encrypt) {
  auto* self = static_cast<TlsServerConfig*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr) return -1;
  if (encrypt) {
    auto key = self->tickets_.for_new_ticket();
    if (!key) return 0;  // no ticket this time
    // The name travels in the ticket unencrypted; it is what `find` looks the key up by when the
    // client returns.
    std::memcpy(name, key->name.data(), key->name.size());
    // CBC needs a fresh, unpredictable IV for each ticket, since many tickets share one AES key.
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) != 1) return -1;
    if (!set_ticket_mac_key(mac, *key)) return -1;
    return 1;
  }
  auto found = self->tickets_.find(name);
  if (!found) return 0;  // unknown or expired key: full handshake
  if (!set_ticket_mac_key(mac, found->key)) return -1;
  if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, found->key.aes.data(), iv) != 1) return -1;
  return found->renew ? 2 : 1;
}

std::variant<TlsServerConfigPtr, std::string> build_tls_server_config(const TlsIdentity& identity) {
  auto config = std::make_shared<TlsServerConfig>();
  // The error queue belongs to the thread, and SSL_get_error consults it; leftovers could make a
  // later call on another connection look failed.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return std::string(kTlsUnavailable);
  // Handed over at once, so each early return below frees the context through the destructor.
  config->ctx_ = ctx;
  bool protocol_ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1;
  if (!protocol_ok) {
    ERR_clear_error();
    return std::string(kTlsUnavailable);
  }
  // The offer is set here, not taken from the system's OpenSSL settings:
  // TLS 1.3's three suites, and for TLS 1.2 only ECDHE with AEAD ciphers
  // (no CBC suites); key exchange with X25519, P-256 and P-384.
  bool offer_ok =
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256") == 1 &&
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256") == 1 &&
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1;
  if (!offer_ok) {
    ERR_clear_error();
    return std::string(kTlsUnavailable);
  }
  // No client certificates (the default verify mode asks for none), no ALPN.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A peer that drops TCP without close-notify is an ordinary end here.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Record buffers only while records are in flight: an idle connection
  // keeps none.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kSessionContext[] = "tulko-https";
  // The size less one leaves out the terminating zero: 11 bytes, within OpenSSL's limit of 32.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // OpenSSL counts this in seconds, the constant in milliseconds.
  SSL_CTX_set_timeout(ctx, static_cast<long>(kTicketLifetimeMs / 1000));

  if (!config->tickets_.init()) return std::string(kTlsUnavailable);
  // A plain pointer that holds no reference: the configuration must outlive every SSL made from
  // this context, or the callback would reach a destroyed object.
  SSL_CTX_set_app_data(ctx, config.get());
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TlsServerConfig::ticket_callback) != 1) {
    ERR_clear_error();
    return std::string(kTlsUnavailable);
  }

  const std::string key_der = p256_secret_der(identity.chave);
  // d2i_PrivateKey moves the pointer it is given, hence a separate one; `key_der` must stay alive
  // during the parse.
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &key_bytes, static_cast<long>(key_der.size()));
  const auto* cert_bytes = reinterpret_cast<const unsigned char*>(identity.cert.data());
  X509* cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(identity.cert.size()));
  // The null tests come first because parsing may have failed; the last check confirms that the
  // key belongs to the certificate.
  bool identity_ok = key != nullptr && cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                     SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  // The context took its own references, so these are released on success and failure alike; both
  // calls accept null.
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  if (!identity_ok) return std::string(kTlsBadIdentity);
  return TlsServerConfigPtr(std::move(config));
}

}  // namespace local_server
