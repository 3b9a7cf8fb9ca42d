// The request router: Host check, app page, public API routes, session gate,
// body limits and dispatch to the API handlers. The handlers and the session
// check live in the modules above this one and are wired in at start through
// `api_routes()`. A route not wired answers as an unknown path does.
#pragma once

#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"
#include "http/response.h"
#include "net/net.h"
#include "validate/rules.h"

namespace local_server {

// Public routes: no session needed; they read their own body.
using RouteHandler = asio::awaitable<std::error_code> (*)(HttpsConnection&, RequestHead&);

// What the session check made of a request's credentials: the acting user,
// or the refusal to send (`missing`: the request carried none).
struct SessionCheck {
  std::optional<SessionIdentity> identity;
  bool missing = false;
  HttpStatus status = HttpStatus::Unauthorized;
  std::string_view text;  // a static text
};
using SessionChecker = SessionCheck (*)(const RequestHead&);

// Routes behind the session gate; the router has read the body. The record
// routes get no identity only for the public user listing.
using RecordRouteHandler = asio::awaitable<std::error_code> (*)(HttpsConnection&, RequestHead&,
                                                                const std::optional<SessionIdentity>&,
                                                                std::string_view body);
using SessionRouteHandler = asio::awaitable<std::error_code> (*)(HttpsConnection&, RequestHead&,
                                                                 const SessionIdentity&, std::string_view body);

// The routes, all served outside this library. Without a session check
// nothing behind the gate is served.
struct ApiRoutes {
  RouteHandler identidade = nullptr;  // /api/identidade
  RouteHandler receptor = nullptr;    // /api/receptor
  RouteHandler impressora = nullptr;  // /api/impressora/...
  RouteHandler voz = nullptr;         // /api/voz
  RouteHandler sessao = nullptr;      // /api/sessao (log-in)
  SessionChecker session = nullptr;   // the gate
  RecordRouteHandler records = nullptr;  // the paths of `is_db_api_path`, /api/db/... and /api/seq/...
  SessionRouteHandler staff = nullptr;   // every other path behind the gate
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
