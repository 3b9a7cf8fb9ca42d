// The HTTPS side of the server: the listener on port 443, one task per
// connection, the TLS byte stream that requests and replies go through, the
// stored key and certificate (`TlsIdentity`) and the TLS server configuration
// built from them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>

namespace local_server {

inline constexpr std::uint16_t kHttpsPort = 443;
inline constexpr int kListenBacklog = 128;

// Every wait of the HTTPS side, in one place so tests can shorten them.
struct HttpsTimings {
  using ms = std::chrono::milliseconds;
  ms handshake{10000};      // whole TLS handshake
  ms first_request{10000};  // first byte of the first head after the handshake
  ms next_request{30000};   // first byte of every later head
  ms head_rest{10000};      // rest of a head, from its first bytes
  ms body{10000};           // whole body of a request
  ms write{30000};          // each tls_write_all / tls_flush
  ms close{500};            // close-notify, flush and shutdown
  ms bind_retry{5000};      // between attempts to listen
  ms accept_pause{100};     // after an accept error that means resources ran out
  // After a reply that left a body (or a head) unread, what the client still
  // sends is read and dropped for this long or up to drain_bytes, so that
  // closing with unread bytes does not reset the connection before the
  // client has read the reply.
  ms drain{2000};
  std::size_t drain_bytes = 1024 * 1024;
  // Open connections at most; 0 takes `connection_limit` of the process's
  // descriptor limit.
  std::size_t max_connections = 0;
  // Connections whose handshake has begun (and holds TLS state, tens of KB)
  // at most; beyond that the oldest of them is closed.
  std::size_t max_tls_handshakes = 1024;
};

// The cap on open connections for a descriptor limit (none: no limit):
// 8192, or less where the descriptors would not suffice for that many
// beside what the rest of the program keeps open.
std::size_t connection_limit(std::optional<std::uint64_t> descriptors);

// Open HTTPS connections (tasks, not requests). The cloud loop waits for 0.
extern std::atomic<std::uint64_t> active_connections;
// Raised once a new certificate is stored; the long-lived routes end
// themselves when they see it.
extern std::atomic<bool> restart_pending;

// ---- stored key and certificate (config record `tls`) ----

struct TlsIdentity {
  std::string chave;  // the 32-byte P-256 scalar, or SEC 1 DER as older records hold it
  std::string pub;    // SubjectPublicKeyInfo DER (bytes)
  std::string cert;   // certificate DER (bytes)
  std::int64_t expira = 0;  // Unix-epoch ms
};

// The record `tls`, or nothing when it is absent or any member is unusable.
std::optional<TlsIdentity> load_tls_identity();
// The same reading rules on a record text.
std::optional<TlsIdentity> parse_tls_identity(std::string_view json);
// {"chave":"…","pub":"…","cert":"…","expira":…} with lowercase hex.
std::string tls_identity_json(const TlsIdentity& identity);
// The member "expira" of an object text read as a decimal floating-point
// number, truncated and saturated to signed 64 bits (NaN gives 0).
std::optional<std::int64_t> read_expira(std::string_view json);

// ---- TLS server configuration ----

class TlsServerConfig;  // immutable once built; shared by every connection
using TlsServerConfigPtr = std::shared_ptr<const TlsServerConfig>;

inline constexpr std::string_view kTlsUnavailable = "TLS indisponível";
inline constexpr std::string_view kTlsBadIdentity = "certificado ou chave do HTTPS inválidos";

// TLS 1.2-1.3 server from the identity's key and certificate, or the reason
// text (kTlsUnavailable or kTlsBadIdentity).
std::variant<TlsServerConfigPtr, std::string> build_tls_server_config(const TlsIdentity& identity);

// ---- one connection ----

struct TlsReadResult {
  std::size_t count = 0;  // 0: the stream ended, or `error` says why not
  std::error_code error;
};

class HttpsConnection {
 public:
  struct Impl;
  explicit HttpsConnection(std::unique_ptr<Impl> impl);
  ~HttpsConnection();
  HttpsConnection(const HttpsConnection&) = delete;
  HttpsConnection& operator=(const HttpsConnection&) = delete;

  // Set once the handshake is done; cleared by the head checks and the
  // request handling, never set again. Written into every reply head.
  bool keep_alive = false;

  // The peer's IP address as text (IPv4 or IPv6, without port).
  const std::string& peer_ip() const;
  const HttpsTimings& timings() const;

  // The reads of this connection (and its handshake and close) fail with a
  // timed-out error once the instant passes; none means no limit. Writes
  // keep a deadline of their own, so a read may wait while a write does.
  using TimePoint = std::chrono::steady_clock::time_point;
  void set_deadline(std::optional<TimePoint> at);
  // Marks the reading of the current request's body: a connection reading
  // one request for longer than a head may take is the first to close when
  // the connections reach their cap.
  void reading_body(bool on);
  std::optional<TimePoint> deadline() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets the read deadline for the life of the scope and puts the previous one
// back.
class DeadlineScope {
 public:
  DeadlineScope(HttpsConnection& conn, std::chrono::milliseconds within)
      : conn_(conn), previous_(conn.deadline()) {
    conn.set_deadline(std::chrono::steady_clock::now() + within);
  }
  DeadlineScope(HttpsConnection& conn, HttpsConnection::TimePoint at) : conn_(conn), previous_(conn.deadline()) {
    conn.set_deadline(at);
  }
  ~DeadlineScope() { conn_.set_deadline(previous_); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  HttpsConnection& conn_;
  std::optional<HttpsConnection::TimePoint> previous_;
};

// Reads the plaintext that is available (at least one byte, waiting when none
// is). Count 0 without error: the peer ended the stream. Bounded only by the
// connection's current read deadline. An abandoned call loses no byte.
asio::awaitable<TlsReadResult> tls_read(HttpsConnection& conn, std::span<char> buffer);
// Hands all bytes to the TLS layer, which sends them once enough are buffered
// or at the next flush. At most `timings().write` from its start.
asio::awaitable<std::error_code> tls_write_all(HttpsConnection& conn, std::string_view bytes);
// Sends everything buffered in the TLS layer. At most `timings().write`.
asio::awaitable<std::error_code> tls_flush(HttpsConnection& conn);

// ---- listener ----

struct RequestHead;
// Called once per request head; writes exactly one reply. The router
// (`route_request`) unless a test gives its own.
using RequestHandler = asio::awaitable<std::error_code> (*)(HttpsConnection&, RequestHead&);

// Where each new connection runs: an io_context run by one thread
// (`connection_io` of the runtime).
using ConnectionContext = asio::io_context& (*)();

// Listens on 0.0.0.0:443 for ever (retrying the bind), one connection task
// per accepted socket: on the context `place` gives, or without one on a
// strand of the io_context the listener runs on.
asio::awaitable<void> https_listener(TlsServerConfigPtr config, HttpsTimings timings = {},
                                     RequestHandler handler = nullptr, ConnectionContext place = nullptr);

// Boot: loads the identity, builds the configuration, logs why when there is
// no HTTPS, and spawns the listener on the runtime. Whether it started.
bool start_https();

}  // namespace local_server
