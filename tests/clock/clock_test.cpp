/*
 * Exercises the wall clock: the range of times it accepts, how it advances, and how long a cloud
 * time keeps client times out. All but the last test move the monotonic source by hand, so they
 * compare exact milliseconds without waiting. The last one uses the clock shared by the process
 * and really sleeps.
 */
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "logger/logger.h"

using namespace local_server;

namespace {

// A clock on a hand-moved monotonic source.
struct FakeClock {
  std::uint64_t elapsed = 0;
  // The lambda holds the address of this object, so a FakeClock must stay where it was built.
  WallClock clock{[this] { return elapsed; }};
};

}  // namespace

TEST(WallClockTest, AcceptedRange) {
  struct Case {
    std::int64_t value;
    bool accepted;
  } cases[] = {
      {kClockMin - 1, false}, {kClockMin, true},     {kClockMax, true}, {kClockMax + 1, false},
      {-1, false},            {0, false},            {INT64_MIN, false}, {INT64_MAX, false},
      {1750000000000, true},
  };
  // A fresh clock for each case, so a refused value shows as no time at all.
  for (const Case& c : cases) {
    FakeClock f;
    f.elapsed = 12345;
    f.clock.set_clock(c.value);
    if (c.accepted) {
      EXPECT_EQ(f.clock.now_ms(), c.value) << c.value;
    } else {
      EXPECT_EQ(f.clock.now_ms(), std::nullopt) << c.value;
    }
  }

  // A value out of range leaves an earlier setting alone.
  FakeClock f;
  f.clock.set_clock(kClockMin + 10);
  f.clock.set_clock(kClockMax + 1);
  EXPECT_EQ(f.clock.now_ms(), kClockMin + 10);
}

TEST(WallClockTest, RunsOnTheMonotonicSource) {
  FakeClock f;
  EXPECT_EQ(f.clock.now_ms(), std::nullopt);
  f.elapsed = 1000;
  f.clock.set_clock(1750000000000);
  f.elapsed = 2500;
  // 2500 - 1000 = 1500 ms have passed since the setting.
  EXPECT_EQ(f.clock.now_ms(), 1750000001500);
  // Later settings move it either way.
  f.clock.set_clock(1740000000000);
  f.elapsed = 4000;
  // Counted from the latest setting, made at 2500: 4000 - 2500 = 1500.
  EXPECT_EQ(f.clock.now_ms(), 1740000001500);
}

TEST(WallClockTest, ClientTimeWaitsForTheCloud) {
  const std::int64_t cloud = 1750000000000;
  const std::int64_t client = 1760000000000;
  struct Case {
    std::uint64_t after_ms;
    bool applied;
  } cases[] = {{0, false}, {599999, false}, {600000, true}, {900000, true}};
  for (const Case& c : cases) {
    FakeClock f;
    f.elapsed = 5000;
    f.clock.set_clock_from_cloud(cloud);
    f.elapsed += c.after_ms;
    f.clock.set_clock_from_client(client);
    // Ten minutes is the boundary: at 599999 ms the clock still runs on from the cloud time, at
    // 600000 the client's time replaces it.
    EXPECT_EQ(f.clock.now_ms(), c.applied ? client : cloud + static_cast<std::int64_t>(c.after_ms)) << c.after_ms;
  }

  // Without any cloud time a client sets it at once.
  FakeClock f;
  f.clock.set_clock_from_client(client);
  EXPECT_EQ(f.clock.now_ms(), client);
  // ... but a client time out of range is still ignored.
  f.clock.set_clock_from_client(kClockMax + 1);
  EXPECT_EQ(f.clock.now_ms(), client);
}

TEST(WallClockTest, OutOfRangeCloudTimeStillHoldsClientsOff) {
  FakeClock f;
  f.elapsed = 1000;
  // The value is refused, yet the moment of the attempt is kept: a client is turned away 599000 ms
  // later and accepted at 600000.
  f.clock.set_clock_from_cloud(kClockMin - 1);
  EXPECT_EQ(f.clock.now_ms(), std::nullopt);
  f.elapsed += 599000;
  f.clock.set_clock_from_client(1750000000000);
  EXPECT_EQ(f.clock.now_ms(), std::nullopt);
  f.elapsed += 1000;
  f.clock.set_clock_from_client(1750000000000);
  EXPECT_EQ(f.clock.now_ms(), 1750000000000);
}

TEST(WallClockTest, RecordedInstantAheadOfNowRefusesClients) {
  FakeClock f;
  f.elapsed = 700000;
  f.clock.set_clock_from_cloud(1750000000000);
  f.elapsed = 1000;  // a source that went backwards
  f.clock.set_clock_from_client(1760000000000);
  // The source moved by 1000 - 700000 = -699000 ms and the clock follows it back. Taken as
  // unsigned, that difference would wrap to a huge wait and let the client in.
  EXPECT_EQ(f.clock.now_ms(), 1750000000000 - 699000);
}

TEST(WallClockTest, ProcessClockFollowsUptime) {
  // The one real-time check: the process clock runs on the system tick count.
  WallClock& clock = wall_clock();
  clock.set_clock(1750000000000);
  auto a = clock.now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto b = clock.now_ms();
  ASSERT_TRUE(a && b);
  // The bounds leave room for a coarse tick below 150 ms and for a busy machine above it.
  EXPECT_GE(*b - *a, 140);
  EXPECT_LE(*b - *a, 1000);
  EXPECT_EQ(now_ms().has_value(), true);
}
