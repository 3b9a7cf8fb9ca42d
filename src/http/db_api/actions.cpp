// The clean-up pass on demand and the named sequences.
#include <fmt/format.h>

#include <algorithm>

#include "clock/clock.h"
#include "db/limpeza.h"
#include "http/db_api/db_api.h"
#include "http/response.h"
#include "text/text.h"

namespace local_server {

// The method is checked before the permission, so a GET gets 405 even from a caller who is not an
// admin.
asio::awaitable<std::error_code> handle_limpeza(HttpsConnection& conn, RequestHead& head, bool admin) {
  if (head.request_method() != "POST") co_return co_await send_text(conn, HttpStatus::MethodNotAllowed, "");
  if (!admin) co_return co_await send_text(conn, HttpStatus::Forbidden, "sem permissao");
  const auto now = now_ms();
  // route_db_api applies a readable "agora" to the clock before it calls this handler, so
  // repeating the request with that parameter can get past this check.
  if (!now) {
    co_return co_await send_text(conn, HttpStatus::ServiceUnavailable, "hora desconhecida: envie ?agora=<ms>");
  }
  auto counts = run_limpeza(*now);
  if (!counts) co_return co_await send_db_error(conn, counts.error());
  co_return co_await send_json(conn, fmt::format("{{\"comandas\":{},\"pedidos\":{},\"chamados\":{}}}",
                                                 counts->comandas, counts->pedidos, counts->chamados));
}

// With "41" stored, inicio 1 and qtd 3, n becomes 42 and the range is 42 to 44. With nothing
// stored, or text that does not parse, it starts at inicio.
SeqRange next_seq_range(std::optional<std::string_view> stored, std::uint32_t inicio, std::uint32_t qtd) {
  std::uint32_t n = inicio;
  if (stored) {
    if (auto last = parse_u32_decimal(*stored)) n = *last + 1u;  // wraps at 2^32
  }
  if (n < inicio) n = inicio;  // a client may move a sequence forward, never back
  // A qtd of 0 reserves one number, like 1, and the cap keeps one request from using up more than
  // 1000: n 1 with qtd 5000 ends at 1000.
  const std::uint32_t last = qtd == 0 ? n : n + (std::min<std::uint32_t>(qtd, 1000) - 1u);
  return {n, last};
}

asio::awaitable<std::error_code> handle_seq(HttpsConnection& conn, RequestHead& head) {
  if (head.request_method() != "POST") co_return co_await send_text(conn, HttpStatus::MethodNotAllowed, "");
  const std::uint32_t inicio = head.query_u32("inicio").value_or(1);
  const std::uint32_t qtd = head.query_u32("qtd").value_or(1);
  std::string id = "seq-";
  id += head.request_path().substr(9);  // after "/api/seq/"
  std::optional<DbError> error;
  SeqRange range;
  {
    // Read and put share one lock, otherwise two devices could read the same stored number and get
    // the same range. The block ends before the reply is sent.
    DbGuard db = lock_db();
    if (id.size() > 15) {
      error = DbError::InvalidId;
    } else if (auto stored = db.get_record(Collection::Config, id); !stored) {
      error = stored.error();
    } else {
      range = next_seq_range(*stored ? std::optional<std::string_view>(**stored) : std::nullopt, inicio, qtd);
      // The end of the range is stored, not its start, because the next call continues from the
      // stored number plus one.
      if (auto put = db.put_record(Collection::Config, id, std::to_string(range.last)); !put) error = put.error();
    }
  }
  if (error) co_return co_await send_db_error(conn, *error);
  co_return co_await send_json(conn, fmt::format("{{\"n\":{}}}", range.first));
}

}  // namespace local_server
