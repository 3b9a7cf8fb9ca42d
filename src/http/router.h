// The request router: Host check, app page, public API routes, session gate,
// body limits and dispatch to the API handlers. Handlers inside this library
// are called directly; the others are wired in at start through
// `api_routes()`. A route not wired answers as an unknown path does.
#pragma once

#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"
#include "net/net.h"
#include "validate/rules.h"

namespace local_server {

// Public routes: no session needed; they read their own body.
using RouteHandler = asio::awaitable<std::error_code> (*)(HttpsConnection&, RequestHead&);

// The public routes served outside this library.
struct ApiRoutes {
  RouteHandler identidade = nullptr;  // /api/identidade
  RouteHandler receptor = nullptr;    // /api/receptor
  RouteHandler impressora = nullptr;  // /api/impressora/...
};

// The process-wide table; filled once, before the listener starts.
ApiRoutes& api_routes();

// Whether a Host header value names this server: tulko or tulko.local in any
// case (port 443 and trailing dots allowed), 127.x.x.x, 192.168.4.1 or one of
// the machine's IPv4 addresses.
bool host_allowed(std::optional<std::string_view> host,
                  std::vector<InterfaceAddr> (*interfaces)() = &ipv4_interfaces);

// /api/db, /api/historico, /api/auditoria, /api/eventos, /api/limpeza.
bool is_db_api_path(std::string_view path);

// Writes exactly one reply (or runs a WebSocket exchange); an error is the
// failure of a write.
asio::awaitable<std::error_code> route_request(HttpsConnection& conn, RequestHead& head);

// Every path outside /api/: the page at "/", 204 for /favicon.ico, 404 else.
asio::awaitable<std::error_code> serve_app_page(HttpsConnection& conn, const RequestHead& head);

}  // namespace local_server
