// The database lock: a plain, non-re-entrant mutual-exclusion lock that
// spins for a moment before it sleeps. Holds are a few microseconds of
// SQLite work on a local file, so a waiter that sleeps at once pays a
// kernel round trip (sleep, wake-up, reschedule) many times longer than
// the hold it waited for; spinning first hands the lock over in place.
#pragma once

#include <atomic>

namespace local_server {

class DbMutex {
 public:
  DbMutex() = default;
  DbMutex(const DbMutex&) = delete;
  DbMutex& operator=(const DbMutex&) = delete;

  void lock() noexcept {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended();
  }

  bool try_lock() noexcept {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kHeldWithSleepers = 2;

  void lock_contended() noexcept;

  std::atomic<int> state_{kFree};
};

}  // namespace local_server
