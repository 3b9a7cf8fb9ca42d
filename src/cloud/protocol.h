// The request protocol spoken with the cloud over a `CloudConnection`: a
// small subset of HTTP/1.1 (no chunked bodies, no redirects, no
// compression), requests signed within a cloud session, response heads read
// in a fixed 2048-byte buffer and bodies read up to a limit the caller
// chooses. After any failure the connection must not be used again: the
// caller closes or drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "util/crypto.h"

namespace local_server {

inline constexpr std::string_view kMsgSendLost = "conexão perdida durante o envio";
inline constexpr std::string_view kMsgServerRefused = "a nuvem recusou o servidor (organização ou segredo errados?)";
inline constexpr std::string_view kMsgSessionRefused = "a nuvem recusou a sessão";
inline constexpr std::string_view kMsgInvalidCloudReply = "resposta inválida da nuvem";
inline constexpr std::string_view kMsgHeadTooLarge = "cabeçalho da resposta muito grande";
inline constexpr std::string_view kMsgReplyLost = "conexão perdida durante a resposta";
inline constexpr std::string_view kMsgInvalidServerReply = "resposta inválida do servidor";
inline constexpr std::string_view kMsgChunked = "resposta chunked não suportada";
inline constexpr std::string_view kMsgTooLarge = "resposta muito grande";
inline constexpr std::string_view kMsgDbRead = "erro ao ler o banco de dados";

inline constexpr std::string_view kProductWord = "tulko";
inline constexpr std::size_t kCloudHeadBuffer = 2048;
inline constexpr std::size_t kCloudBodyStep = 4096;

// Body limits of the callers of `read_cloud_body`.
inline constexpr std::size_t kLimitSessao = 512;
inline constexpr std::size_t kLimitCertificado = 4096;
inline constexpr std::size_t kLimitSync = 24576;
inline constexpr std::size_t kLimitDispositivo = 4096;
inline constexpr std::size_t kLimitDesktop = 1024;

// One session opened with POST /api/esp/sessao; valid only on the connection
// it was opened on.
struct CloudSession {
  std::string sessao;    // 1 to 64 bytes, named by the cloud
  Digest32 key{};        // HMAC key of the signatures
  std::uint32_t counter = 0;  // of the last signed request
};

struct CloudResponseHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;  // absent: missing or not a number
  bool close = false;  // Connection: close, or no Content-Length
  std::string rest;    // bytes read beyond the blank line
};

// The head bytes of a request (with the body following them on the wire).
// With a session its counter goes up by one and the request is signed over
// the path without the prefix. Content lines only for "POST".
std::string cloud_request_head(std::string_view method, const CloudEndpoint& endpoint, std::string_view path,
                               std::string_view body, CloudSession* session, bool keep_alive);

// Frames (as above) and sends one request; it fails once `cloud_timings().write`
// passes without a byte leaving.
// Nothing on success, else kMsgSendLost.
asio::awaitable<std::optional<std::string>> write_cloud_request(CloudConnection& conn, std::string_view method,
                                                                const CloudEndpoint& endpoint, std::string_view path,
                                                                std::string_view body, CloudSession* session,
                                                                bool keep_alive);

// A request body read from the store in pieces, twice with the same bytes
// (one snapshot): once for the length and digest the head carries, once as
// it is sent, so the whole body is never held in memory.
class BodyPieces {
 public:
  virtual ~BodyPieces() = default;
  // Back to the first byte.
  virtual void rewind() = 0;
  // Appends the next bytes to `out`, until it holds `want` or the body
  // ends; true once it ended, none when a store read failed (logged).
  virtual std::optional<bool> next(std::string& out, std::size_t want) = 0;
  // The last byte was read for sending: what the bytes were read from can
  // be let go before the reply is awaited.
  virtual void done() {}
};

struct BodyMeasure {
  std::size_t size = 0;
  Digest32 digest{};
};

// Bytes handed to the socket at a time from BodyPieces.
inline constexpr std::size_t kCloudPieceBytes = 65536;

// Reads the body through once; none when a read failed.
std::optional<BodyMeasure> measure_body(BodyPieces& body);

// write_cloud_request for a body in pieces, measured before: sent as it is
// read. kMsgDbRead when a read failed part-way.
asio::awaitable<std::optional<std::string>> write_cloud_request(CloudConnection& conn, std::string_view method,
                                                                const CloudEndpoint& endpoint, std::string_view path,
                                                                BodyPieces& body, const BodyMeasure& measure,
                                                                CloudSession* session, bool keep_alive);

// POST /api/esp/sessao with a fresh client nonce and its proof under the
// organization token; the session key comes from the cloud's "servidor".
asio::awaitable<CloudResult<CloudSession>> open_cloud_session(CloudConnection& conn, const CloudEndpoint& endpoint);

// Parses a complete head (status line up to and including the blank line);
// `rest` is left empty.
CloudResult<CloudResponseHead> parse_cloud_head(std::string_view head);

// Reads up to the blank line (at most 2048 bytes) and parses it.
asio::awaitable<CloudResult<CloudResponseHead>> read_cloud_head(CloudConnection& conn);

// The body: Content-Length bytes, or to the end of the stream without one;
// kMsgTooLarge past `limit`.
asio::awaitable<CloudResult<std::string>> read_cloud_body(CloudConnection& conn, const CloudResponseHead& head,
                                                          std::size_t limit);

// Opens a session, sends a signed GET with Connection "close" and reads the
// head; 401 and 403 become kMsgServerRefused, every other status is the
// caller's to judge (the body is left unread).
asio::awaitable<CloudResult<CloudResponseHead>> cloud_get(CloudConnection& conn, const CloudEndpoint& endpoint,
                                                          std::string_view path);

}  // namespace local_server
