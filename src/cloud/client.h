// The connection to the suite's cloud: the cloud URL made ready for use
// (`CloudEndpoint`), the one TLS client configuration of the process (trust
// anchors from the built-in bundle only), and TLS connections opened and
// closed under fixed deadlines, read and written under deadlines that move
// on with every byte received, written or acknowledged by the peer. Name look-ups go through a seam
// that tests replace; nothing here logs except the DNS fallback warning.
//
// Every call runs in the task that owns the connection; connections are
// independent of each other.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

namespace local_server {

// A value or the message text of its failure (logged, stored or shown as it
// is by the caller).
template <typename T>
class CloudResult {
 public:
  CloudResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  static CloudResult failure(std::string message) { return CloudResult(std::move(message), 0); }
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  CloudResult(std::string message, int) : v_(std::in_place_index<1>, std::move(message)) {}
  std::variant<T, std::string> v_;
};

// Failure messages of this file.
inline constexpr std::string_view kMsgNoAddress = "não foi possível resolver o endereço";
inline constexpr std::string_view kMsgNoConnect = "não foi possível conectar";
inline constexpr std::string_view kMsgBadHost = "endereço da nuvem inválido";
inline constexpr std::string_view kMsgTlsTimeout = "falha no TLS (tempo esgotado)";
inline constexpr std::string_view kMsgTlsFailed = "falha no TLS (certificado não confiável?)";

// ---- endpoint ----

struct CloudEndpoint {
  std::string url;     // as configured
  std::string org;     // organization id (session opening)
  std::string token;   // organization token (key of the session proofs)
  std::string host;    // non-empty
  std::string prefix;  // the URL's path without trailing "/"; may be empty
  std::uint16_t port = 443;
};

// "https://" (exactly), authority up to the first "/", host and port split
// at the authority's last ":". Nothing when any part is unusable.
std::optional<CloudEndpoint> parse_cloud_url(std::string url, std::string org, std::string token);

// ---- timings and the look-up seam ----

// Every wait of a cloud connection, in one place so tests can shorten them.
struct CloudTimings {
  using ms = std::chrono::milliseconds;
  ms lookup_pause{1000};  // after a failed first or second look-up
  ms connect{30000};      // TCP connect
  ms handshake{30000};    // whole TLS handshake
  ms read{30000};         // a cloud_read without progress
  ms write{30000};        // a write without progress (protocol.h)
  ms close{2000};         // close-notify
  // How often a read or write that waits asks the system whether the peer
  // acknowledged more of our bytes: progress too, on a link that takes them
  // slowly.
  ms progress_look{1000};
};
// Process-wide; tests set them before they connect.
CloudTimings& cloud_timings();

using Ipv4Address = std::array<unsigned char, 4>;
// One look-up of a host name: the first IPv4 address of the answer, or
// nothing. Blocking; run on the blocking pool. The production look-up is the
// system resolver (getaddrinfo, IPv4 answers only).
using CloudLookup = std::function<std::optional<Ipv4Address>(const std::string& host, std::uint16_t port)>;
// Replaces the look-up (tests); an empty function puts the system's back.
void set_cloud_lookup(CloudLookup lookup);
// Empties the remembered address of the last successful look-up (tests).
void forget_last_cloud_address();

// ---- TLS client configuration ----

class CloudTlsConfig;  // immutable once built; shared by every connection
using CloudTlsConfigPtr = std::shared_ptr<const CloudTlsConfig>;
// Built at the first call from the built-in anchors; the same object after.
CloudTlsConfigPtr cloud_tls_config();
// How many times the configuration was built (1 once in use).
std::uint64_t cloud_tls_config_builds();

// ---- connection ----

class CloudConnection {
 public:
  struct Impl;
  explicit CloudConnection(std::unique_ptr<Impl> impl);
  CloudConnection(CloudConnection&&) noexcept;
  CloudConnection& operator=(CloudConnection&&) noexcept;
  ~CloudConnection();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Look-up (three attempts, then the remembered address), TCP, TLS with the
// host checked against the certificate. The messages above on failure.
asio::awaitable<CloudResult<CloudConnection>> cloud_connect(const CloudEndpoint& endpoint);

struct CloudReadResult {
  std::size_t count = 0;  // 0 without error: the peer ended the stream
  std::error_code error;  // timed_out after `cloud_timings().read` without a
                          // byte arriving or more of ours acknowledged
};
// Decrypted bytes as soon as there are any (as many as fit).
asio::awaitable<CloudReadResult> cloud_read(CloudConnection& conn, std::span<char> buffer);

// Hands the bytes to TLS and sends them; false on an error or when
// `cloud_timings().write` passes without a byte leaving or acknowledged. For the request
// framing (protocol.h).
asio::awaitable<bool> cloud_write(CloudConnection& conn, std::string_view bytes);

// Close-notify within `cloud_timings().close`, then the socket is closed.
// Errors are ignored.
asio::awaitable<void> cloud_close(CloudConnection conn);

}  // namespace local_server
