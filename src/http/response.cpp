/*
 * Formats reply heads and writes them, with their bodies, to a TLS connection. A plain reply is
 * one call that sends head, body and flush. A chunked reply is a sequence the caller keeps in
 * order: the head, the chunks, then the last chunk, which does the only flush. Both kinds of head
 * take the same security block and read the connection's keep-alive flag, and a failed write ends
 * the call with its error.
 */
#include "http/response.h"

#include <iterator>
#include <string>

#include <fmt/format.h>

#include "http/app_page_data.h"

namespace local_server {

std::string_view status_line(HttpStatus status) {
  switch (status) {
    case HttpStatus::Ok: return "200 OK";
    case HttpStatus::Accepted: return "202 Accepted";
    case HttpStatus::NoContent: return "204 No Content";
    case HttpStatus::NotModified: return "304 Not Modified";
    case HttpStatus::BadRequest: return "400 Bad Request";
    case HttpStatus::Unauthorized: return "401 Unauthorized";
    case HttpStatus::Forbidden: return "403 Forbidden";
    case HttpStatus::NotFound: return "404 Not Found";
    case HttpStatus::MethodNotAllowed: return "405 Method Not Allowed";
    case HttpStatus::Conflict: return "409 Conflict";
    case HttpStatus::PayloadTooLarge: return "413 Payload Too Large";
    case HttpStatus::TooManyRequests: return "429 Too Many Requests";
    case HttpStatus::InternalServerError: return "500 Internal Server Error";
    case HttpStatus::ServiceUnavailable: return "503 Service Unavailable";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new enumerator has no line here.
  return "500 Internal Server Error";
}

std::optional<HttpStatus> http_status_from_code(int code) {
  switch (code) {
    // Must list the same numbers as HttpStatus: one added there but not here comes back as
    // nullopt, as 201 does now.
    case 200: case 202: case 204: case 304: case 400: case 401: case 403:
    case 404: case 405: case 409: case 413: case 429: case 500: case 503:
      return static_cast<HttpStatus>(code);
    default:
      return std::nullopt;
  }
}

std::string_view security_headers() {
  // Formatted on the first call and kept until exit, so the returned view stays valid. The block
  // must end in CR LF, because both heads built below put "Connection:" right after it.
  static const std::string block = fmt::format(
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Strict-Transport-Security: max-age=31536000\r\n"
      // blob: scripts only for the talk screen's audio worklet (a worklet
      // loads by URL); data: manifests for the page's own, built at run time.
      "Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline' blob:; "
      "manifest-src 'self' data:; style-src 'self' 'unsafe-inline' {}; img-src 'self' https: data: blob:; font-src {}; "
      "connect-src 'self' https:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n"
      "X-Versao: {}\r\n",
      kCspFontStylesheetOrigin, kCspFontFileOrigin, kBuildTag);
  return block;
}

// The flag is read while the head is formatted, so a handler that wants the connection closed must
// clear it before sending.
std::string_view connection_word(const HttpsConnection& conn) { return conn.keep_alive ? "keep-alive" : "close"; }

// The views are not copied: their bytes must outlive the await.
asio::awaitable<std::error_code> send_response(HttpsConnection& conn, HttpStatus status,
                                               std::string_view content_type, std::string_view body) {
  fmt::memory_buffer head;
  fmt::format_to(std::back_inserter(head),
                 "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}Connection: "
                 "{}\r\n\r\n",
                 status_line(status), content_type, body.size(), security_headers(), connection_word(conn));
  const std::string_view head_bytes(head.data(), head.size());
  if (auto ec = co_await tls_write_all(conn, head_bytes)) co_return ec;
  if (auto ec = co_await tls_write_all(conn, body)) co_return ec;
  co_return co_await tls_flush(conn);
}

asio::awaitable<std::error_code> send_json(HttpsConnection& conn, std::string_view json) {
  // Not a coroutine itself: it hands on the awaitable, which starts running when the caller awaits
  // it.
  return send_response(conn, HttpStatus::Ok, kJsonType, json);
}

asio::awaitable<std::error_code> send_text(HttpsConnection& conn, HttpStatus status, std::string_view text) {
  return send_response(conn, status, kTextType, text);
}

asio::awaitable<std::error_code> send_chunked_head(HttpsConnection& conn, std::string_view content_type) {
  fmt::memory_buffer head;
  // Once this head is written, the status is settled as 200, and a later failure can't change it.
  fmt::format_to(std::back_inserter(head),
                 "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\nCache-Control: "
                 "no-store\r\n{}Connection: {}\r\n\r\n",
                 content_type, security_headers(), connection_word(conn));
  const std::string_view head_bytes(head.data(), head.size());
  co_return co_await tls_write_all(conn, head_bytes);
}

asio::awaitable<std::error_code> send_chunk(HttpsConnection& conn, std::string_view bytes) {
  if (bytes.empty()) co_return std::error_code{};
  // The size is in hex and counts only the data, not the CR LF after it: 26 bytes give "1a", 4096
  // give "1000".
  auto size_line = fmt::format("{:x}\r\n", bytes.size());
  if (auto ec = co_await tls_write_all(conn, size_line)) co_return ec;
  if (auto ec = co_await tls_write_all(conn, bytes)) co_return ec;
  co_return co_await tls_write_all(conn, "\r\n");
}

asio::awaitable<std::error_code> send_last_chunk(HttpsConnection& conn) {
  // Size zero, then the empty line that ends the body without trailers.
  if (auto ec = co_await tls_write_all(conn, "0\r\n\r\n")) co_return ec;
  co_return co_await tls_flush(conn);
}

}  // namespace local_server
