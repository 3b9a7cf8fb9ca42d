/*
 * Takes each request from its Host header to the one handler that answers it. Paths outside /api/
 * go to the app page, and public routes go straight to their handlers. The rest must pass the
 * session check, then have their body read, and end in the record or the staff handler. The
 * handlers come from one shared table, whose null entries are tested before use. Refusals sent
 * with a body still unread clear keep_alive first, since the leftover bytes would otherwise be
 * taken for the next request.
 */
#include "http/router.h"

#include <iterator>
#include <string>

#include <fmt/format.h>

#include "http/app_page_data.h"
#include "http/response.h"
#include "text/query.h"
#include "text/text.h"

namespace local_server {

ApiRoutes& api_routes() {
  // Built at first use and handed out without a lock, while route_request reads it for each
  // request.
  static ApiRoutes routes;
  return routes;
}

namespace {

constexpr std::uint32_t kSetupAddress = 0xC0A80401;  // 192.168.4.1, the set-up access point

}  // namespace

bool host_allowed(std::optional<std::string_view> value, std::vector<InterfaceAddr> (*interfaces)()) {
  if (!value) return false;
  std::string_view host = *value;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_u64_decimal(host.substr(colon + 1));
    if (!port || *port != kHttpsPort) return false;
    host = host.substr(0, colon);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Port and trailing dots are gone by now: "TULKO.local.:443" loses ":443", then the dot, and
  // matches the second name.
  if (ascii_iequal(host, "tulko") || ascii_iequal(host, "tulko.local")) return true;
  if (host.size() > 15) return false;
  auto address = parse_ipv4(host);
  if (!address) return false;
  if ((*address >> 24) == 127 || *address == kSetupAddress) return true;
  // Asked on each call that gets this far, so the list isn't kept from one request to the next.
  for (const auto& entry : interfaces()) {
    if (entry.address == *address) return true;
  }
  return false;
}

bool is_db_api_path(std::string_view path) {
  // Whole paths only: "/api/historico/x" doesn't match and goes to the staff handler.
  return path == "/api/db" || path == "/api/historico" || path == "/api/auditoria" || path == "/api/eventos" ||
         path == "/api/limpeza";
}

asio::awaitable<std::error_code> route_request(HttpsConnection& conn, RequestHead& head) {
  if (!host_allowed(head.header_value("Host"))) {
    // Cleared without looking at the length, as nothing of the request's body has been read.
    conn.keep_alive = false;
    co_return co_await send_text(conn, HttpStatus::BadRequest, "host desconhecido");
  }
  const std::string_view path = head.request_path();
  // "/api" without the final slash lands here too and gets the page's 404.
  if (path.size() < 5 || !path.starts_with("/api/")) co_return co_await serve_app_page(conn, head);

  const ApiRoutes& routes = api_routes();
  // Stays null for a path that isn't public and for a public route not wired. Both go on to the
  // session gate.
  RouteHandler public_route = nullptr;
  if (path == "/api/identidade") {
    public_route = routes.identidade;
  } else if (path == "/api/receptor") {
    public_route = routes.receptor;
  } else if (path == "/api/voz") {
    public_route = routes.voz;
  } else if (path.starts_with("/api/impressora/")) {
    public_route = routes.impressora;
  } else if (path == "/api/sessao") {
    public_route = routes.sessao;
  }
  if (public_route != nullptr) co_return co_await public_route(conn, head);

  // Session gate.
  const std::string_view method = head.request_method();
  const bool has_body = head.content_length() != 0;
  const bool public_listing =
      method == "GET" && (path == "/api/db/usuarios" || path.starts_with("/api/db/usuarios/"));
  const SessionChecker check_session = routes.session;
  if (check_session == nullptr) {
    if (has_body) conn.keep_alive = false;
    co_return co_await send_text(conn, HttpStatus::NotFound, "404");
  }
  SessionCheck session = check_session(head);
  // Only a request with no credentials at all may read the user listing without an identity. One
  // whose credentials were refused gets the refusal, even for that listing.
  if (!session.identity && !(public_listing && session.missing)) {
    if (has_body) conn.keep_alive = false;
    co_return co_await send_text(conn, session.status, session.text);
  }
  // Refers into `session`, which lives in the coroutine frame and so lasts through the awaits
  // below.
  const std::optional<SessionIdentity>& identity = session.identity;

  // Body within the general limit.
  std::string body;
  if (method == "PUT" || method == "POST") {
    // Read only after the gate, so a refused client's body is never collected in memory.
    auto read = co_await read_body(conn, head, kBodyLimitSession);
    if (!read) co_return co_await send_text(conn, HttpStatus::PayloadTooLarge, "corpo muito grande ou incompleto");
    body = std::move(*read);
  } else if (has_body) {
    conn.keep_alive = false;
    co_return co_await send_text(conn, HttpStatus::BadRequest, "corpo inesperado");
  }

  // Dispatch.
  if (path.starts_with("/api/db/") || (path.size() > 8 && path.starts_with("/api/seq/")) || is_db_api_path(path)) {
    const RecordRouteHandler records = routes.records;
    if (records == nullptr) co_return co_await send_text(conn, HttpStatus::NotFound, "404");
    // `body` is a local string passed as a view, so it must be awaited here, before the frame
    // ends.
    co_return co_await records(conn, head, identity, body);
  }
  // The public listing's paths all took the branch above, so an empty identity isn't expected
  // here. The test keeps the dereference below valid.
  if (!identity) co_return co_await send_text(conn, session.status, session.text);
  const SessionRouteHandler staff = routes.staff;
  if (staff == nullptr) co_return co_await send_text(conn, HttpStatus::NotFound, "404");
  co_return co_await staff(conn, head, *identity, body);
}

asio::awaitable<std::error_code> serve_app_page(HttpsConnection& conn, const RequestHead& head) {
  // Tested before the path, so a POST to an unknown page gets 405, not 404.
  if (head.request_method() != "GET" || head.content_length() != 0) {
    conn.keep_alive = false;
    co_return co_await send_text(conn, HttpStatus::MethodNotAllowed, "");
  }
  const std::string_view path = head.request_path();
  if (path == "/favicon.ico") co_return co_await send_text(conn, HttpStatus::NoContent, "");
  if (path != "/") co_return co_await send_text(conn, HttpStatus::NotFound, "404");

  bool not_modified = false;
  if (auto tag = head.header_value("If-None-Match")) {
    std::string_view t = *tag;
    while (t.starts_with("W/")) t.remove_prefix(2);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    // With a build tag of abc, W/"abc" loses the prefix, then the quotes, and matches. Without the
    // header the full page is sent.
    not_modified = t == kBuildTag;
  }
  const std::string_view page = not_modified ? std::string_view{} : app_page_bytes();
  fmt::memory_buffer reply;
  // Written out here because send_response has no room for an ETag or an encoding and fixes
  // Cache-Control to no-store. The page bytes go out as they are, so they must already be
  // Brotli-compressed, and the length is the compressed size.
  fmt::format_to(std::back_inserter(reply),
                 "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Encoding: br\r\nContent-Length: "
                 "{}\r\nETag: \"{}\"\r\nCache-Control: max-age=31536000\r\n{}Connection: {}\r\n\r\n",
                 status_line(not_modified ? HttpStatus::NotModified : HttpStatus::Ok), page.size(), kBuildTag,
                 security_headers(), connection_word(conn));
  const std::string_view head_bytes(reply.data(), reply.size());
  if (auto ec = co_await tls_write_all(conn, head_bytes)) co_return ec;
  if (auto ec = co_await tls_write_all(conn, page)) co_return ec;
  co_return co_await tls_flush(conn);
}

}  // namespace local_server
