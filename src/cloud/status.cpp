/*
 * Keeps the cloud link's state in process-wide variables and renders it as JSON. Callers change
 * the status through with_cloud_status, and record_cloud_latency overwrites one step's sample;
 * cloud_status_json copies both and formats the copies with no lock held. Status and latency have
 * separate mutexes, taken here one after the other and not nested, so a document may pair a status
 * with a slightly newer sample. register_cloud_status_routes offers the document through the route
 * and the feed.
 */
#include "cloud/status.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "http/response.h"
#include "http/staff/routes.h"
#include "json/json.h"
#include "system/version.h"

namespace local_server {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_status_mu;
CloudStatus g_status;

std::mutex g_latency_mu;
// Indexed by CloudStep; an empty entry means the step has not been measured and is left out of the
// document.
std::array<std::optional<LatencySample>, kCloudStepCount> g_latency;

std::int64_t whole_seconds(Clock::duration d) {
  // Negative spans become 0: a due time may have passed, or a sample may be newer than the
  // reader's `now`. Otherwise the fraction is dropped, 2.9 s giving 2.
  if (d <= Clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string seconds_or_null(const std::optional<CloudInstant>& from, const std::optional<CloudInstant>& to) {
  if (!from || !to) return "null";
  return std::to_string(whole_seconds(*to - *from));
}

std::string string_or_null(const std::optional<std::string>& text) { return text ? json_quote(*text) : "null"; }

}  // namespace

namespace cloud_detail {
// Binding the reference reads nothing, so it may precede the lock; the destructor unlocks even
// when the callback throws.
StatusLock::StatusLock() : status(g_status) { g_status_mu.lock(); }
StatusLock::~StatusLock() { g_status_mu.unlock(); }
}  // namespace cloud_detail

std::string_view cloud_step_name(CloudStep step) {
  // The order must follow CloudStep, whose value is the index.
  static constexpr std::string_view kNames[kCloudStepCount] = {"conexao", "sessao", "sincronizacao", "backup",
                                                               "firmware"};
  return kNames[static_cast<int>(step)];
}

void record_cloud_latency(CloudStep step, CloudInstant start, bool ok) {
  const CloudInstant now = Clock::now();
  LatencySample sample;
  sample.at = now;
  sample.ok = ok;
  if (start < now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    // Compared at 64 bits before narrowing; otherwise a longer span would wrap to a small number.
    sample.ms = ms > 4294967295LL ? 4294967295u : static_cast<std::uint32_t>(ms);
  }
  std::lock_guard<std::mutex> lock(g_latency_mu);
  g_latency[static_cast<int>(step)] = sample;
}

void record_backup_result(const BackupOutcome& outcome) {
  with_cloud_status([&](CloudStatus& s) {
    s.running = false;
    // A message leaves the previous http_status, bytes and last_success in place.
    if (const auto* message = std::get_if<std::string>(&outcome)) {
      s.error = *message;
      return;
    }
    const auto& answer = std::get<BackupAnswer>(outcome);
    s.http_status = answer.status;
    s.bytes = answer.bytes;
    if (answer.status >= 200 && answer.status <= 299) {
      s.last_success = Clock::now();
      s.error.reset();
    } else {
      s.error = fmt::format("servidor respondeu {}", answer.status);
    }
  });
}

std::string cloud_status_json() {
  const CloudStatus s = with_cloud_status([](const CloudStatus& status) { return status; });
  const CloudInstant now = Clock::now();
  // Argument order sets the direction: ages run from the event to now, nextIn from now to
  // next_backup.
  std::string out = fmt::format(
      R"({{"configured":{},"running":{},"lastAttemptAgo":{},"lastSuccessAgo":{},"nextIn":{},"httpStatus":{},)"
      R"("syncAgo":{},"bytes":{},"received":{},"redePropria":false,"version":"{}","error":{},"syncError":{},)"
      R"("firmware":{},"latencia":{{)",
      s.configured, s.running, seconds_or_null(s.last_attempt, now), seconds_or_null(s.last_success, now),
      seconds_or_null(now, s.next_backup), s.http_status ? std::to_string(*s.http_status) : "null",
      seconds_or_null(s.last_sync, now), s.bytes, s.received, kVersion, string_or_null(s.error),
      string_or_null(s.sync_error), string_or_null(s.firmware));
  std::array<std::optional<LatencySample>, kCloudStepCount> latency;
  {
    std::lock_guard<std::mutex> lock(g_latency_mu);
    latency = g_latency;
  }
  bool first = true;
  for (int i = 0; i < kCloudStepCount; ++i) {
    if (!latency[i]) continue;
    out += fmt::format(R"({}"{}":{{"ms":{},"ok":{},"ago":{}}})", first ? "" : ",",
                       cloud_step_name(static_cast<CloudStep>(i)), latency[i]->ms, latency[i]->ok,
                       whole_seconds(now - latency[i]->at));
    first = false;
  }
  out += "}}";
  return out;
}

void reset_cloud_status() {
  with_cloud_status([](CloudStatus& s) { s = CloudStatus{}; });
  std::lock_guard<std::mutex> lock(g_latency_mu);
  g_latency = {};
}

namespace {

asio::awaitable<std::error_code> get_backup_status(HttpsConnection& conn, RequestHead&, std::string_view) {
  // Held in the coroutine's frame until the send completes.
  const std::string document = cloud_status_json();
  co_return co_await send_json(conn, document);
}

}  // namespace

void register_cloud_status_routes() {
  status_sources().backup = &cloud_status_json;
  add_admin_route("GET", "/api/backup", &get_backup_status);
}

}  // namespace local_server
