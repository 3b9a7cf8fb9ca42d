/*
 * Keeps calendar time as a base added to an elapsed-millisecond counter, so nothing has to tick.
 * Client and cloud times both end in set_clock, which drops values out of range. A cloud time also
 * starts a hold-off during which client times are ignored.
 */
#include "clock/clock.h"

#include "logger/logger.h"

namespace local_server {

WallClock::WallClock(std::function<std::uint64_t()> elapsed_ms) : elapsed_ms_(std::move(elapsed_ms)) {}

std::optional<std::int64_t> WallClock::now_ms() const {
  std::optional<std::int64_t> base;
  {
    std::lock_guard<std::mutex> g(mu_);
    base = base_ms_;
  }
  if (!base) return std::nullopt;
  return *base + static_cast<std::int64_t>(elapsed_ms_());
}

void WallClock::set_clock(std::int64_t ms) {
  if (ms < kClockMin || ms > kClockMax) return;
  // The base is the calendar time at counter zero: 1750000000000 set at 5000 elapsed stores
  // 1749999995000, and a read at 8000 gives 1750000003000.
  std::int64_t base = ms - static_cast<std::int64_t>(elapsed_ms_());
  std::lock_guard<std::mutex> g(mu_);
  base_ms_ = base;
}

void WallClock::set_clock_from_cloud(std::int64_t ms) {
  set_clock(ms);
  // Recorded even for a time out of range: the cloud spoke, so clients still
  // wait their turn.
  std::uint64_t now = elapsed_ms_();
  std::lock_guard<std::mutex> g(mu_);
  last_cloud_set_ = now;
}

void WallClock::set_clock_from_client(std::int64_t ms) {
  std::optional<std::uint64_t> last;
  {
    std::lock_guard<std::mutex> g(mu_);
    last = last_cloud_set_;
  }
  if (last) {
    std::uint64_t now = elapsed_ms_();
    // The first test keeps the unsigned subtraction from wrapping to a huge value, which would end
    // the hold-off early.
    if (now < *last || now - *last < kClientHoldOffMs) return;
  }
  set_clock(ms);
}

WallClock& wall_clock() {
  static WallClock* clock = new WallClock(uptime_ms);
  return *clock;
}

}  // namespace local_server
