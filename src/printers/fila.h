// The print queue: the thread "impressao" that, every 500 ms or as soon as a
// job is written, publishes the configured printers, prints the jobs its own
// printers serve in order of order number and piece, retries failures every
// 10 s on the printers not yet done, falls back to reserve printers and keeps
// the print history. Jobs no printer of the server serves stay for the print
// station.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "printers/printers.h"

namespace local_server {

inline constexpr std::chrono::seconds kRetryPeriod{10};
inline constexpr std::size_t kHistoryKeep = 300;

// Reports one job's result (deletes a printed job, stores "erro" on a failed
// one); none on success, else the error text.
using FinishJob = std::optional<std::string> (*)(std::string_view job_id, std::string_view result_json);

struct QueueSettings {
  FinishJob finish = nullptr;
  // Monotonic milliseconds; tests drive their own.
  std::function<std::uint64_t()> now_ms;
};

class PrintQueue {
 public:
  explicit PrintQueue(QueueSettings settings);

  // Reads the history counter from the store (the thread's start).
  void load_history_counter();
  // One pass over the printers and jobs.
  void pass();

  // The next history number (tests).
  std::uint64_t history_counter() const { return next_history_; }

 private:
  struct JobMemory {
    std::uint32_t failures = 0;
    std::optional<std::uint64_t> retry_at;
    std::set<std::string> done;
    std::string text;  // the job as last seen, without "erro"
    // Whether the store holds the "erro" of the last failure: only its
    // removal (the app asking again) brings the retry forward.
    bool erro_stored = false;
  };
  // A printer whose attempt failed is not sent to again before `retry_at`
  // (10 s after that attempt ended): a stalled printer costs one send
  // deadline, not one per job.
  struct FailedPrinter {
    ImpressoraCadastrada printer;  // as it was then: a changed record is tried at once
    std::uint64_t retry_at = 0;
    std::string error;
  };

  // print_job, or the printer's failure while it waits for its retry.
  std::optional<std::string> send(const ImpressoraCadastrada& printer, const std::vector<Linha>& lines, bool cont,
                                  bool has_pieces, std::optional<std::string_view> failed_name = std::nullopt);

  void write_print_history(std::string_view job_id, std::int64_t order, std::string_view setor,
                           const ImpressoraCadastrada& target, std::optional<std::string_view> reserve,
                           std::optional<std::string_view> error, std::uint32_t attempt);

  // The steps of a pass.
  struct JobToPrint;
  // The jobs in the store, valid text only, in order of order number and
  // piece; none when the store cannot list them.
  std::optional<RecordList> jobs_in_order();
  // Drops what is kept of jobs no longer listed and of printers no longer
  // configured.
  void forget_gone(const RecordList& jobs, const std::vector<ImpressoraCadastrada>& printers);
  // Prints one job on the printers not yet done; false when it failed or
  // waits for its retry (its bill's other pieces then wait too).
  bool run_job(const std::string& id, const std::string& json, const std::vector<ImpressoraCadastrada>& printers,
               std::uint64_t now);
  // The job's memory, started over when the job was rewritten.
  JobMemory& remember_job(const std::string& id, const std::string& json);
  // Prints on `target`, or on its reserve when it fails; none when one of
  // them printed, else the error text (written to the history on attempts
  // 1, 2, 4, 8...).
  std::optional<std::string> print_on(const std::string& id, const JobToPrint& job,
                                      const ImpressoraCadastrada& target,
                                      const std::vector<ImpressoraCadastrada>& printers);
  void finish_printed(const std::string& id, JobMemory& mem);
  void finish_failed(const std::string& id, JobMemory& mem, std::uint32_t attempt,
                     const std::vector<std::string>& errors);

  QueueSettings settings_;
  std::map<std::string, JobMemory> memory_;
  std::map<std::string, FailedPrinter> failed_printers_;
  std::uint64_t next_history_ = 1;
};

// Body of GET /api/impressoras/estado. Takes the status map, then the
// database lock.
std::string printer_status_json();

// Orders history ids by the number after "h" (others count 0).
bool compare_history_ids(std::string_view a, std::string_view b);

// Starts the thread "impressao"; panics "thread de impressão" when it cannot.
void start_print_queue(QueueSettings settings);

// Wakes the queue thread at once (a job was written). Safe from any thread,
// also under the database lock.
void wake_print_queue();

}  // namespace local_server
