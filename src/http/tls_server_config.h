// The TLS server configuration behind `TlsServerConfigPtr`: one OpenSSL
// context with the stored identity's key and certificate and the session
// ticket keys, built once (build_tls_server_config) and shared, unchanged, by
// every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "http/https.h"
#include "http/tls_tickets.h"

namespace local_server {

class TlsServerConfig {
 public:
  TlsServerConfig()
      : tickets_([] {
          return static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
        }) {}
  ~TlsServerConfig() { SSL_CTX_free(ctx_); }
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_; }

 private:
  friend std::variant<TlsServerConfigPtr, std::string> build_tls_server_config(const TlsIdentity&);
  static int ticket_callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                             EVP_MAC_CTX* mac, int encrypt);

  SSL_CTX* ctx_ = nullptr;
  TicketKeys tickets_;
};

}  // namespace local_server
