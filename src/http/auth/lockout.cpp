#include "http/auth/lockout.h"

#include <algorithm>

#include "logger/logger.h"

namespace local_server {

namespace {

// An instant that lies after `now` counts as 0 ms ago.
std::uint64_t ago(std::uint64_t now, std::uint64_t then) { return then > now ? 0 : now - then; }

// The installation key keeps its count through quiet days: its lock
// periods grow up to a day, and a day without failures is no sign that the
// guessing stopped.
void count_failure(LockoutEntry& entry, std::uint64_t now, bool quiet_day_resets) {
  if (entry.count > 0 && (!quiet_day_resets || ago(now, entry.last_failure_ms) < kLockoutResetMs)) {
    if (entry.count < 255) ++entry.count;
  } else {
    entry.count = 1;
  }
  entry.last_failure_ms = now;
}

bool entry_locked(const LockoutEntry& entry, std::uint64_t period, std::uint64_t now) {
  return period != 0 && ago(now, entry.last_failure_ms) < period;
}

// The entry that may make room for a new name: the oldest of those without a
// failure in the last day (none of them can be locked); none when every
// entry still counts.
std::optional<std::size_t> evictable_entry(const std::vector<LockoutEntry>& entries, std::uint64_t now) {
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (ago(now, entries[i].last_failure_ms) < kLockoutResetMs) continue;
    if (!oldest || entries[i].last_failure_ms < entries[*oldest].last_failure_ms) oldest = i;
  }
  return oldest;
}

template <typename Window>
bool window_open(const Window& w, std::uint64_t now) {
  return w.start && ago(now, *w.start) < kLockoutWindowMs;
}

}  // namespace

std::uint64_t lockout_period_ms(std::uint8_t count) {
  if (count >= 15) return 900'000;
  if (count >= 10) return 300'000;
  if (count >= 5) return 60'000;
  return 0;
}

std::uint64_t installation_lockout_period_ms(std::uint8_t count) {
  if (count < 5) return 0;
  const unsigned doublings = count - 5u;
  if (doublings >= 11) return kInstallationLockMaxMs;  // 60 s << 11 is past 24 h
  return std::min<std::uint64_t>(60'000ull << doublings, kInstallationLockMaxMs);
}

LockoutTable::LockoutTable(std::function<std::uint64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  entries_.reserve(kLockoutCapacity);
  windows_.reserve(kLockoutCapacity);
}

LockoutEntry* LockoutTable::entry_for(std::string_view user, std::uint64_t now) {
  for (auto& entry : entries_) {
    if (entry.user_id == user) return &entry;
  }
  if (entries_.size() >= kLockoutCapacity) {
    const auto gone = evictable_entry(entries_, now);
    if (!gone) return &overflow_;
    // The last entry takes the freed place.
    if (*gone + 1 != entries_.size()) entries_[*gone] = std::move(entries_.back());
    entries_.pop_back();
  }
  entries_.push_back(LockoutEntry{std::string(user), now, 0});
  return &entries_.back();
}

const LockoutEntry* LockoutTable::find_entry(std::string_view user, std::uint64_t now) const {
  for (const auto& entry : entries_) {
    if (entry.user_id == user) return &entry;
  }
  if (entries_.size() >= kLockoutCapacity && !evictable_entry(entries_, now)) return &overflow_;
  return nullptr;
}

LockoutTable::AddressWindow* LockoutTable::window_for(std::string_view address, std::uint64_t now) {
  AddressWindow* closed = nullptr;
  for (auto& w : windows_) {
    if (w.address == address) return &w;
    if (!closed && !window_open(w, now)) closed = &w;
  }
  if (closed != nullptr) {
    *closed = AddressWindow{std::string(address), std::nullopt, 0};
    return closed;
  }
  if (windows_.size() < kLockoutCapacity) {
    windows_.push_back(AddressWindow{std::string(address), std::nullopt, 0});
    return &windows_.back();
  }
  OverflowWindow& o = window_overflow_;
  if (!window_open(o.window, now)) o.addresses.clear();
  if (std::find(o.addresses.begin(), o.addresses.end(), address) == o.addresses.end()) {
    // Past both tables an address is counted by the names it tries alone.
    if (o.addresses.size() >= kLockoutCapacity) return nullptr;
    o.addresses.emplace_back(address);
  }
  return &o.window;
}

const LockoutTable::AddressWindow* LockoutTable::find_window(std::string_view address, std::uint64_t now) const {
  for (const auto& w : windows_) {
    if (w.address == address) return &w;
  }
  // An address that has not failed itself is never locked by others' failures.
  const OverflowWindow& o = window_overflow_;
  if (window_open(o.window, now) && std::find(o.addresses.begin(), o.addresses.end(), address) != o.addresses.end()) {
    return &o.window;
  }
  return nullptr;
}

void LockoutTable::count_in_window(std::string_view address, std::uint64_t now) {
  AddressWindow* w = window_for(address, now);
  if (w == nullptr) return;
  if (window_open(*w, now)) {
    if (w->count < UINT32_MAX) ++w->count;
  } else {
    w->start = now;
    w->count = 1;
  }
}

AuthError LockoutTable::register_failure(const LoginAttempt& attempt) {
  bool locked = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    const std::uint64_t now = now_ms_();
    count_in_window(attempt.address, now);
    if (attempt.installation) {
      count_failure(installation_, now, false);
    } else if (attempt.known_name) {
      count_failure(*entry_for(attempt.user, now), now, true);
    }
    locked = locked_locked(attempt, now);
  }
  // Logged outside the table's lock: it is a leaf.
  // Anyone can guess PINs: a flood must not push the traces of it out of the log.
  static LogRateLimit& wrong_pins = *new LogRateLimit("[auth] PIN incorreto");
  if (wrong_pins.admit(attempt.user, attempt.known_name)) log_warn("[auth] PIN incorreto para {}", attempt.user);
  return locked ? AuthError::Locked : AuthError::Invalid;
}

bool LockoutTable::locked_locked(const LoginAttempt& attempt, std::uint64_t now) const {
  const AddressWindow* w = find_window(attempt.address, now);
  if (w != nullptr && window_open(*w, now) && w->count >= kLockoutGlobalFailures) return true;
  if (attempt.installation) {
    return entry_locked(installation_, installation_lockout_period_ms(installation_.count), now);
  }
  if (!attempt.known_name) return false;
  const LockoutEntry* entry = find_entry(attempt.user, now);
  return entry != nullptr && entry_locked(*entry, lockout_period_ms(entry->count), now);
}

bool LockoutTable::refuse_if_locked(const LoginAttempt& attempt) {
  std::lock_guard<std::mutex> g(mu_);
  const std::uint64_t now = now_ms_();
  if (!locked_locked(attempt, now)) return false;
  count_in_window(attempt.address, now);
  return true;
}

bool LockoutTable::is_locked_out(const LoginAttempt& attempt) const {
  std::lock_guard<std::mutex> g(mu_);
  return locked_locked(attempt, now_ms_());
}

void LockoutTable::clear(const LoginAttempt& attempt) {
  std::lock_guard<std::mutex> g(mu_);
  if (attempt.installation) {
    installation_ = LockoutEntry{};
    return;
  }
  // The overflow entry stays: other users' failures are in it.
  std::erase_if(entries_, [&](const LockoutEntry& e) { return e.user_id == attempt.user; });
}

std::size_t LockoutTable::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

bool LockoutTable::contains(std::string_view user) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& entry : entries_) {
    if (entry.user_id == user) return true;
  }
  return false;
}

LockoutTable& lockout_table() {
  static LockoutTable table([] { return uptime_ms(); });
  return table;
}

AuthError register_pin_failure(const LoginAttempt& attempt) { return lockout_table().register_failure(attempt); }
bool refuse_if_locked(const LoginAttempt& attempt) { return lockout_table().refuse_if_locked(attempt); }
void clear_lockout(const LoginAttempt& attempt) { lockout_table().clear(attempt); }

}  // namespace local_server
