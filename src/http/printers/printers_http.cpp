// The printers' administrator routes. Discovery and the test page block on
// sockets, devices and the spooler: they run on the blocking pool.
#include "http/printers/printers_http.h"

#include <functional>
#include <optional>
#include <string>

#include "http/response.h"
#include "http/staff/routes.h"
#include "printers/descoberta.h"
#include "printers/fila.h"
#include "printers/printers.h"
#include "runtime/spawn.h"

namespace local_server {

namespace {

// Runs `work` on the blocking pool; none when it threw: a failed task
// answers as the route says, not by ending the process.
template <typename T>
asio::awaitable<std::optional<T>> on_pool_or_none(std::function<T()> work) {
  try {
    co_return co_await on_blocking_pool(std::move(work));
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<std::error_code> modelos(HttpsConnection& conn, RequestHead&, std::string_view) {
  co_return co_await send_json(conn, printer_models_json());
}

asio::awaitable<std::error_code> estado(HttpsConnection& conn, RequestHead&, std::string_view) {
  co_return co_await send_json(conn, printer_status_json());
}

asio::awaitable<std::error_code> procurar(HttpsConnection& conn, RequestHead&, std::string_view) {
  std::function<std::string()> work = [] { return discover_printers(); };
  const std::optional<std::string> found = co_await on_pool_or_none(std::move(work));
  const std::string_view body = found ? std::string_view(*found) : std::string_view("[]");
  co_return co_await send_json(conn, body);
}

asio::awaitable<std::error_code> teste(HttpsConnection& conn, RequestHead& head, std::string_view) {
  std::string id(head.query_value("id").value_or(""));
  std::function<std::optional<std::string>()> work = [id] { return print_test_page(id); };
  const auto outcome = co_await on_pool_or_none(std::move(work));
  if (!outcome) co_return co_await send_text(conn, HttpStatus::ServiceUnavailable, "falha interna");
  if (*outcome) co_return co_await send_text(conn, HttpStatus::ServiceUnavailable, **outcome);
  co_return co_await send_text(conn, HttpStatus::NoContent, "");
}

}  // namespace

void register_printer_routes() {
  add_admin_route("GET", "/api/impressoras/modelos", &modelos);
  add_admin_route("GET", "/api/impressoras/estado", &estado);
  add_admin_route("GET", "/api/impressoras/procurar", &procurar);
  add_admin_route("POST", "/api/impressoras/teste", &teste);
}

}  // namespace local_server
