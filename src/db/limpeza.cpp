#include "db/limpeza.h"

#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "clock/clock.h"
#include "db/maintenance.h"
#include "json/json.h"
#include "logger/logger.h"
#include "text/text.h"

namespace local_server {

namespace {

std::optional<std::int64_t> number(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  return json_number_i64(*raw);
}

// now − time > keep, without overflow: times far outside the range (a record
// holding -1e300 saturates to the smallest value) compare as the exact
// difference would.
bool older_than(std::int64_t now, std::int64_t time, std::int64_t keep) {
  std::int64_t diff;
  if (__builtin_sub_overflow(now, time, &diff)) {
    diff = time < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return diff > keep;
}

// The records of one collection whose bytes are valid UTF-8: the others are
// never archived and never count as open.
DbResult<RecordList> text_records(DbGuard& g, Collection col) {
  auto list = g.list_records(col);
  if (list) std::erase_if(*list, [](const auto& r) { return !utf8_valid(r.second); });
  return list;
}

// What one pass moves out, chosen before anything is moved.
struct Selected {
  std::vector<std::string> caixas;
  std::vector<std::string> comandas;
  std::vector<std::string> pedidos;
  std::vector<std::string> chamados;
};

// The tab numbers the pass saw, and those of the tabs it archives.
struct TabNumbers {
  std::set<std::int64_t> all;
  std::set<std::int64_t> archived;
};

// Cash registers: without a numeric "fechadoEm" a register is open.
std::optional<DbError> select_caixas(DbGuard& g, std::int64_t now, std::unordered_set<std::string>& open_caixas,
                                     std::vector<std::string>& sel_caixas) {
  auto caixas = text_records(g, Collection::Caixas);
  if (!caixas) return caixas.error();
  for (const auto& [id, json] : *caixas) {
    auto fechado = number(json_get(json, "fechadoEm"));
    if (!fechado) {
      open_caixas.insert(id);
    } else if (older_than(now, *fechado, kCaixaKeepMs)) {
      sel_caixas.push_back(id);
    }
  }
  return std::nullopt;
}

// Tabs: closed long enough, unless paid into a register still open.
std::optional<DbError> select_comandas(DbGuard& g, std::int64_t now,
                                       const std::unordered_set<std::string>& open_caixas, TabNumbers& nums,
                                       std::vector<std::string>& sel_comandas) {
  auto comandas = text_records(g, Collection::Comandas);
  if (!comandas) return comandas.error();
  for (const auto& [id, json] : *comandas) {
    auto num = number(json_get(json, "num"));
    if (!num) continue;
    nums.all.insert(*num);

    auto paid = json_get(json, "paid");
    std::optional<std::int64_t> closed;
    if (paid) closed = number(json_get(*paid, "at"));
    if (!closed) {
      if (auto cancelada = json_get(json, "cancelada")) closed = number(json_get(*cancelada, "at"));
    }
    // Paid into a register that is still open: kept with it.
    if (paid) {
      auto cx = json_get(*paid, "cx");
      if (cx && !cx->empty() && cx->front() == '"') {
        auto name = json_decode_string(*cx);
        if (name && open_caixas.count(*name)) continue;
      }
    }
    auto open = json_get(json, "open");
    if (open && *open == "false" && closed && older_than(now, *closed, kComandaKeepMs)) {
      sel_comandas.push_back(id);
      nums.archived.insert(*num);
    }
  }
  return std::nullopt;
}

// Orders: with their archived tab, or orphans a day after they began.
std::optional<DbError> select_pedidos(DbGuard& g, std::int64_t now, const TabNumbers& nums,
                                      std::vector<std::string>& sel_pedidos) {
  auto pedidos = text_records(g, Collection::Pedidos);
  if (!pedidos) return pedidos.error();
  for (const auto& [id, json] : *pedidos) {
    auto cmd = number(json_get(json, "cmd"));
    if (!cmd) continue;
    if (nums.archived.count(*cmd)) {
      sel_pedidos.push_back(id);
      continue;
    }
    if (nums.all.count(*cmd)) continue;
    auto hist = json_get(json, "hist");
    if (!hist || hist->front() != '[') continue;
    JsonArrayIter it(*hist);
    auto first = it.next();
    if (!first) continue;
    auto t = number(json_get(*first, "t"));
    if (t && older_than(now, *t, kOrphanKeepMs)) sel_pedidos.push_back(id);
  }
  return std::nullopt;
}

// Calls.
std::optional<DbError> select_chamados(DbGuard& g, std::int64_t now, std::vector<std::string>& sel_chamados) {
  auto chamados = text_records(g, Collection::Chamados);
  if (!chamados) return chamados.error();
  for (const auto& [id, json] : *chamados) {
    auto at = number(json_get(json, "at"));
    if (at && older_than(now, *at, kChamadoKeepMs)) sel_chamados.push_back(id);
  }
  return std::nullopt;
}

// Orders before their tabs, so a tab never leaves its orders behind.
std::optional<DbError> move_selected(DbGuard& g, std::int64_t now, const Selected& sel, Limpeza& counts) {
  for (const auto& id : sel.pedidos) {
    if (auto r = g.archive_record(Collection::Pedidos, id, now); !r) return r.error();
    ++counts.pedidos;
  }
  for (const auto& id : sel.comandas) {
    if (auto r = g.archive_record(Collection::Comandas, id, now); !r) return r.error();
    ++counts.comandas;
  }
  for (const auto& id : sel.caixas) {
    if (auto r = g.archive_record(Collection::Caixas, id, now); !r) return r.error();
    ++counts.caixas;
  }
  for (const auto& id : sel.chamados) {
    if (auto r = g.delete_record(Collection::Chamados, id); !r) return r.error();
    ++counts.chamados;
  }
  return std::nullopt;
}

std::optional<DbError> limpeza_pass(DbGuard& g, std::int64_t now, Limpeza& counts) {
  Selected sel;
  std::unordered_set<std::string> open_caixas;
  TabNumbers nums;
  if (auto error = select_caixas(g, now, open_caixas, sel.caixas)) return error;
  if (auto error = select_comandas(g, now, open_caixas, nums, sel.comandas)) return error;
  if (auto error = select_pedidos(g, now, nums, sel.pedidos)) return error;
  if (auto error = select_chamados(g, now, sel.chamados)) return error;
  return move_selected(g, now, sel, counts);
}

}  // namespace

DbResult<Limpeza> run_limpeza(std::int64_t now) {
  Limpeza counts;
  std::optional<DbError> error;
  {
    DbGuard g = lock_db();
    error = limpeza_pass(g, now, counts);
  }
  if (error) {
    log_warn("[db] limpeza falhou: {}", db_error_name(*error));
    return *error;
  }
  if (counts.comandas + counts.pedidos + counts.caixas + counts.chamados > 0) {
    log_info("[db] limpeza: {} comanda(s), {} pedido(s) e {} caixa(s) no histórico, {} chamado(s) descartado(s)",
             counts.comandas, counts.pedidos, counts.caixas, counts.chamados);
  }
  return counts;
}

asio::awaitable<void> db_maintenance_task(MaintenanceTimings timings,
                                          std::function<std::optional<std::int64_t>()> clock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timings.first_delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    // Never a pass with a guessed time.
    auto now = clock ? clock() : now_ms();
    if (now) (void)run_limpeza(*now);
    timer.expires_after(timings.interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace local_server
