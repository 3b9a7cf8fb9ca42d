// The database lock: a plain, non-re-entrant mutual-exclusion lock that
// spins for a moment before it sleeps, but only while the holds it has
// measured lately are short. A hold of a few microseconds is over sooner
// than a waiter that sleeps at once is woken and rescheduled, so spinning
// hands it over in place; a hold that runs longer (a write that syncs, a
// clean-up pass) would only burn the waiters' CPU, so they sleep at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace local_server {

class DbMutex {
 public:
  DbMutex() = default;
  DbMutex(const DbMutex&) = delete;
  DbMutex& operator=(const DbMutex&) = delete;

  void lock() noexcept {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      lock_contended();
    }
    held_since_ns_ = now_ns();
  }

  bool try_lock() noexcept {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return false;
    }
    held_since_ns_ = now_ns();
    return true;
  }

  void unlock() noexcept {
    note_hold(now_ns() - held_since_ns_);
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) wake_sleeper();
  }

  // The moving average of the recent holds, in nanoseconds.
  std::int64_t typical_hold_ns() const noexcept { return typical_hold_ns_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kHeldWithSleepers = 2;

  static std::int64_t now_ns() noexcept;
  void lock_contended() noexcept;
  void wake_sleeper() noexcept;
  // Only the holder writes the average: a plain load and store suffice.
  void note_hold(std::int64_t ns) noexcept {
    const std::int64_t avg = typical_hold_ns_.load(std::memory_order_relaxed);
    typical_hold_ns_.store(avg + (ns - avg) / 8, std::memory_order_relaxed);
  }

  std::atomic<int> state_{kFree};
  std::atomic<std::int64_t> typical_hold_ns_{0};
  std::int64_t held_since_ns_ = 0;  // the holder's alone
};

}  // namespace local_server
