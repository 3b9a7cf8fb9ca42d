// The cloud loop: the one long-lived task that keeps the server in touch
// with the cloud after the boot. Each cycle reads config `nuvem`; when a
// backup is due (first cycle, an hour after the last backup step, or
// POST /api/backup/agora) it uploads one and checks the HTTPS certificate;
// then it installs a pending program version or holds a sync session of
// rounds (the `SyncRound` its starter hands in) on one connection until the
// next backup falls due. A new certificate ends the process (`pedido`) once
// the HTTPS connections are gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "cloud/sync.h"

namespace local_server {

// Seconds between sync rounds, named by the cloud's replies (10 to 300).
extern std::atomic<std::uint32_t> sync_interval;

// Every wait of the loop, in one place so tests run it in seconds.
struct CloudLoopTimings {
  using ms = std::chrono::milliseconds;
  ms start{15000};             // before the first cycle (a wake-up does not shorten it)
  ms invalid_settings{30000};  // without valid settings
  ms after_failure{15000};     // after a failed sync session
  ms backup_every{3600000};    // from the end of one backup step to the next
  ms restart_wait{600000};     // at most, for the HTTPS connections to end
  ms restart_poll{1000};
  ms restart_delay{200};
  ms interval_unit{1000};      // one second of `sync_interval`
};

struct CloudLoopConfig {
  CloudLoopTimings timings;
  // The end after a new certificate; exits with `pedido` unless a test
  // gives its own (the loop returns once it has run).
  std::function<void()> restart;
};

// Waits `timeout` or until `cloud_wake` is notified (a kept notification
// ends it at once).
asio::awaitable<void> sleep_or_wake(std::chrono::milliseconds timeout);

// The task body; `round` runs each round of a sync session (`sync_round`,
// cloud/sync/sync.h). Never returns in production.
asio::awaitable<void> cloud_loop(SyncRound round, CloudLoopConfig config = {});

}  // namespace local_server
