/*
 * Carries out the cloud's sync reply, part by part, on the clock, the interval, the store and
 * SyncState. apply_sync_reply runs the steps in a fixed order and stops at the first one that
 * returns a storage failure; parts already applied stay, and later ones are not reached. Missing
 * or unusable parts are passed over, so one of them does not stop the rest. The acknowledgement
 * fields in SyncState are not moved when the matching store write fails.
 */
#include <algorithm>
#include <vector>

#include "clock/clock.h"
#include "cloud/loop.h"
#include "cloud/status.h"
#include "cloud/sync/sync.h"
#include "db/db.h"
#include "http/table_links/table_links.h"
#include "json/json.h"
#include "logger/logger.h"
#include "system/version.h"
#include "text/text.h"
#include "validate/validate.h"

namespace local_server {
namespace {

std::optional<std::int64_t> number_key(std::string_view reply, std::string_view key) {
  const auto raw = json_get(reply, key);
  if (!raw) return std::nullopt;
  return json_number_i64(*raw);
}

// The array text of a value that begins with '[' after blanks.
std::optional<std::string_view> array_value(std::string_view value) {
  const std::size_t start = value.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || value[start] != '[') return std::nullopt;
  return value.substr(start);
}

// Refusal text for a record the store would not take, when it is not one of
// the validation's: its id or its size.
std::optional<std::string> store_refusal(std::string_view id, std::string_view rec) {
  if (!valid_record_id(id)) return std::string(db_error_text(DbError::InvalidId));
  if (rec.size() > kMaxRecordBytes) return std::string(db_error_text(DbError::TooLarge));
  return std::nullopt;
}

void apply_interval(std::string_view reply) {
  const auto v = number_key(reply, "intervalo");
  if (!v) return;
  // Clamped while still 64-bit, so -1 becomes 10 and not a huge unsigned number; 900 becomes 300.
  // exchange returns the old value, which limits the log to real changes.
  const auto interval = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*v, 10, 300));
  if (sync_interval.exchange(interval) != interval) log_info("[nuvem] sincronizando a cada {} s", interval);
}

std::optional<std::string> apply_historico_ate(std::string_view reply, SyncState& state) {
  const auto h = number_key(reply, "historicoAte");
  if (!h || *h < 0) return std::nullopt;
  {
    DbGuard db = lock_db();
    // The first number past the local history. With primeiro 1 and 10 entries it is 11: an answer
    // of 10 changes nothing, while 15 sets primeiro to 16, past what the cloud already stored.
    const std::int64_t end = db.db().primeiro() + std::int64_t{db.db().hist_count()};
    // h + 1 must exist as a number: at the very top nothing is renumbered.
    if (*h >= end && *h < INT64_MAX && !db.set_primeiro(*h + 1)) {
      return std::string("falha ao gravar a numeração do histórico");
    }
  }
  state.historico_ate = *h;
  return std::nullopt;
}

void apply_mesas(std::string_view reply) {
  const auto key = json_get_string(reply, "mesas");
  if (key && !key->empty() && key->size() <= 128) set_mesas_key(*key);
}

std::optional<std::string> apply_chamados(std::string_view reply, SyncState& state) {
  const auto value = json_get(reply, "chamados");
  if (!value) return std::nullopt;
  const auto array = array_value(*value);
  if (!array) return std::nullopt;
  JsonArrayIter items(*array);
  while (auto item = items.next()) {
    const auto n_raw = json_get(*item, "n");
    // A missing or non-numeric "n" reads as 0, which no call may carry.
    const std::int64_t n = n_raw ? json_number_i64(*n_raw).value_or(0) : 0;
    const auto id = json_get_string(*item, "id");
    const auto rec = json_get(*item, "rec");
    // A number below 1 would compare as about 2^64 and silence every later call.
    if (n < 1 || !id || !rec) {
      log_warn("[nuvem] chamado inválido ignorado");
      continue;
    }
    const auto number = static_cast<std::uint64_t>(n);
    // Numbers must rise: after 7 is taken, a repeated 7 or a late 5 is ignored, also within one
    // list.
    if (number <= state.calls_acked) continue;
    std::optional<std::string> refusal = validate_record("chamados", *id, *rec);
    if (!refusal) refusal = store_refusal(*id, *rec);
    if (refusal) {
      log_warn("[nuvem] chamado {} recusado: {}", *id, *refusal);
      // A refused call is acknowledged too; otherwise each repeat of it would be validated and
      // refused again.
      state.calls_acked = number;
      continue;
    }
    {
      DbGuard db = lock_db();
      // Returning before calls_acked moves leaves this call open, so it is accepted if sent again;
      // earlier calls in the list stay acknowledged.
      if (!db.put_record(Collection::Chamados, *id, *rec)) return std::string("falha ao gravar o chamado");
    }
    state.calls_acked = number;
    with_cloud_status([](CloudStatus& s) { ++s.received; });
    log_info("[nuvem] chamado do site do cliente: {}", *id);
  }
  return std::nullopt;
}

std::optional<std::string> apply_reservas(std::string_view reply) {
  const auto value = json_get(reply, "reservas");
  if (!value || *value == "null") return std::nullopt;
  const auto array = array_value(*value);
  if (!array) {
    // A mirror needs a list: without one the stored reservations stay.
    log_warn("[nuvem] lista de reservas inválida ignorada");
    return std::nullopt;
  }
  // Held through the whole mirror, so no other holder of the lock sees new reservations next to
  // ones still to be deleted.
  DbGuard db = lock_db();
  std::vector<std::string> kept;
  JsonArrayIter items(*array);
  while (auto item = items.next()) {
    const auto id = json_get_string(*item, "id");
    const auto rec = json_get(*item, "rec");
    if (!id || !rec) continue;
    std::optional<std::string> refusal;
    if (!valid_record_id(*id)) {
      refusal = std::string(db_error_text(DbError::InvalidId));
    } else {
      refusal = validate_record("reservas", *id, *rec);
      if (!refusal) refusal = store_refusal(*id, *rec);
    }
    if (refusal) {
      log_warn("[nuvem] reserva {} recusada: {}", *id, *refusal);
      continue;
    }
    auto stored = db.get_record(Collection::Reservas, *id);
    std::optional<std::string_view> stored_bytes;
    if (stored && *stored) stored_bytes = **stored;
    // Unchanged bytes are not rewritten, but the id still goes into kept, or the loop below would
    // delete the record.
    if (!stored_bytes || *stored_bytes != *rec) {
      if (!db.put_record_over(Collection::Reservas, *id, *rec, stored_bytes)) {
        return std::string("falha ao gravar a reserva");
      }
    }
    kept.push_back(*id);
  }
  auto ids = db.list_ids(Collection::Reservas);
  if (!ids) return std::nullopt;
  // Whatever the list did not confirm is deleted; an empty list therefore clears the collection.
  for (const std::string& id : *ids) {
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    if (!db.delete_record(Collection::Reservas, id)) return std::string("falha ao apagar a reserva");
  }
  return std::nullopt;
}

void apply_firmware(std::string_view reply, SyncState& state, std::uint64_t now_ms) {
  // Cleared first, so every early return below means no update is pending, even if the last reply
  // offered one.
  state.pending_desktop.reset();
  const auto value = json_get(reply, "firmware");
  if (!value || *value == "null") return;
  auto ann = parse_desktop_announcement(*value);
  if (!ann) {
    log_warn("[nuvem] anúncio do desktop inválido (sem assinatura?)");
    return;
  }
  if (!is_newer_version(ann->versao)) return;
  // Only the version that failed is held back. With failed_at 1000 and retry_after 5000, now_ms
  // 4000 gives 3000 and waits, while 6000 gives 5000 and passes; another version is not delayed.
  if (const auto& failed = state.failed_desktop;
      failed && failed->versao == ann->versao && now_ms - failed->failed_at < failed->retry_after) {
    return;
  }
  log_info("[nuvem] desktop {} disponível (atual {})", ann->versao, kVersion);
  state.pending_desktop = std::move(*ann);
}

}  // namespace

std::optional<std::string> apply_sync_reply(std::string_view reply, SyncState& state, std::uint64_t now_ms) {
  if (const auto agora = number_key(reply, "agora")) set_clock_from_cloud(*agora);
  apply_interval(reply);
  // On an error the desktop offer from an earlier reply stays, because apply_firmware is not
  // reached.
  if (auto err = apply_historico_ate(reply, state)) return err;
  apply_mesas(reply);
  if (auto err = apply_chamados(reply, state)) return err;
  if (auto err = apply_reservas(reply)) return err;
  apply_firmware(reply, state, now_ms);
  return std::nullopt;
}

}  // namespace local_server
