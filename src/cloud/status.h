// What the cloud link is doing, for administrators: one process-wide
// `CloudStatus` and the latest duration of each cloud step, each behind its
// own short lock, shown as one JSON document (GET /api/backup and the
// updates feed's "backup" member). Nothing is kept across a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace local_server {

using CloudInstant = std::chrono::steady_clock::time_point;

struct CloudStatus {
  bool configured = false;               // the cloud loop, every cycle
  bool running = false;                  // a backup upload is under way
  std::optional<std::string> error;      // last failed backup
  std::optional<std::string> sync_error; // last failed sync session
  std::optional<std::string> firmware;   // status text of the self-update
  std::optional<CloudInstant> last_attempt, last_success, next_backup, last_sync;
  std::uint64_t bytes = 0;                 // last backup document sent
  std::optional<std::uint16_t> http_status;  // last backup answer
  std::uint32_t received = 0;              // calls from the cloud since start
};

// Runs `f(CloudStatus&)` under the status lock. Keep it short; take no other
// lock inside.
template <typename F>
auto with_cloud_status(F&& f);

// The measured steps, in the order of the document.
enum class CloudStep { Conexao, Sessao, Sincronizacao, Backup, Firmware };
inline constexpr int kCloudStepCount = 5;
std::string_view cloud_step_name(CloudStep step);

struct LatencySample {
  CloudInstant at;
  std::uint32_t ms = 0;  // capped at 4294967295
  bool ok = false;
};

// The step's sample: now, the whole milliseconds since `start` (0 when
// `start` is later), and the outcome.
void record_cloud_latency(CloudStep step, CloudInstant start, bool ok);

// The outcome of one backup upload: a message, or the answer's status with
// the bytes sent.
struct BackupAnswer {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
};
using BackupOutcome = std::variant<std::string, BackupAnswer>;
// Clears `running`; a message becomes `error`; an answer sets `httpStatus`
// and `bytes`, and 2xx sets `lastSuccess` and clears `error`, else `error` is
// "servidor respondeu {status}".
void record_backup_result(const BackupOutcome& outcome);

// {"configured":…,"latencia":{…}}, compact, from copies taken under the locks.
std::string cloud_status_json();

// Back to the start values (tests).
void reset_cloud_status();

// Sets the feed's "backup" document source and adds GET /api/backup to the
// administrator routes. At start, before the HTTPS listener.
void register_cloud_status_routes();

// ---- implementation of the template ----
namespace cloud_detail {
struct StatusLock {
  StatusLock();
  ~StatusLock();
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;
  CloudStatus& status;
};
}  // namespace cloud_detail

template <typename F>
auto with_cloud_status(F&& f) {
  cloud_detail::StatusLock lock;
  return f(lock.status);
}

}  // namespace local_server
