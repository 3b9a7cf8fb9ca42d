// WebSocket on an HTTPS connection (server side, a small subset: no
// fragmentation, no extensions, no subprotocols, no 64-bit lengths, client
// frames of at most 8192 bytes of payload). Used by the voice relay and the
// radio receiver link.
//
// A connection must never wait on a read and a write at the same time (its
// socket waits share one deadline timer), and a route must wait for client
// messages together with its own timers. `WsLink` settles both: one reader
// task owns the `WsReader` and queues complete messages; every write goes
// through the link, which pauses the reader at a wait (no byte is lost: what
// was read stays in the `WsReader`) and lets it go on afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"

namespace local_server {

inline constexpr std::size_t kWsMaxPayload = 8192;   // client frames
inline constexpr std::size_t kWsMaxSend = 65535;     // server frames (16-bit length)
inline constexpr std::size_t kWsReadChunk = 4096;    // one read from the connection

enum class WsOpcode : std::uint8_t { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Close;
  // Text (valid UTF-8), Binary and Ping payloads; empty for Pong and Close.
  std::string payload;
};

// Protocol error texts.
inline constexpr std::string_view kWsUnmasked = "quadro do cliente sem máscara";
inline constexpr std::string_view kWsTooLarge = "mensagem grande demais";
inline constexpr std::string_view kWsFragmented = "mensagem fragmentada";
inline constexpr std::string_view kWsBadText = "texto inválido";
inline constexpr std::string_view kWsBadOpcode = "tipo de quadro não suportado";

struct WsError {
  enum class Kind {
    Protocol,     // invalid data; `protocol` holds one of the texts above
    EndOfStream,  // the client ended the stream before or inside a frame
    Io,           // the connection's read failed; `io` as it came
  };
  Kind kind = Kind::EndOfStream;
  std::string_view protocol;
  std::error_code io;

  // What the routes log: the protocol text or the system's error text.
  std::string text() const;
};

using WsReadResult = std::variant<WsMessage, WsError>;

// Per-connection reader state: the received bytes not yet consumed (bytes
// after a frame stay for the next message) and the buffer of one read.
class WsReader {
 public:
  // Adds received bytes.
  void feed(std::string_view bytes);
  // The next complete message or protocol error from the bytes fed so far;
  // nothing when more bytes are needed. Consumes the frame's bytes.
  std::optional<WsReadResult> take();
  std::size_t pending() const { return pending_.size() - start_; }

 private:
  friend asio::awaitable<WsReadResult> ws_read_message(HttpsConnection& conn, WsReader& reader);
  std::string pending_;
  std::size_t start_ = 0;  // consumed prefix of pending_, dropped lazily
  std::array<char, kWsReadChunk> chunk_{};
};

// base64 (standard alphabet, padded) of SHA-1(trimmed key + the RFC 6455 GUID).
std::string ws_accept_value(std::string_view key);

enum class WsAccept { Upgraded, Refused };
// Checks the handshake headers: 101 reply (upgraded) or 400 "esperado
// WebSocket" (refused); or the I/O error of writing either.
asio::awaitable<std::variant<WsAccept, std::error_code>> ws_accept(HttpsConnection& conn, const RequestHead& head);

// Reads until one message is complete. No deadline. Abandoning it at its wait
// loses no byte: everything read is in `reader` first.
asio::awaitable<WsReadResult> ws_read_message(HttpsConnection& conn, WsReader& reader);

// One unmasked frame with FIN set: 7-bit length below 126, else 126 and a
// 16-bit length, the payload cut to 65535 bytes.
std::string ws_frame_bytes(WsOpcode opcode, std::string_view payload);

// Writes one frame in one buffer, then flushes (each with the write deadline).
// Not while a `WsLink` of the connection runs: use the link's writers then.
asio::awaitable<std::error_code> ws_send_frame(HttpsConnection& conn, WsOpcode opcode, std::string_view payload);
asio::awaitable<std::error_code> ws_send_text(HttpsConnection& conn, std::string_view text);
asio::awaitable<std::error_code> ws_send_pong(HttpsConnection& conn, std::string_view ping_payload);
// Close frame with an empty payload (no status code).
asio::awaitable<std::error_code> ws_send_close(HttpsConnection& conn);

// An upgraded connection with its reader task. Everything runs on the
// connection's executor (the task that owns the connection); `notify` is
// called there whenever a message or the final error has been queued.
class WsLink {
 public:
  // At most this many messages wait in the queue; the reader pauses beyond.
  static constexpr std::size_t kQueueLimit = 16;

  WsLink(HttpsConnection& conn, std::function<void()> notify);
  ~WsLink();
  WsLink(const WsLink&) = delete;
  WsLink& operator=(const WsLink&) = delete;

  // Starts the reader task on `ex`, which must be the connection's executor.
  void start(const asio::any_io_executor& ex);

  // The oldest queued message or error, if any. After an error, nothing else
  // ever comes.
  std::optional<WsReadResult> take();
  bool has_message() const;

  asio::awaitable<std::error_code> send_frame(WsOpcode opcode, std::string_view payload);
  asio::awaitable<std::error_code> send_text(std::string_view text) { return send_frame(WsOpcode::Text, text); }
  asio::awaitable<std::error_code> send_pong(std::string_view payload) { return send_frame(WsOpcode::Pong, payload); }
  asio::awaitable<std::error_code> send_close() { return send_frame(WsOpcode::Close, {}); }

  // Ends the reader task and waits for it; must be awaited before the link
  // (or the connection) goes away once `start` was called.
  asio::awaitable<void> stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace local_server
