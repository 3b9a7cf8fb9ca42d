// The certificate of the local HTTPS, issued by the cloud for a P-256 key
// of ours and kept in config `tls` (`TlsIdentity`). The cloud loop checks it
// after every backup step: missing, refused at start, or within 60 days of
// expiry (once the wall clock is known) means a request; a stored new
// certificate is used after the restart that follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "http/https.h"

namespace local_server {

inline constexpr std::string_view kMsgCertRefused = "a nuvem recusou o certificado";
inline constexpr std::int64_t kRenewWithinMs = 60LL * 86400000;

struct IssuedCertificate {
  std::string der;          // the certificate, DER
  std::int64_t expira = 0;  // Unix-epoch ms
};

// POST /api/esp/certificado on a connection and session of its own. The
// answer must carry an X.509 certificate for exactly `public_key` (SPKI
// DER); its expiry is the earlier of the answer's "expira" and the
// certificate's notAfter.
asio::awaitable<CloudResult<IssuedCertificate>> request_https_certificate(const CloudEndpoint& endpoint,
                                                                          std::string_view public_key);

// Whether the key parses as P-256 and the certificate parses and carries
// its public key: what the HTTPS listener needs to start.
bool tls_identity_usable(const TlsIdentity& identity);

// The loop's step, with the wall clock's time (none while unknown). True
// when a new certificate was stored.
asio::awaitable<bool> check_https_certificate_at(const CloudEndpoint& endpoint, std::optional<std::int64_t> now);
asio::awaitable<bool> check_https_certificate(const CloudEndpoint& endpoint);

}  // namespace local_server
