// Every reply of the server but the app page and the WebSocket handshake:
// plain replies with a length, and chunked ones for long listings. The bytes
// of each head are fixed here, security headers included.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "http/https.h"

namespace local_server {

enum class HttpStatus : std::uint16_t {
  Ok = 200,
  Accepted = 202,
  NoContent = 204,
  NotModified = 304,
  BadRequest = 400,
  Unauthorized = 401,
  Forbidden = 403,
  NotFound = 404,
  MethodNotAllowed = 405,
  Conflict = 409,
  PayloadTooLarge = 413,
  TooManyRequests = 429,
  InternalServerError = 500,
  ServiceUnavailable = 503,
};

// "200 OK", "404 Not Found", ... (what follows "HTTP/1.1 ").
std::string_view status_line(HttpStatus status);
// The status with this number, when it is one of the 14.
std::optional<HttpStatus> http_status_from_code(int code);

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Origins the Content-Security-Policy allows for web-font stylesheets and
// font files. Our app page loads no fonts, so only the server itself.
inline constexpr std::string_view kCspFontStylesheetOrigin = "'self'";
inline constexpr std::string_view kCspFontFileOrigin = "'self'";

// The fixed block of six header lines (each ended by CR LF) sent with every
// reply but the WebSocket handshake; the last one names the build.
std::string_view security_headers();

// "keep-alive" or "close", from the connection's flag as it is now.
std::string_view connection_word(const HttpsConnection& conn);

// Head, body and flush; stops at the first error.
asio::awaitable<std::error_code> send_response(HttpsConnection& conn, HttpStatus status,
                                               std::string_view content_type, std::string_view body);
// 200 with the JSON type.
asio::awaitable<std::error_code> send_json(HttpsConnection& conn, std::string_view json);
// The plain-text type; an empty text gives Content-Length 0.
asio::awaitable<std::error_code> send_text(HttpsConnection& conn, HttpStatus status, std::string_view text);

// A 200 chunked head (not flushed).
asio::awaitable<std::error_code> send_chunked_head(HttpsConnection& conn, std::string_view content_type);
// One chunk; nothing at all for empty bytes (an empty chunk would end the body).
asio::awaitable<std::error_code> send_chunk(HttpsConnection& conn, std::string_view bytes);
// The final empty chunk, then a flush.
asio::awaitable<std::error_code> send_last_chunk(HttpsConnection& conn);

}  // namespace local_server
