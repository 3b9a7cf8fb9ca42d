/*
 * Drives one WebSocket connection over TLS for tests, with blocking calls that take a timeout.
 * `open` must come first: it sends the upgrade request and puts bytes that followed the reply into
 * `pending_`. `read_more` appends decrypted bytes there, and `read_frame` cuts whole frames off
 * the front. Once `ended_` is set nothing more is read from the connection, but complete frames
 * already in `pending_` can still be taken.
 */
#include "ws_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>

namespace local_server::testing {

using Clock = std::chrono::steady_clock;

// Payloads below 126 bytes carry their length in the second byte; longer ones put 126 there and
// the length in two bytes, high byte first. A payload of 4004 bytes gives 126, 0x0f, 0xa4. The
// payload must stay below 65536 bytes.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked) {
  static constexpr unsigned char kMask[4] = {1, 2, 3, 4};
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  if (masked) out.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(masked ? static_cast<char>(payload[i] ^ kMask[i & 3]) : payload[i]);
  }
  return out;
}

bool WsClient::open(std::string_view target, std::string_view extra_headers, int rcvbuf) {
  if (!tls_.connect()) return false;
  if (rcvbuf > 0) {
    set_receive_buffer(SSL_get_fd(tls_.ssl()), rcvbuf);
  }
  std::string req = "GET ";
  req.append(target).append(" HTTP/1.1\r\nHost: tulko\r\n");
  req.append(extra_headers);
  req.append("\r\n");
  if (!tls_.send(req)) return false;
  auto reply = tls_.read_reply(3000);
  if (!reply) return false;
  status_ = reply->status;
  reply_head_ = reply->head;
  reply_body_ = reply->body;
  pending_ = tls_.read_for(0);  // what came right after the head
  return status_ == 101;
}

// Returns the number of bytes added, 0 once the connection has ended, or -1 on timeout. It reads
// before it checks the time, so a timeout of 0 still takes what is there.
int WsClient::read_more(int timeout_ms) {
  if (ended_) return 0;
  SSL* ssl = tls_.ssl();
  const int fd = SSL_get_fd(ssl);
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  for (;;) {
    std::size_t got = 0;
    int r = SSL_read_ex(ssl, buf, sizeof buf, &got);
    if (r == 1) {
      pending_.append(buf, got);
      return static_cast<int>(got);
    }
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // Empties OpenSSL's error queue, since a leftover entry could distort a later SSL_get_error.
      ERR_clear_error();
      ended_ = true;
      return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return -1;
    // TLS may have to write before it can read on, so the wait follows the direction OpenSSL asked
    // for.
    if (!wait_socket(fd, err == SSL_ERROR_WANT_READ, static_cast<int>(left))) return -1;
  }
}

std::optional<WsFrame> WsClient::read_frame(int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pending_.size() >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
      std::size_t header = 2;
      std::size_t length = p[1] & 0x7f;
      bool have_length = true;
      if (length == 126) {
        have_length = pending_.size() >= 4;
        if (have_length) length = (std::size_t{p[2]} << 8) | p[3];
        header = 4;
      }
      // An incomplete frame stays in `pending_` for the next call, even after a timeout.
      if (have_length && pending_.size() >= header + length) {
        WsFrame frame;
        frame.first = p[0];
        frame.opcode = p[0] & 0x0f;
        frame.length_field = length;
        frame.payload = pending_.substr(header, length);
        pending_.erase(0, header + length);
        return frame;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (read_more(static_cast<int>(left)) <= 0 && (ended_ || Clock::now() >= until)) return std::nullopt;
  }
}

// Frames with other opcodes are thrown away, and all of them share one deadline.
std::optional<WsFrame> WsClient::read_until(std::uint8_t opcode, int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto frame = read_frame(static_cast<int>(left));
    if (!frame) return std::nullopt;
    if (frame->opcode == opcode) return frame;
  }
}

bool WsClient::wait_closed(int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    read_more(static_cast<int>(left));
    // Unread frames are discarded, so read what matters before waiting for the end.
    pending_.clear();
  }
  return true;
}

// Sends no close frame, so the server sees the connection break off.
void WsClient::drop() {
  if (tls_.ssl() == nullptr) return;
  shutdown_socket(SSL_get_fd(tls_.ssl()), true);
  ended_ = true;
}

// `ended_` stays unset, so the client can still read.
void WsClient::drop_write() {
  if (tls_.ssl() != nullptr) shutdown_socket(SSL_get_fd(tls_.ssl()), false);
}

}  // namespace local_server::testing
