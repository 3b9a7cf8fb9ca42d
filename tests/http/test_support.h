// Shared by the HTTPS tests: a private network namespace for the process, a
// fresh key and certificate, a small blocking TLS client that reads HTTP
// replies byte for byte, and the log lines.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/https.h"

namespace local_server::testing {

// Moves the calling thread (and every thread it starts later) into a new
// network namespace with the loopback interface up. Needs root.
bool enter_private_netns();

// A new P-256 key with a self-signed certificate for tulko.local.
TlsIdentity make_test_identity();

// A new empty folder under the system's temporary folder.
std::string make_temp_dir(const char* tag);

// Runs a shell command; its standard output.
std::string run_command(const std::string& command, int* status = nullptr);

// ---- log ----

std::uint64_t log_cursor();
// The log text written since `from`.
std::string log_since(std::uint64_t from);
std::size_t count_occurrences(std::string_view text, std::string_view needle);

// ---- client ----

struct HttpReply {
  std::string raw;   // every byte of the reply as it came
  std::string head;  // up to and including the blank line
  std::string body;  // chunked bodies decoded
  int status = 0;
  std::optional<std::string> header(std::string_view name) const;
};

class TlsClient {
 public:
  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connect_tcp(std::uint16_t port = 443);
  bool handshake(int timeout_ms = 3000, SSL_SESSION* resume = nullptr);
  bool connect(std::uint16_t port = 443) { return connect_tcp(port) && handshake(); }

  bool send(std::string_view bytes);
  // Raw bytes on the TCP socket, outside TLS.
  bool send_raw(std::string_view bytes);
  // TCP half-close of the sending side.
  void shutdown_write();

  // One reply; leftover bytes stay for the next call. Nothing on time-out
  // or when the stream ends first.
  std::optional<HttpReply> read_reply(int timeout_ms = 3000);
  // Waits for the end of the stream (close-notify or TCP end). The time it
  // took, or nothing when the connection is still open after `timeout_ms`
  // or data arrives instead.
  std::optional<std::chrono::milliseconds> wait_closed(int timeout_ms);
  // Whatever arrives within the time.
  std::string read_for(int timeout_ms);

  SSL* ssl() { return ssl_; }
  bool ended() const { return ended_; }

 private:
  // Reads once into pending_: >0 bytes, 0 end of stream, -1 time-out, -2 error.
  int read_some(int timeout_ms);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool ended_ = false;
};

// GET-style request bytes with Host tulko and optional extra header lines.
std::string request(std::string_view method, std::string_view target, std::string_view extra_headers = "",
                    std::string_view body = "");

}  // namespace local_server::testing
