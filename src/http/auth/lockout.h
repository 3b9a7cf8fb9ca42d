// Wrong PINs counted in memory, so that guessing a 4-digit PIN is slow: per
// user name, with lock periods that grow with the failures, and for the whole
// server when many failures come in a short time. A restart clears it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/auth/auth.h"

namespace local_server {

inline constexpr std::uint64_t kLockoutWindowMs = 60'000;       // global window
inline constexpr std::uint32_t kLockoutGlobalFailures = 20;    // failures in the window that lock everybody
inline constexpr std::uint64_t kLockoutResetMs = 86'400'000;    // a quiet day starts the count again
inline constexpr std::size_t kLockoutCapacity = 32;

struct LockoutEntry {
  std::string user_id;  // exact bytes of the name sent, no case folding
  std::uint64_t last_failure_ms = 0;
  std::uint8_t count = 0;  // saturates at 255
};

class LockoutTable {
 public:
  // `now_ms`: a monotonic millisecond clock.
  explicit LockoutTable(std::function<std::uint64_t()> now_ms);

  // Counts one failure for the name (and for the global window); Locked when
  // the name is locked out after it, Invalid otherwise. Logs the failure.
  AuthError register_failure(std::string_view user);
  // Whether a log-in for the name must be refused now.
  bool is_locked_out(std::string_view user) const;
  // Forgets the name (a successful log-in).
  void clear(std::string_view user);

  std::size_t size() const;
  bool contains(std::string_view user) const;

 private:
  bool locked_locked(std::string_view user, std::uint64_t now) const;

  std::function<std::uint64_t()> now_ms_;
  mutable std::mutex mu_;
  std::vector<LockoutEntry> entries_;
  std::optional<std::uint64_t> window_start_;
  std::uint32_t window_count_ = 0;
};

// Lock period for a failure count: 0 (none) below 5, 60 s, 300 s, 900 s.
std::uint64_t lockout_period_ms(std::uint8_t count);

// The process-wide table on the uptime clock.
LockoutTable& lockout_table();
AuthError register_pin_failure(std::string_view user);
bool is_locked_out(std::string_view user);
void clear_lockout(std::string_view user);

}  // namespace local_server
