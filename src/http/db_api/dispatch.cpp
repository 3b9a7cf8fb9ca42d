/*
 * Decides which handler answers a record API request and turns database errors and write outcomes
 * into HTTP replies. A request passes the session check first, then may set the clock, and only
 * then is matched by path: the fixed routes come before the collection routes, whose path is split
 * into a collection name and an optional id. Handlers receive the session or an admin flag worked
 * out here, so the order of these steps matters to them. The router reaches all of this through
 * one function pointer, set at start.
 */
#include <fmt/format.h>

#include "clock/clock.h"
#include "http/db_api/db_api.h"
#include "http/response.h"
#include "http/router.h"
#include "text/text.h"

namespace local_server {

bool may_read_clientes(const MaybeIdentity& session) { return session && has_perm(*session, "clients"); }

asio::awaitable<std::error_code> send_db_error(HttpsConnection& conn, DbError error) {
  // A status number that HttpStatus does not know becomes 500, so an error still gets a reply.
  const auto status = http_status_from_code(db_error_status(error)).value_or(HttpStatus::InternalServerError);
  co_return co_await send_text(conn, status, db_error_text(error));
}

asio::awaitable<std::error_code> send_write_outcome(HttpsConnection& conn, const WriteOutcome& outcome) {
  switch (outcome.kind) {
    case WriteOutcome::Kind::Ok: co_return co_await send_text(conn, HttpStatus::NoContent, "");
    case WriteOutcome::Kind::Denied: co_return co_await send_text(conn, HttpStatus::Forbidden, outcome.text);
    case WriteOutcome::Kind::Invalid: co_return co_await send_text(conn, HttpStatus::BadRequest, outcome.text);
    case WriteOutcome::Kind::Conflict: co_return co_await send_text(conn, HttpStatus::Conflict, outcome.text);
    case WriteOutcome::Kind::Store: co_return co_await send_db_error(conn, outcome.error);
  }
  // Reached only if kind holds a value outside the enumerators; it is then answered as a storage
  // error.
  co_return co_await send_db_error(conn, DbError::Storage);
}

asio::awaitable<std::error_code> route_db_api(HttpsConnection& conn, RequestHead& head,
                                              const MaybeIdentity& session, std::string_view body) {
  const std::string_view path = head.request_path();
  const std::string_view method = head.request_method();
  // This is a prefix test, so a GET of one user record passes without a session as well as the
  // listing. The read handlers then call sanitize_record with full_users false.
  if (!session && !(method == "GET" && path.starts_with("/api/db/usuarios"))) {
    co_return co_await send_text(conn, HttpStatus::Unauthorized, "entre com seu usuario e PIN");
  }
  // Done before any route runs, because handle_limpeza needs a known time. A caller without a
  // session cannot set the clock, and a value that does not parse is ignored.
  if (session && head.query_has_i64("agora")) {
    if (auto v = head.query_value("agora")) {
      if (auto ms = parse_i64_decimal(*v)) set_clock_from_client(*ms);
    }
  }
  const bool admin = session && has_perm(*session, "admin");

  if (path == "/api/db") {
    if (method == "GET") co_return co_await handle_db_colecoes(conn, head, session);
    co_return co_await send_text(conn, HttpStatus::MethodNotAllowed, "");
  }
  // Every route below needs a session (step one let through only the
  // public user listing without one).
  if (path == "/api/historico") co_return co_await handle_historico(conn, head, admin);
  if (path == "/api/auditoria") co_return co_await handle_auditoria(conn, head, *session, admin, body);
  if (path == "/api/eventos") co_return co_await handle_eventos(conn, head);
  if (path == "/api/limpeza") co_return co_await handle_limpeza(conn, head, admin);
  if (path.starts_with("/api/seq/")) co_return co_await handle_seq(conn, head);
  if (!path.starts_with("/api/db/")) co_return co_await send_text(conn, HttpStatus::NotFound, "");

  // 8 is the length of "/api/db/", which the check above has just confirmed.
  std::string_view rest = path.substr(8);
  std::string_view name = rest;
  std::optional<std::string_view> id;
  // Only the first slash splits, so "x/a/b" gives the name "x" and the id "a/b". A trailing slash
  // gives an empty id, which still counts as an id and goes to the single-record handlers.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    name = rest.substr(0, slash);
    id = rest.substr(slash + 1);
  }
  const auto col = collection_from_name(name);
  if (!col) co_return co_await send_text(conn, HttpStatus::NotFound, "colecao desconhecida");
  // Tested before the method, so it guards PUT and DELETE of this collection as well as reads.
  if (*col == Collection::Clientes && !may_read_clientes(session)) {
    co_return co_await send_text(conn, HttpStatus::Forbidden, "sem permissao para ver clientes");
  }
  if (method == "GET") {
    if (!id) co_return co_await handle_db_list(conn, *col, session);
    co_return co_await handle_db_get(conn, *col, *id, session);
  }
  // A PUT or DELETE without an id falls through to the 405 below.
  if (id && session) {
    if (method == "PUT") co_return co_await handle_db_put(conn, *col, *id, body, *session);
    if (method == "DELETE") co_return co_await handle_db_delete(conn, *col, *id, *session);
  }
  co_return co_await send_text(conn, HttpStatus::MethodNotAllowed, "");
}

void install_record_routes() { api_routes().records = &route_db_api; }

}  // namespace local_server
