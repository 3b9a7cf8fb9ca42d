// A blocking WebSocket client for the tests: TLS from the HTTPS tests'
// client, frames built by hand (masked unless told otherwise), server frames
// parsed byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "test_support.h"

namespace local_server::testing {

struct WsFrame {
  std::uint8_t first = 0;  // FIN, reserved bits and opcode as sent
  std::uint8_t opcode = 0;
  std::string payload;
  std::size_t length_field = 0;  // the length as written in the header
};

// A client frame: FIN and opcode in byte 0, the mask key 1 2 3 4.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true);

class WsClient {
 public:
  // Connects, sends the upgrade request for `target` with the extra header
  // lines and reads the reply head. Whether a 101 came.
  bool open(std::string_view target, std::string_view extra_headers = "", int rcvbuf = 0);
  int status() const { return status_; }
  const std::string& reply_body() const { return reply_body_; }
  const std::string& reply_head() const { return reply_head_; }

  bool send_raw(std::string_view bytes) { return tls_.send(bytes); }
  bool send_frame(std::uint8_t opcode, std::string_view payload) { return send_raw(client_frame(0x80 | opcode, payload)); }
  bool send_text(std::string_view text) { return send_frame(1, text); }
  bool send_binary(std::string_view bytes) { return send_frame(2, bytes); }

  // The next server frame, or nothing after `timeout_ms` or at the end.
  std::optional<WsFrame> read_frame(int timeout_ms = 2000);
  // The next frame with this opcode, skipping others; nothing on time-out.
  std::optional<WsFrame> read_until(std::uint8_t opcode, int timeout_ms = 2000);
  // Waits for the end of the stream; whether it came in time (frames that
  // arrive meanwhile are dropped).
  bool wait_closed(int timeout_ms);
  bool ended() const { return ended_; }

  // Closes the TCP socket without a close frame or close-notify.
  void drop();
  // Ends the sending side of TCP only (no close-notify).
  void drop_write();

 private:
  int read_more(int timeout_ms);

  TlsClient tls_;
  std::string pending_;
  int status_ = 0;
  std::string reply_head_;
  std::string reply_body_;
  bool ended_ = false;
};

}  // namespace local_server::testing
