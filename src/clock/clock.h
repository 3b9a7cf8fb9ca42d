// The server's idea of calendar time. It is not taken from the machine: the
// cloud (preferably) or a client sets it, and it then runs on the monotonic
// tick count.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace local_server {

inline constexpr std::int64_t kClockMin = 1704067200000;  // 2024-01-01T00:00:00.000Z
inline constexpr std::int64_t kClockMax = 4102444799999;  // 2099-12-31T23:59:59.999Z
inline constexpr std::uint64_t kClientHoldOffMs = 600000;

class WallClock {
 public:
  // `elapsed_ms` gives milliseconds since the process start reference; tests
  // inject their own.
  explicit WallClock(std::function<std::uint64_t()> elapsed_ms);

  std::optional<std::int64_t> now_ms() const;
  void set_clock(std::int64_t ms);
  void set_clock_from_cloud(std::int64_t ms);
  void set_clock_from_client(std::int64_t ms);

 private:
  std::function<std::uint64_t()> elapsed_ms_;
  mutable std::mutex mu_;
  std::optional<std::int64_t> base_ms_;
  std::optional<std::uint64_t> last_cloud_set_;  // elapsed ms at the cloud's last time
};

// The process-wide clock, on `uptime_ms`.
WallClock& wall_clock();
inline std::optional<std::int64_t> now_ms() { return wall_clock().now_ms(); }
inline void set_clock_from_cloud(std::int64_t ms) { wall_clock().set_clock_from_cloud(ms); }
inline void set_clock_from_client(std::int64_t ms) { wall_clock().set_clock_from_client(ms); }

}  // namespace local_server
