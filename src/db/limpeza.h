// The clean-up pass: closed cash registers, closed tabs and their orders, and
// old orphan orders go to the history; old calls are dropped.
#pragma once

#include <chrono>
#include <cstdint>

#include "db/db.h"

namespace local_server {

// Counts of one pass.
struct Limpeza {
  std::uint32_t comandas = 0;  // archived
  std::uint32_t pedidos = 0;   // archived
  std::uint32_t chamados = 0;  // deleted
  std::uint32_t caixas = 0;    // archived
  bool operator==(const Limpeza&) const = default;
};

inline constexpr std::int64_t kCaixaKeepMs = 3'888'000'000;  // 45 days after "fechadoEm"
inline constexpr std::int64_t kComandaKeepMs = 43'200'000;   // 12 hours after closing
inline constexpr std::int64_t kOrphanKeepMs = 86'400'000;    // 24 hours after the first "hist" time
inline constexpr std::int64_t kChamadoKeepMs = 43'200'000;   // 12 hours after "at"

// One pass at wall-clock time `now` (ms), holding the database lock
// throughout; logs its outcome after releasing it. Must be called without the
// lock. Work done before an error stays done.
DbResult<Limpeza> run_limpeza(std::int64_t now);

// Waits of the background task: first pass after `first_delay`, then
// `interval` after the end of each pass.
struct MaintenanceTimings {
  std::chrono::milliseconds first_delay{60'000};
  std::chrono::milliseconds interval{600'000};
};

}  // namespace local_server
