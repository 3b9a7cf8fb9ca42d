/*
 * Obtains, checks and renews the certificate of the local HTTPS listener. The periodic check loads
 * the stored identity and picks a key: a new one when nothing usable is stored, otherwise the one
 * already held. It sends the public half to the cloud and accepts the reply only if the
 * certificate parses and carries that same key. Key and certificate are then stored together in
 * one config record, so a failed step leaves the previous identity in place.
 */
#include "cloud/cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "clock/clock.h"
#include "cloud/keys.h"
#include "cloud/protocol.h"
#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "text/text.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The whole text must be one certificate.
X509Ptr parse_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // OpenSSL's error queue belongs to the thread and SSL_get_error consults it, so an entry left by
  // a bad certificate could be taken for a failure of a TLS connection on the same thread.
  ERR_clear_error();
  // d2i_X509 moves the pointer past what it parsed; stopping short of the end means there are
  // trailing bytes, and the certificate is rejected.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

// Gives the key in the encoding the request sends (SPKI DER), so the two can be compared byte for
// byte. OpenSSL allocates the buffer and it must be released with OPENSSL_free.
std::optional<std::string> certificate_public_key(X509* cert) {
  unsigned char* data = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &data);
  if (len <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(data);
  return out;
}

// The broken-down time is UTC, hence timegm or _mkgmtime: mktime would shift the expiry by the
// machine's time zone.
std::optional<std::int64_t> not_after_ms(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
#ifdef _WIN32
  return static_cast<std::int64_t>(_mkgmtime(&tm)) * 1000;
#else
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
#endif
}

// What a 2xx answer must hold.
CloudResult<IssuedCertificate> read_issued(std::string_view body, std::string_view public_key) {
  auto invalid = [] { return CloudResult<IssuedCertificate>::failure(std::string(kMsgInvalidCloudReply)); };
  auto cert_hex = json_get_string(body, "cert");
  auto expira = read_expira(body);
  if (!cert_hex || cert_hex->empty() || !expira) return invalid();
  auto der = hex_decode(*cert_hex);
  if (!der || der->empty()) return invalid();
  // Never store what the listener could not use, nor a certificate for a
  // key that is not ours.
  X509Ptr cert = parse_certificate(*der);
  if (!cert) return invalid();
  auto key = certificate_public_key(cert.get());
  auto until = not_after_ms(cert.get());
  if (!key || *key != public_key || !until) return invalid();
  // The earlier date decides the renewal: if the answer says 365 days but the certificate ends in
  // 90, 90 is kept and renewal starts after 30 days instead of 305.
  return IssuedCertificate{std::move(*der), std::min(*expira, *until)};
}

// Leaves the connection open on every path; the caller closes it once, whatever the result. The
// status is not judged here, so the text of a refusal also comes back.
asio::awaitable<CloudResult<std::pair<std::uint16_t, std::string>>> certificate_exchange(
    CloudConnection& conn, const CloudEndpoint& endpoint, const std::string& body) {
  using Result = CloudResult<std::pair<std::uint16_t, std::string>>;
  auto session = co_await open_cloud_session(conn, endpoint);
  if (!session) co_return Result::failure(session.error());
  if (auto err = co_await write_cloud_request(conn, "POST", endpoint, "/api/esp/certificado", body, &*session, false))
    co_return Result::failure(std::move(*err));
  auto head = co_await read_cloud_head(conn);
  if (!head) co_return Result::failure(head.error());
  auto reply = co_await read_cloud_body(conn, *head, kLimitCertificado);
  if (!reply) co_return Result::failure(reply.error());
  co_return std::pair{head->status, std::move(*reply)};
}

}  // namespace

asio::awaitable<CloudResult<IssuedCertificate>> request_https_certificate(const CloudEndpoint& endpoint,
                                                                          std::string_view public_key) {
  using Result = CloudResult<IssuedCertificate>;
  const std::string body =
      fmt::format(R"({{"chave":"{}","nome":{},"ip":"{}"}})", hex_encode(public_key), json_quote("tulko"), "192.168.4.1");
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return Result::failure(conn.error());
  auto answer = co_await certificate_exchange(*conn, endpoint, body);
  co_await cloud_close(std::move(*conn));
  if (!answer) co_return Result::failure(answer.error());
  const auto& [status, reply] = *answer;
  // Checked before the status, because a refusal's text goes to the log.
  if (!utf8_valid(reply)) co_return Result::failure(std::string(kMsgInvalidCloudReply));
  if (status < 200 || status > 299) {
    log_warn("[https] certificado recusado: {}", reply);
    co_return Result::failure(std::string(kMsgCertRefused));
  }
  co_return read_issued(reply, public_key);
}

// Key or certificate that does not parse gives false, as does a pair that does not match, so one
// answer covers every kind of damaged identity.
bool tls_identity_usable(const TlsIdentity& identity) {
  const std::string der = p256_secret_der(identity.chave);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  X509Ptr cert = parse_certificate(identity.cert);
  const bool ok = key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

// Each branch either returns false or leaves a full key pair in `key` for the shared request
// below. False covers both "nothing to do" and "failed"; the log tells them apart.
asio::awaitable<bool> check_https_certificate_at(const CloudEndpoint& endpoint, std::optional<std::int64_t> now) {
  KeyPair key;
  const std::optional<TlsIdentity> stored = load_tls_identity();
  if (!stored) {
    log_warn("[https] sem certificado: gerando a chave e pedindo um à nuvem");
    auto fresh = generate_key_pair();
    if (!fresh) {
      log_warn("[https] {}", fresh.error());
      co_return false;
    }
    key = std::move(*fresh);
  } else if (!tls_identity_usable(*stored)) {
    // The boot refused it and the app is down: renew now rather than 60 days
    // before an expiry that may be years away, with the same key when it
    // still parses.
    log_warn("[https] {}: pedindo um novo à nuvem", kTlsBadIdentity);
    if (auto pub = public_key_of_secret(stored->chave)) {
      key = KeyPair{stored->chave, std::move(*pub)};
    } else {
      auto fresh = generate_key_pair();
      if (!fresh) {
        log_warn("[https] {}", fresh.error());
        co_return false;
      }
      key = std::move(*fresh);
    }
  } else {
    // Without a known time the expiry cannot be judged, so a usable certificate is left alone.
    // With 61 days left nothing happens; at exactly 60 days, or already expired (a negative
    // difference), it is renewed.
    if (!now || stored->expira - *now > kRenewWithinMs) co_return false;
    log_info("[https] certificado vence em {} dia(s): renovando", (stored->expira - *now) / 86400000);
    key = KeyPair{stored->chave, stored->pub};
  }

  auto issued = co_await request_https_certificate(endpoint, key.pub);
  if (!issued) {
    log_warn("[https] pedido de certificado falhou: {}", issued.error());
    co_return false;
  }
  // A freshly generated key is stored only here, with its certificate. If the request fails the
  // key is lost and the next check generates another.
  TlsIdentity identity{std::move(key.secret), std::move(key.pub), std::move(issued->der), issued->expira};
  if (auto err = config_put("tls", tls_identity_json(identity))) {
    log_warn("[https] {}", *err);
    co_return false;
  }
  log_info("[https] certificado novo gravado; reinicia para usar");
  co_return true;
}

// Reads the wall clock once, so the whole check works with a single time.
asio::awaitable<bool> check_https_certificate(const CloudEndpoint& endpoint) {
  co_return co_await check_https_certificate_at(endpoint, now_ms());
}

}  // namespace local_server
