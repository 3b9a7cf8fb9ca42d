#include "db/db_lock.h"

#include <algorithm>
#include <chrono>

#include "platform/platform.h"

namespace local_server {

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A waiter spins at most this long, and only while the typical hold is no
// longer: past a few microseconds sleeping costs less than spinning.
constexpr std::int64_t kMaxSpinNs = 4000;
constexpr std::int64_t kMinSpinNs = 500;

}  // namespace

std::int64_t DbMutex::now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void DbMutex::wake_sleeper() noexcept { platform::wake_one_waiter(state_); }

void DbMutex::lock_contended() noexcept {
  const std::int64_t typical = typical_hold_ns();
  if (typical <= kMaxSpinNs) {
    const std::int64_t deadline = now_ns() + std::clamp(2 * typical, kMinSpinNs, kMaxSpinNs);
    for (unsigned i = 1;; ++i) {
      int s = state_.load(std::memory_order_relaxed);
      if (s == kFree) {
        if (state_.compare_exchange_weak(s, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
      }
      cpu_relax();
      if (i % 16 == 0 && now_ns() > deadline) break;
    }
  }
  // Marked as having sleepers, so the holder wakes one on its way out.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    platform::wait_on_word(state_, kHeldWithSleepers);
  }
}

}  // namespace local_server
