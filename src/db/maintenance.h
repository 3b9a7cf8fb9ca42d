// The background task that runs the clean-up pass (started by the boot).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "db/limpeza.h"

namespace local_server {

// Sleeps `first_delay`, then forever: when `clock` (the wall clock when
// empty) gives a time, runs a pass with it; then sleeps `interval` from the
// end of that pass. While the clock is unknown it only sleeps.
asio::awaitable<void> db_maintenance_task(MaintenanceTimings timings = {},
                                          std::function<std::optional<std::int64_t>()> clock = {});

}  // namespace local_server
