#include "http/auth/lockout.h"

#include "logger/logger.h"

namespace local_server {

namespace {

// An instant that lies after `now` counts as 0 ms ago.
std::uint64_t ago(std::uint64_t now, std::uint64_t then) { return then > now ? 0 : now - then; }

}  // namespace

std::uint64_t lockout_period_ms(std::uint8_t count) {
  if (count >= 15) return 900'000;
  if (count >= 10) return 300'000;
  if (count >= 5) return 60'000;
  return 0;
}

LockoutTable::LockoutTable(std::function<std::uint64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  entries_.reserve(kLockoutCapacity);
}

AuthError LockoutTable::register_failure(std::string_view user) {
  {
    std::lock_guard<std::mutex> g(mu_);
    const std::uint64_t now = now_ms_();
    if (window_start_ && ago(now, *window_start_) < kLockoutWindowMs) {
      if (window_count_ < UINT32_MAX) ++window_count_;
    } else {
      window_start_ = now;
      window_count_ = 1;
    }

    LockoutEntry* found = nullptr;
    for (auto& entry : entries_) {
      if (entry.user_id == user) {
        found = &entry;
        break;
      }
    }
    if (found != nullptr) {
      if (ago(now, found->last_failure_ms) < kLockoutResetMs) {
        if (found->count < 255) ++found->count;
      } else {
        found->count = 1;
      }
      found->last_failure_ms = now;
    } else {
      if (entries_.size() >= kLockoutCapacity) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < entries_.size(); ++i) {
          if (entries_[i].last_failure_ms < entries_[oldest].last_failure_ms) oldest = i;
        }
        // The last entry takes the freed place.
        if (oldest + 1 != entries_.size()) entries_[oldest] = std::move(entries_.back());
        entries_.pop_back();
      }
      entries_.push_back(LockoutEntry{std::string(user), now, 1});
    }
  }
  // Logged outside the table's lock: it is a leaf.
  // Anyone can guess PINs: a flood must not push the traces of it out of the log.
  static LogRateLimit& wrong_pins = *new LogRateLimit();
  if (wrong_pins.admit()) log_warn("[auth] PIN incorreto para {}", user);
  return is_locked_out(user) ? AuthError::Locked : AuthError::Invalid;
}

bool LockoutTable::locked_locked(std::string_view user, std::uint64_t now) const {
  if (window_start_ && ago(now, *window_start_) < kLockoutWindowMs && window_count_ >= kLockoutGlobalFailures) {
    return true;
  }
  for (const auto& entry : entries_) {
    if (entry.user_id != user) continue;
    const std::uint64_t period = lockout_period_ms(entry.count);
    return period != 0 && ago(now, entry.last_failure_ms) < period;
  }
  return false;
}

bool LockoutTable::is_locked_out(std::string_view user) const {
  std::lock_guard<std::mutex> g(mu_);
  return locked_locked(user, now_ms_());
}

void LockoutTable::clear(std::string_view user) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(entries_, [&](const LockoutEntry& e) { return e.user_id == user; });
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

AuthError register_pin_failure(std::string_view user) { return lockout_table().register_failure(user); }
bool is_locked_out(std::string_view user) { return lockout_table().is_locked_out(user); }
void clear_lockout(std::string_view user) { lockout_table().clear(user); }

}  // namespace local_server
