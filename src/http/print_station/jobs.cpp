/*
 * Carries print jobs between the database and the station that prints what no listed printer
 * takes. A poll hands out the waiting job with the lowest key, and the result that comes back
 * either removes it or stores the failure in it. When the last job of an order leaves, the order's
 * status moves on in the same transaction. The database lock guards these steps, and
 * `print_work_pending` spares a poll the scan when nothing has raised it since the last one.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "clock/clock.h"
#include "db/changes.h"
#include "db/db.h"
#include "http/print_station/print_station.h"
#include "json/json.h"
#include "logger/logger.h"
#include "printers/printers.h"
#include "text/text.h"

namespace local_server {

namespace {

constexpr std::string_view kReadFailed = "falha ao ler o banco de dados";
constexpr std::string_view kWriteFailed = "falha ao gravar";

// The job with "erro" set, the text shortened (by whole characters) when a
// large job leaves no room for all of it: the app must still see that it
// failed. None when not even an empty text fits.
std::optional<std::string> with_error_that_fits(std::string_view job, std::string_view erro) {
  std::size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "não" has 4 bytes
  // and gives 3.
  for (char c : erro) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  for (;; --chars) {
    // The finished record is measured rather than the raw text, since quoting can lengthen it.
    std::string record = json_set(job, "erro", json_quote(cut_chars(erro, chars)));
    if (record.size() <= kMaxRecordBytes) return record;
    // Tested before the loop's decrement, so the unsigned count cannot wrap below zero.
    if (chars == 0) return std::nullopt;
  }
}

// The ok path of a result, inside the caller's transaction.
std::optional<std::string> apply_printed(DbGuard& db, std::string_view job_id) {
  // Deleted before the listing below; otherwise the job would find itself there and the order
  // would never move on.
  if (!db.delete_record(Collection::Impressao, job_id)) return std::string(kWriteFailed);
  const std::uint32_t order = job_sort_key(job_id).first;
  auto ids = db.list_ids(Collection::Impressao);
  if (!ids) return std::string(kReadFailed);
  for (const auto& other : *ids) {
    // Another job of the same order is still waiting, so the order keeps its status until that one
    // is done.
    if (job_sort_key(other).first == order) {
      log_info("[impressora] trabalho {} impresso", job_id);
      return std::nullopt;
    }
  }
  const std::string order_id = std::to_string(order);
  auto stored = db.get_record_text(Collection::Pedidos, order_id);
  if (!stored) return std::string(kReadFailed);
  // The order is gone, which is no error: the caller still commits the deletion of the job.
  if (!*stored) return std::nullopt;
  const std::string& order_json = **stored;
  // A reprint of an order that has already moved on must not pull its status back.
  if (json_get_string(order_json, "status") != std::optional<std::string>("imprimindo")) {
    log_info("[impressora] pedido {} reimpresso", order);
    return std::nullopt;
  }
  const std::string_view status = status_after_print(order_json);
  auto put = db.put_record(Collection::Pedidos, order_id, mark_order_printed(order_json, status));
  if (put) {
    log_info("[impressora] pedido {} impresso: {}", order, status);
    return std::nullopt;
  }
  // Other failures go back to the caller, whose rollback also restores the deleted job.
  if (put.error() != DbError::TooLarge) return std::string(kWriteFailed);
  // No room for another history entry: the status alone.
  if (!db.put_record(Collection::Pedidos, order_id, json_set(order_json, "status", json_quote(status)))) {
    return std::string(kWriteFailed);
  }
  return std::nullopt;
}

}  // namespace

// An absent or unknown "aposImpressao" falls to "preparo".
std::string_view status_after_print(std::string_view order_json) {
  const auto after = json_get_string(order_json, "aposImpressao");
  if (after == std::optional<std::string>("pronto")) return "pronto";
  if (after == std::optional<std::string>("entregue")) return "entregue";
  return "preparo";
}

std::string mark_order_printed(std::string_view order_json, std::string_view status) {
  const auto hist = json_get(order_json, "hist");
  std::int64_t t = 0;
  if (auto clock = now_ms()) {
    t = *clock;
  } else if (hist && hist->starts_with('[')) {
    // Without a clock the time is taken from the history: entries with "t" 1000 and 1500 give
    // 1501, and with no numeric "t" it stays 0.
    std::optional<std::int64_t> largest;
    JsonArrayIter it(*hist);
    while (auto item = it.next()) {
      const auto v = json_get(*item, "t");
      const auto number = v ? json_number_f64(*v) : std::nullopt;
      if (!number) continue;
      const std::int64_t n = saturate_i64(*number);
      largest = largest ? std::max(*largest, n) : n;
    }
    if (largest) t = *largest + 1;
  }
  const std::string entry = fmt::format(R"({{"s":"impresso","t":{},"by":"impressora"}})", t);
  std::string new_hist;
  std::string_view inner;
  // The old entries are spliced in as they stand. Trimming makes "[ ]" count as empty, so no stray
  // comma appears; a "hist" that is no array is replaced by one holding just the new entry.
  if (hist && hist->size() >= 2 && hist->front() == '[' && hist->back() == ']') {
    inner = trim_ascii(hist->substr(1, hist->size() - 2));
  }
  new_hist = inner.empty() ? fmt::format("[{}]", entry) : fmt::format("[{},{}]", inner, entry);
  return json_set(json_set(order_json, "status", json_quote(status)), "hist", new_hist);
}

std::optional<std::string> finish_print_job(std::string_view job_id, std::string_view result_json) {
  DbGuard db = lock_db();
  auto job = db.get_record(Collection::Impressao, job_id);
  if (!job) return std::string("id invalido");
  // A repeated result for a job already deleted ends here as success and changes nothing.
  if (!*job || !utf8_valid(**job)) return std::nullopt;

  // Compares the raw JSON token; anything but a bare true takes the failure path below.
  if (json_get(result_json, "ok") == std::optional<std::string_view>("true")) {
    // The job leaves and its order moves on together, or neither does.
    if (!db.begin_transaction()) return std::string(kWriteFailed);
    auto error = apply_printed(db, job_id);
    if (error) {
      db.rollback_transaction();
      return error;
    }
    if (!db.commit_transaction()) return std::string(kWriteFailed);
    return std::nullopt;
  }

  const std::string erro = cut_chars(json_get_string(result_json, "erro").value_or("falha na impressao"), 120);
  log_warn("[impressora] trabalho {} falhou: {}", job_id, erro);
  auto failed = with_error_that_fits(**job, erro);
  if (!failed) {
    log_warn("[impressora] trabalho {}: sem espaço para o erro no registro", job_id);
    return std::string(kWriteFailed);
  }
  // The job stays in the queue with its error, so a later poll can hand it out again.
  if (!db.put_record(Collection::Impressao, job_id, *failed)) return std::string(kWriteFailed);
  return std::nullopt;
}

StationPoll next_station_job() {
  DbGuard db = lock_db();
  // Before the queue's first list every job would look unserved.
  if (!printer_list().published()) return {};
  // Cleared before the scan, so that work announced meanwhile raises it again and is not lost. It
  // comes after the check above because an early return there must not use the flag up.
  if (!print_work_pending.exchange(false, std::memory_order_acq_rel)) return {};
  auto listed = db.list_records(Collection::Impressao);
  if (!listed) {
    // Nothing was scanned: the next poll must look again.
    print_work_pending.store(true, std::memory_order_release);
    return {std::nullopt, std::string(kReadFailed)};
  }
  const RecordList& jobs = *listed;
  // One past the last index, so it can stand for "no job chosen".
  const std::size_t none = jobs.size();
  const std::size_t best = printer_list().with_list([&](const std::vector<ImpressoraCadastrada>& printers) {
    std::size_t chosen = none;
    std::pair<std::uint32_t, std::uint32_t> chosen_key;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const auto& [id, json] = jobs[i];
      // Jobs that some printer takes are left alone. One with broken text is chosen too, so that
      // the poll can report it.
      const bool candidate = !utf8_valid(json) || job_targets(printers, json).empty();
      if (!candidate) continue;
      const auto key = job_sort_key(id);
      // Pairs compare by order number first: of (7,2), (9,0) and (7,1), the last is chosen.
      if (chosen == none || key < chosen_key) {
        chosen = i;
        chosen_key = key;
      }
    }
    return chosen;
  });
  // The flag stays down here, so further polls return early until something raises it.
  if (best == none) return {};
  // Handed out until its result arrives: the next poll scans again.
  print_work_pending.store(true, std::memory_order_release);
  const auto& [id, json] = jobs[best];
  if (!utf8_valid(json)) return {std::nullopt, std::string("trabalho invalido")};
  // The error of an earlier attempt is not sent along, and "id" comes from the record's key,
  // whatever the text held.
  return {json_set(json_omit(json, {"erro"}), "id", json_quote(id)), std::nullopt};
}

StationSectors station_sectors() {
  RecordList rows;
  {
    // The lock is held just for the listing; the text is built from the moved rows after its
    // release.
    DbGuard db = lock_db();
    auto listed = db.list_records(Collection::Setores);
    if (!listed) return {std::string(), std::string(kReadFailed)};
    rows = std::move(*listed);
  }
  std::string out = "{";
  for (const auto& [id, json] : rows) {
    if (!utf8_valid(json) || json_get(json, "deleted") == std::optional<std::string_view>("true")) continue;
    const std::string label = json_get_string(json, "label").value_or(id);
    // The text starts as "{", so a length above 1 means an entry is already there and needs a
    // comma after it.
    if (out.size() > 1) out.push_back(',');
    out += json_quote(id);
    out.push_back(':');
    out += json_quote(label);
  }
  out.push_back('}');
  return {std::move(out), std::nullopt};
}

}  // namespace local_server
