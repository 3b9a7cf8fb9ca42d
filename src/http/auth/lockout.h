// Wrong PINs counted in memory, so that guessing a PIN is slow: per user
// that exists, with lock periods that grow with the failures; before the
// installation is done, under one key for the installation PIN whatever the
// name; and per source address when many failures come in a short time.
// Failures on names without a user count against their address alone, so no
// one can lock out the staff by failing on made-up names. A restart clears it.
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

inline constexpr std::uint64_t kLockoutWindowMs = 60'000;       // per-address window
inline constexpr std::uint32_t kLockoutGlobalFailures = 20;    // failures in the window that lock the address
inline constexpr std::uint64_t kLockoutResetMs = 86'400'000;    // a quiet day starts the count again
// Users with failures, and addresses with an open window: enough for a LAN.
inline constexpr std::size_t kLockoutCapacity = 4096;
inline constexpr std::uint64_t kInstallationLockMaxMs = 86'400'000;

struct LockoutEntry {
  std::string user_id;  // exact bytes of the name sent, no case folding
  std::uint64_t last_failure_ms = 0;
  std::uint8_t count = 0;  // saturates at 255
};

// One log-in attempt as the lockout sees it.
struct LoginAttempt {
  std::string_view user;     // the name sent
  std::string_view address;  // the peer's IP address
  bool installation = false;  // before `init`: only the installation PIN can open
  // A user record has this name. Only such a name gets an entry of its own,
  // so failures on made-up names lock no user; a flood's summary in the log
  // names such names before made-up ones. The answer never tells.
  bool known_name = false;
};

class LockoutTable {
 public:
  // `now_ms`: a monotonic millisecond clock.
  explicit LockoutTable(std::function<std::uint64_t()> now_ms);

  // Counts one failure for the attempt's user (or the installation key; a
  // name without a user has no entry) and in its address's window; Locked when the attempt is locked out after it,
  // Invalid otherwise. Logs the failure.
  AuthError register_failure(const LoginAttempt& attempt);
  // Whether the attempt must be refused now.
  bool is_locked_out(const LoginAttempt& attempt) const;
  // The same, and a refused attempt counts in its address's window (not
  // against the name), so an address that floods locked names is locked
  // itself. The lock's end does not move: it comes 60 s after the window's start.
  bool refuse_if_locked(const LoginAttempt& attempt);
  // Forgets the name, or the installation key (a successful log-in).
  void clear(const LoginAttempt& attempt);

  std::size_t size() const;
  bool contains(std::string_view user) const;

 private:
  struct AddressWindow {
    std::string address;
    std::optional<std::uint64_t> start;
    std::uint32_t count = 0;
  };
  // The window shared by the addresses that find the table full of open
  // windows. Its lock falls only on the addresses that failed in it.
  struct OverflowWindow {
    AddressWindow window;
    std::vector<std::string> addresses;  // at most kLockoutCapacity
  };

  LockoutEntry* entry_for(std::string_view user, std::uint64_t now);
  const LockoutEntry* find_entry(std::string_view user, std::uint64_t now) const;
  AddressWindow* window_for(std::string_view address, std::uint64_t now);
  const AddressWindow* find_window(std::string_view address, std::uint64_t now) const;
  void count_in_window(std::string_view address, std::uint64_t now);
  bool locked_locked(const LoginAttempt& attempt, std::uint64_t now) const;

  std::function<std::uint64_t()> now_ms_;
  mutable std::mutex mu_;
  std::vector<LockoutEntry> entries_;
  // The users that find the table full of entries that may not go yet share
  // this one, which locks like any other.
  LockoutEntry overflow_;
  LockoutEntry installation_;
  std::vector<AddressWindow> windows_;
  OverflowWindow window_overflow_;
};

// Lock period for a name's failure count: 0 (none) below 5, 60 s, 300 s, 900 s.
std::uint64_t lockout_period_ms(std::uint8_t count);
// Lock period for the installation key: 0 below 5, then 60 s doubling with
// every further failure up to 24 h. Its count is not reset by a quiet day.
std::uint64_t installation_lockout_period_ms(std::uint8_t count);

// The process-wide table on the uptime clock.
LockoutTable& lockout_table();
AuthError register_pin_failure(const LoginAttempt& attempt);
bool refuse_if_locked(const LoginAttempt& attempt);
void clear_lockout(const LoginAttempt& attempt);

}  // namespace local_server
