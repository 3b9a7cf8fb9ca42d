/*
 * Prints stored jobs from one background thread that loops over passes and sleeps in between until
 * a wake or a time-out. A pass loads the printers, lists the jobs in order and gives them to
 * run_job, which works through remember_job, print_on and send and ends in finish_printed or
 * finish_failed. Which printers are done and when to retry is kept in memory_ and
 * failed_printers_, which belong to that thread, have no lock and are lost on a restart. The
 * history counter has to be loaded before the first pass.
 */
#include "printers/fila.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "clock/clock.h"
#include "db/changes.h"
#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "printers/printers.h"
#include "text/text.h"

namespace local_server {

namespace {

// The longest sleep between two passes when no wake arrives.
constexpr std::chrono::milliseconds kPassPause{500};

std::uint64_t retry_ms() { return std::chrono::duration_cast<std::chrono::milliseconds>(kRetryPeriod).count(); }

// "h12" gives 12; an id without the "h" or without a readable number gives 0, which sorts before
// the real rows.
std::uint64_t history_number(std::string_view id) {
  if (!id.starts_with('h')) return 0;
  return parse_u64_decimal(id.substr(1)).value_or(0);
}

// `raised` is guarded by `mu`. It remembers a wake that comes while the thread is busy with a
// pass, when a bare notification would be lost.
struct QueueWake {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
};

// Built on first use and shared by the queue thread and its wakers, so a wake may come before the
// thread has started.
QueueWake& queue_wake() {
  static QueueWake wake;
  return wake;
}

}  // namespace

bool compare_history_ids(std::string_view a, std::string_view b) { return history_number(a) < history_number(b); }

PrintQueue::PrintQueue(QueueSettings settings) : settings_(std::move(settings)) {
  // A steady clock is the default, so setting the system's time neither shortens nor lengthens a
  // retry wait.
  if (!settings_.now_ms) {
    settings_.now_ms = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
    };
  }
}

// Continues after the highest number stored: with h7 and h41 the next row is h42, and an empty
// store starts at h1. Without this call numbering would begin at 1 and write over rows already
// there.
void PrintQueue::load_history_counter() {
  std::uint64_t largest = 0;
  {
    DbGuard db = lock_db();
    auto ids = db.list_ids(Collection::Impressoes);
    if (ids) {
      for (const auto& id : *ids) largest = std::max(largest, history_number(id));
    }
  }
  next_history_ = largest + 1;
}

// Stores one history row and then trims the oldest beyond kHistoryKeep. "ok" is false exactly when
// `error` is given; a job printed on the reserve is written as ok, under the target printer, with
// the reserve's name added.
void PrintQueue::write_print_history(std::string_view job_id, std::int64_t order, std::string_view setor,
                                     const ImpressoraCadastrada& target, std::optional<std::string_view> reserve,
                                     std::optional<std::string_view> error, std::uint32_t attempt) {
  std::string json = fmt::format(
      R"({{"t":{},"trabalho":{},"pedido":{},"setor":{},"impressora":{},"nome":{},"conexao":{},"ok":{},"tentativa":{})",
      now_ms().value_or(0), json_quote(job_id), order, json_quote(setor), json_quote(target.id),
      json_quote(target.nome), json_quote(target.conexao), error ? "false" : "true", attempt);
  if (reserve) json += fmt::format(R"(,"reserva":{})", json_quote(*reserve));
  if (error) json += fmt::format(R"(,"erro":{})", json_quote(cut_chars(*error, 120)));
  json.push_back('}');
  // The number is used up even if the write below fails, so a failure leaves a gap and never a
  // reused id.
  const std::string id = fmt::format("h{}", next_history_++);

  DbGuard db = lock_db();
  if (auto put = db.put_record(Collection::Impressoes, id, json); !put) {
    log_warn("[impressao] histórico: {}", db_error_text(put.error()));
    return;
  }
  auto ids = db.list_ids(Collection::Impressoes);
  if (!ids || ids->size() <= kHistoryKeep) return;
  // Sorted by number, because in text order h10 would come before h9 and the wrong rows would go.
  std::stable_sort(ids->begin(), ids->end(), [](const std::string& a, const std::string& b) {
    return compare_history_ids(a, b);
  });
  // With 301 rows the excess is 1, and the row with the lowest number is deleted.
  const std::size_t excess = ids->size() - kHistoryKeep;
  for (std::size_t i = 0; i < excess; ++i) (void)db.delete_record(Collection::Impressoes, (*ids)[i]);
}

// Repeats the remembered error without calling the printer while its wait lasts. An attempt that
// ends at 5000 ms blocks the printer until 15000 ms for all jobs, and a printer record edited in
// the meantime ends the wait at once.
std::optional<std::string> PrintQueue::send(const ImpressoraCadastrada& printer, const std::vector<Linha>& lines,
                                            bool cont, bool has_pieces, std::optional<std::string_view> failed_name) {
  if (auto known = failed_printers_.find(printer.id); known != failed_printers_.end()) {
    if (known->second.printer == printer && settings_.now_ms() < known->second.retry_at) return known->second.error;
    failed_printers_.erase(known);
  }
  auto error = print_job(printer, lines, cont, has_pieces, failed_name);
  // The clock is read after print_job has returned, so the time a slow attempt took does not count
  // towards the wait.
  if (error) failed_printers_[printer.id] = FailedPrinter{printer, settings_.now_ms() + retry_ms(), *error};
  return error;
}

// A job as one pass prints it: its lines and what its history rows say.
struct PrintQueue::JobToPrint {
  std::vector<Linha> lines;
  bool cont = false;
  bool has_pieces = false;
  std::int64_t pedido = 0;
  std::string setor;
  std::uint32_t attempt = 1;
};

void PrintQueue::pass() {
  // A failed load keeps the list already published: a store hiccup must not
  // hand the server's own jobs to the print station.
  auto loaded = load_printers();
  if (!loaded) return;
  // A different list may hand jobs to the station (or take them back).
  if (printer_list().publish(*loaded)) print_work_pending.store(true, std::memory_order_release);
  const std::vector<ImpressoraCadastrada>& printers = *loaded;
  // With no printers configured the jobs stay untouched in the store.
  if (printers.empty()) return;

  std::optional<RecordList> jobs = jobs_in_order();
  if (!jobs) return;
  forget_gone(*jobs, printers);

  // One reading serves the retry checks of all jobs in this pass; send reads the clock for itself.
  const std::uint64_t now = settings_.now_ms();
  // Held by the id's prefix text: a failing bill holds its own pieces only.
  std::set<std::string_view> held;

  for (const auto& [id, json] : *jobs) {
    // "12.1" and "12.2" share the prefix "12", and an id without a dot is its own prefix. The
    // views point into `jobs`, which outlives `held`.
    const std::string_view prefix = std::string_view(id).substr(0, id.find('.'));
    if (held.contains(prefix)) continue;
    if (!run_job(id, json, printers, now)) held.insert(prefix);
  }
}

// The lock covers the listing only, so slow printers never keep the database waiting.
std::optional<RecordList> PrintQueue::jobs_in_order() {
  RecordList jobs;
  {
    DbGuard db = lock_db();
    auto listed = db.list_records(Collection::Impressao);
    if (!listed) return std::nullopt;
    jobs = std::move(*listed);
  }
  std::erase_if(jobs, [](const auto& job) { return !utf8_valid(job.second); });
  // A stable sort keeps the store's order among equal keys, such as ids that have no order number.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const auto& a, const auto& b) { return job_sort_key(a.first) < job_sort_key(b.first); });
  return jobs;
}

// Keeps both maps from growing without end. A job or printer that later returns under the same id
// starts afresh.
void PrintQueue::forget_gone(const RecordList& jobs, const std::vector<ImpressoraCadastrada>& printers) {
  std::set<std::string_view> listed_ids;
  for (const auto& job : jobs) listed_ids.insert(job.first);
  std::erase_if(memory_, [&](const auto& entry) { return !listed_ids.contains(entry.first); });
  std::erase_if(failed_printers_, [&](const auto& entry) {
    return std::none_of(printers.begin(), printers.end(), [&](const auto& p) { return p.id == entry.first; });
  });
}

bool PrintQueue::run_job(const std::string& id, const std::string& json,
                         const std::vector<ImpressoraCadastrada>& printers, std::uint64_t now) {
  const auto targets = job_targets(printers, json);
  // A job without a target counts as no failure, so it does not hold back the other pieces of its
  // bill.
  if (targets.empty()) return true;

  JobMemory& mem = remember_job(id, json);
  if (mem.retry_at && now < *mem.retry_at) return false;

  JobToPrint job;
  job.lines = job_lines(json);
  job.cont = json_get(json, "cont") == std::optional<std::string_view>("true");
  job.has_pieces = json_number_f64(json_get(json, "partes").value_or("")).has_value();
  job.pedido = json_number_i64(json_get(json, "pedido").value_or("")).value_or(0);
  job.setor = json_get_string(json, "setor").value_or(std::string());
  // Attempts count from 1: after three failures this is attempt 4.
  job.attempt = mem.failures + 1;

  std::vector<std::string> errors;
  for (const ImpressoraCadastrada* target : targets) {
    // A target that already printed the job is skipped on a retry. If the kitchen printed and the
    // bar failed, only the bar is tried again.
    if (mem.done.contains(target->id)) continue;
    auto message = print_on(id, job, *target, printers);
    if (!message) {
      mem.done.insert(target->id);
      continue;
    }
    errors.push_back(std::move(*message));
  }

  if (errors.empty()) {
    finish_printed(id, mem);
    return true;
  }
  finish_failed(id, mem, job.attempt, errors);
  return false;
}

// The comparison leaves out "erro" because finish_failed has that field stored in the job itself;
// otherwise each failure would look like a rewrite and print again on printers already done.
PrintQueue::JobMemory& PrintQueue::remember_job(const std::string& id, const std::string& json) {
  JobMemory& mem = memory_[id];
  std::string text = json_omit(json, {"erro"});
  if (mem.text != text) {
    // A rewritten job is a new job: it prints again everywhere.
    mem = JobMemory{};
    mem.text = std::move(text);
  }
  // Only an "erro" known to be stored can have been removed. If the store never took it, its
  // absence means nothing and the wait goes on.
  if (!json_get(json, "erro") && mem.erro_stored) {
    mem.erro_stored = false;
    mem.retry_at.reset();
  }
  return mem;
}

std::optional<std::string> PrintQueue::print_on(const std::string& id, const JobToPrint& job,
                                                const ImpressoraCadastrada& target,
                                                const std::vector<ImpressoraCadastrada>& printers) {
  auto error = send(target, job.lines, job.cont, job.has_pieces);
  if (!error) {
    write_print_history(id, job.pedido, job.setor, target, std::nullopt, std::nullopt, job.attempt);
    return std::nullopt;
  }
  const ImpressoraCadastrada* reserve = nullptr;
  for (const auto& p : printers) {
    // The reserve must be in the list, active and another printer than the target. Its own reserve
    // is not tried in turn, so the fallback is one step deep.
    if (p.id == target.reserva && p.id != target.id && p.ativa) {
      reserve = &p;
      break;
    }
  }
  std::string message;
  if (reserve) {
    auto reserve_error = send(*reserve, job.lines, job.cont, job.has_pieces, target.nome);
    if (!reserve_error) {
      log_info("[impressao] {}: {} falhou ({}); impresso na reserva {}", id, target.nome, *error, reserve->nome);
      write_print_history(id, job.pedido, job.setor, target, reserve->nome, std::nullopt, job.attempt);
      // Success on the reserve is reported like success on the target, so run_job marks the target
      // as done.
      return std::nullopt;
    }
    message = fmt::format("{}: {}; reserva {}: {}", target.nome, *error, reserve->nome, *reserve_error);
  } else {
    message = fmt::format("{}: {}", target.nome, *error);
  }
  // True for powers of two only: 4 & 3 is 0, while 6 & 5 is 4. A job that fails for hours thus
  // adds few rows and does not push the others out of the history.
  if ((job.attempt & (job.attempt - 1)) == 0) {
    write_print_history(id, job.pedido, job.setor, target, std::nullopt, message, job.attempt);
  }
  return message;
}

// `mem` refers to an entry of memory_, so it must not be used after the erase.
void PrintQueue::finish_printed(const std::string& id, JobMemory& mem) {
  mem.failures = 0;
  mem.retry_at.reset();
  if (auto error = settings_.finish(id, R"({"ok":true})")) {
    // The printers that printed it stay done: the next pass only
    // reports the result again.
    log_warn("[impressao] {}: {}", id, *error);
  } else {
    memory_.erase(id);
  }
}

void PrintQueue::finish_failed(const std::string& id, JobMemory& mem, std::uint32_t attempt,
                               const std::vector<std::string>& errors) {
  ++mem.failures;
  // From the end of this attempt: one that waited out a send deadline
  // must not be followed at once by the next.
  mem.retry_at = settings_.now_ms() + retry_ms();
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  // Cut before the retry note is added, so a long error cannot push the note out.
  const std::string m = cut_chars(joined, 120);
  log_warn("[impressao] {} (tentativa {}): {}; de novo em {} s", id, attempt, m, kRetryPeriod.count());
  const std::string stored = fmt::format("{} · tentando de novo a cada {} s", m, kRetryPeriod.count());
  // Whether or not the store takes "erro", the retry time stays here.
  auto error = settings_.finish(id, fmt::format(R"({{"ok":false,"erro":{}}})", json_quote(stored)));
  mem.erro_stored = !error;
  if (error) log_warn("[impressao] {}: erro não gravado no trabalho ({})", id, *error);
}

std::string printer_status_json() {
  std::string out = R"({"impressoras":{)";
  // The database lock is taken inside this callback, while the status map is held. Code that takes
  // the two in the opposite order could deadlock with it.
  with_printer_status([&](const std::map<std::string, EstadoImpressora>& map) {
    const auto now = std::chrono::steady_clock::now();
    bool first = true;
    for (const auto& [id, state] : map) {
      if (!first) out.push_back(',');
      first = false;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - state.quando).count();
      out += fmt::format(R"({}:{{"ok":{},"erro":{},"haSegundos":{}}})", json_quote(id), state.ok ? "true" : "false",
                         json_quote(state.erro), secs < 0 ? 0 : secs);
    }
    std::size_t spool = 0;
    {
      DbGuard db = lock_db();
      // If the listing fails, the count is given as 0.
      auto ids = db.list_ids(Collection::Impressao);
      if (ids) spool = ids->size();
    }
    out += fmt::format(R"(}},"spool":{},"tentarACada":{}}})", spool, kRetryPeriod.count());
  });
  return out;
}

void wake_print_queue() {
  QueueWake& wake = queue_wake();
  {
    // Setting the flag under the lock closes the gap between the waiter's test of it and its
    // sleep. The notification follows the unlock, so the woken thread finds the mutex free.
    std::lock_guard<std::mutex> lock(wake.mu);
    wake.raised = true;
  }
  wake.cv.notify_one();
}

// The thread owns its queue and settings and is detached: its loop has no exit and nothing joins
// it.
void start_print_queue(QueueSettings settings) {
  try {
    std::thread thread([settings = std::move(settings)]() mutable {
      install_signal_stack();
      PrintQueue queue(std::move(settings));
      queue.load_history_counter();
      QueueWake& wake = queue_wake();
      for (;;) {
        {
          // Taken before the pass: a job written during it wakes the next wait.
          std::lock_guard<std::mutex> lock(wake.mu);
          wake.raised = false;
        }
        queue.pass();
        std::unique_lock<std::mutex> lock(wake.mu);
        // The flag is tested before sleeping, so a wake raised during the pass starts the next one
        // at once.
        wake.cv.wait_for(lock, kPassPause, [&] { return wake.raised; });
      }
    });
    // Linux allows 15 characters in a thread name; a longer one would be refused.
    pthread_setname_np(thread.native_handle(), "impressao");
    thread.detach();
  } catch (const std::system_error&) {
    panic("thread de impressão");
  }
}

}  // namespace local_server
