// The log copied back into the store file off the writer's path: under
// writes that never pause it still starts over, so it stays bounded, and a
// long snapshot only holds it back until it ends.
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/checkpoint.h"
#include "db/db.h"
#include "db_test_util.h"

namespace local_server {
namespace {

using testing::StoreTest;

// A log file that never held more than `frames` frames of a page each.
constexpr std::uintmax_t log_bytes(std::uintmax_t frames) { return 32 + frames * (4096 + 24); }
// The log grows by what is written while a copy runs, and a copy's syncs
// slow down on a busy disk: a bound with room for that, far below what the
// writes below would make of a log never started over.
constexpr std::uintmax_t kBound = log_bytes(16 * dbi::kCheckpointFrames);

// Writes from several threads at once, each write its own commit (two
// frames at least), with no pause between them.
void write_steadily(int threads, int per_thread, int round) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([=] {
      for (int k = 0; k < per_thread; ++k) {
        const std::string id = fmt::format("w{}-{}", t, k % 32);
        const std::string json = fmt::format(R"({{"round":{},"k":{},"pad":"{}"}})", round, k, std::string(200, 'x'));
        ASSERT_TRUE(lock_db().put_record(Collection::Pedidos, id, json));
      }
    });
  }
  for (auto& w : writers) w.join();
}

std::uintmax_t log_size(const std::string& db_file) { return std::filesystem::file_size(db_file + "-wal"); }

TEST_F(StoreTest, LogStaysBoundedUnderSteadyWrites) {
  // 16 000 commits of two frames or more: twice the bound at least.
  write_steadily(4, 4000, 1);
  EXPECT_LE(log_size(db_file()), kBound);
  EXPECT_EQ(get(Collection::Pedidos, "w3-31"),
            fmt::format(R"({{"round":1,"k":3999,"pad":"{}"}})", std::string(200, 'x')));
}

TEST_F(StoreTest, LogStartsOverOnceALongSnapshotEnds) {
  {
    auto snapshot = DbSnapshot::open();
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->begin());
    write_steadily(4, 1000, 1);
    // Held by the snapshot: nothing after its moment could be copied, so
    // every frame of the 4000 commits is still in the log.
    EXPECT_GE(log_size(db_file()), log_bytes(2 * 4000));
  }
  // The frames it held are copied while writes go on (the log grows
  // meanwhile); then the log starts over and grows no more.
  std::uintmax_t before = log_size(db_file());
  bool settled = false;
  for (int round = 2; round < 12 && !settled; ++round) {
    write_steadily(4, 1000, round);
    const std::uintmax_t after = log_size(db_file());
    settled = after == before;
    before = after;
  }
  EXPECT_TRUE(settled) << "the log went on growing after the snapshot ended";
  write_steadily(4, 4000, 12);
  EXPECT_EQ(log_size(db_file()), before);
  EXPECT_EQ(get(Collection::Pedidos, "w0-0"),
            fmt::format(R"({{"round":12,"k":3968,"pad":"{}"}})", std::string(200, 'x')));
}

}  // namespace
}  // namespace local_server
