/*
 * Runs one endless cycle: read the settings, do the backup step when it is due, install a pending
 * program version, then hold a sync session until it ends. What the session returns picks the next
 * wait: a message is recorded and followed by the failure wait, while an empty result starts the
 * next cycle at once, since the session has already slept where it needed to. The session checks
 * `backup_now` and the next backup time between rounds and gives up its connection when a backup
 * falls due.
 */
#include "cloud/loop.h"

#include <optional>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cloud/backup.h"
#include "cloud/cert.h"
#include "cloud/client.h"
#include "cloud/desktop.h"
#include "cloud/protocol.h"
#include "cloud/status.h"
#include "cloud/sync.h"
#include "db/db.h"
#include "http/https.h"
#include "http/staff/routes.h"
#include "json/json.h"
#include "logger/logger.h"
#include "system/exit.h"

namespace local_server {

// Read anew before each wait, so a value changed during a round already applies to the pause after
// it.
std::atomic<std::uint32_t> sync_interval{10};

namespace {

using Clock = std::chrono::steady_clock;

// Does not listen to `cloud_wake`, unlike sleep_or_wake, so the start delay and the restart waits
// cannot be cut short.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Read again in each cycle, so edited settings apply without a restart. A missing url or org
// counts as not configured; a missing token is passed on as an empty string.
std::optional<CloudEndpoint> read_cloud_settings() {
  const auto record = config_get("nuvem");
  if (!record) return std::nullopt;
  auto url = json_get_string(*record, "url");
  auto org = json_get_string(*record, "org");
  if (!url || !org) return std::nullopt;
  return parse_cloud_url(std::move(*url), std::move(*org), json_get_string(*record, "token").value_or(""));
}

// Polls until no connection is active or the deadline passes, whichever comes first, then waits
// `restart_delay` in both cases. With the default timings that is one look a second for at most
// 600 s, plus 200 ms.
asio::awaitable<void> restart_after_certificate(const CloudLoopConfig& config) {
  restart_pending.store(true);
  const auto deadline = Clock::now() + config.timings.restart_wait;
  while (active_connections.load() != 0 && Clock::now() < deadline) co_await sleep_for(config.timings.restart_poll);
  co_await sleep_for(config.timings.restart_delay);
  if (config.restart) {
    config.restart();
  } else {
    exit_with_reason(ExitReason::Pedido);
  }
}

// A sync session: one connection, one cloud session, rounds until the
// connection must close or a backup falls due. Gives the message of a
// failure that goes to the failure path, nothing otherwise.
asio::awaitable<std::optional<std::string>> sync_session(const SyncRound& run_round,
                                                         const CloudEndpoint& endpoint, SyncState& state,
                                                         const Clock::time_point& next_backup,
                                                         const CloudLoopTimings& timings) {
  // 1000 ms times an interval of 10 gives a 10 s pause; tests shrink the unit and leave the
  // interval alone.
  auto interval = [&timings] { return timings.interval_unit * sync_interval.load(); };
  auto start = Clock::now();
  auto conn = co_await cloud_connect(endpoint);
  record_cloud_latency(CloudStep::Conexao, start, conn.ok());
  if (!conn) co_return conn.error();

  start = Clock::now();
  auto session = co_await open_cloud_session(*conn, endpoint);
  record_cloud_latency(CloudStep::Sessao, start, session.ok());
  if (!session) {
    co_await cloud_close(std::move(*conn));
    co_return session.error();
  }

  // Tells two failures apart. In the first round the error is returned, shown in the status and
  // followed by the failure wait; after a good round it is taken as a dropped connection, only
  // logged, and the loop reconnects at once.
  bool had_good_round = false;
  for (;;) {
    start = Clock::now();
    auto round = co_await run_round(*conn, endpoint, *session, state);
    record_cloud_latency(CloudStep::Sincronizacao, start, round.ok());
    if (!round) {
      if (!had_good_round) {
        co_await cloud_close(std::move(*conn));
        co_return round.error();
      }
      log_info("[nuvem] reconectando: {}", round.error());
      co_await cloud_close(std::move(*conn));
      co_return std::nullopt;
    }
    had_good_round = true;
    // The one place that clears `sync_error`: an earlier failure stays visible until a round has
    // really succeeded, not just until a connection opens.
    with_cloud_status([](CloudStatus& s) {
      s.last_sync = Clock::now();
      s.sync_error.reset();
    });
    // Asked before and again after the pause, because a backup can be requested or fall due while
    // the session sleeps.
    auto go_on = [&] { return !backup_now.load() && Clock::now() < next_backup; };
    if (!round->close && !desktop_pending(state) && go_on()) {
      if (round->more) continue;
      co_await sleep_or_wake(interval());
      if (go_on()) continue;
      co_await cloud_close(std::move(*conn));
      co_return std::nullopt;
    }
    // Reached when the cloud asked to close, a program version is pending or a backup is due.
    // Closing comes before the pause so the connection is not held idle through it.
    co_await cloud_close(std::move(*conn));
    co_await sleep_or_wake(interval());
    co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> sleep_or_wake(std::chrono::milliseconds timeout) {
  co_await cloud_wake().wait(timeout);
}

asio::awaitable<void> cloud_loop(SyncRound round, CloudLoopConfig config) {
  const CloudLoopTimings& t = config.timings;
  co_await sleep_for(t.start);
  // Makes the backup due in the first cycle that finds valid settings.
  Clock::time_point next_backup = Clock::now();
  // Lives outside the loop, so what one session leaves here, such as a pending program version, is
  // seen by the next cycle.
  SyncState state;

  for (;;) {
    const std::optional<CloudEndpoint> endpoint = read_cloud_settings();
    if (!endpoint) {
      with_cloud_status([](CloudStatus& s) {
        s.configured = false;
        s.next_backup.reset();
      });
      co_await sleep_or_wake(t.invalid_settings);
      continue;
    }
    with_cloud_status([](CloudStatus& s) { s.configured = true; });

    // The exchange first, so a pending request is always consumed.
    const bool requested = backup_now.exchange(false);
    if (requested || Clock::now() >= next_backup) {
      co_await upload_backup(*endpoint);
      // Checked after each upload whatever its outcome. True ends the loop through the restart, so
      // no further session starts in this process.
      if (co_await check_https_certificate(*endpoint)) {
        co_await restart_after_certificate(config);
        co_return;
      }
      next_backup = Clock::now() + t.backup_every;
      with_cloud_status([next_backup](CloudStatus& s) { s.next_backup = next_backup; });
    }

    if (desktop_pending(state)) co_await install_pending_desktop(*endpoint, state);

    if (auto failure = co_await sync_session(round, *endpoint, state, next_backup, t)) {
      log_warn("[nuvem] sincronização falhou: {}", *failure);
      with_cloud_status([&failure](CloudStatus& s) { s.sync_error = *failure; });
      co_await sleep_or_wake(t.after_failure);
    }
  }
}

}  // namespace local_server
