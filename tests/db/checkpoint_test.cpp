// The log copied back into the store file off the writer's path: under
// writes that never pause it still starts over, so it stays bounded, and a
// long snapshot only holds it back until it ends.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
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

using namespace std::chrono_literals;
using testing::StoreTest;

// A log file that never held more than `frames` frames of a page each.
constexpr std::uintmax_t log_bytes(std::uintmax_t frames) { return 32 + frames * (4096 + 24); }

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

// Rounds of steady writes until the log file stops growing: it is started
// over again and again within the room it already has. A log never started
// over grows by every round's frames. A copy's syncs slow down on a busy
// disk, which only delays the round where it settles.
bool log_settles(const std::string& db_file, int first_round, int rounds) {
  std::uintmax_t before = log_size(db_file);
  for (int round = first_round; round < first_round + rounds; ++round) {
    write_steadily(4, 1000, round);
    const std::uintmax_t after = log_size(db_file);
    if (after == before) return true;
    before = after;
  }
  return false;
}

TEST_F(StoreTest, LogStaysBoundedUnderSteadyWrites) {
  // Each round is 4000 commits of two frames or more, many times the frames
  // at which a copy is asked for.
  EXPECT_TRUE(log_settles(db_file(), 1, 20)) << "the log went on growing under steady writes";
  // Every write of the last round is in the store, log started over or not.
  write_steadily(4, 1000, 99);
  EXPECT_EQ(get(Collection::Pedidos, "w3-31"),
            fmt::format(R"({{"round":99,"k":991,"pad":"{}"}})", std::string(200, 'x')));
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
  EXPECT_TRUE(log_settles(db_file(), 2, 10)) << "the log went on growing after the snapshot ended";
  write_steadily(4, 4000, 12);
  EXPECT_EQ(get(Collection::Pedidos, "w0-0"),
            fmt::format(R"({{"round":12,"k":3968,"pad":"{}"}})", std::string(200, 'x')));
}

// A long snapshot makes the log file long, and starting the log over never
// makes the file shorter: once the snapshot ends the file is cut back, also
// when no write comes after it, and stays bounded under the writes that
// follow.
TEST_F(StoreTest, LogFileIsCutBackOnceALongSnapshotEnds) {
  {
    auto snapshot = DbSnapshot::open();
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->begin());
    write_steadily(4, 1000, 1);
    ASSERT_GT(log_size(db_file()), static_cast<std::uintmax_t>(dbi::kLogLimitBytes));
  }
  // The binary's target is 10 s (the cloud binary test holds it to that);
  // here the copy back may run under ThreadSanitizer on a loaded machine.
  const auto cut_back = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (log_size(db_file()) > static_cast<std::uintmax_t>(dbi::kLogLimitBytes) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log_size(db_file());
  };
  EXPECT_LE(cut_back(), static_cast<std::uintmax_t>(dbi::kLogLimitBytes));
  // Writes may outrun a copy slowed down (a loaded machine) and grow the
  // file past the bound for a while; it is cut back once the log starts
  // over, never left long.
  for (int round = 2; round < 5; ++round) {
    write_steadily(4, 1000, round);
    EXPECT_LE(cut_back(), static_cast<std::uintmax_t>(dbi::kLogLimitBytes)) << round;
  }
  EXPECT_EQ(get(Collection::Pedidos, "w2-7"),
            fmt::format(R"({{"round":4,"k":999,"pad":"{}"}})", std::string(200, 'x')));
}

// `commits` commits of `sql`, each under the write lock as the store's are.
void commit_each(testing::SideConnection& writer, DbMutex& writes, int commits, const std::string& sql) {
  for (int k = 0; k < commits; ++k) {
    std::lock_guard<DbMutex> hold(writes);
    writer.exec(sql);
  }
}

// The order that left the log file long for good, forced: a long snapshot
// makes the file long; once it ends, the pass that finds the log wholly
// copied is one a commit asked for, and no write comes after it. The file
// is cut back all the same, by the pass tried again after the retry delay
// (shortened here).
TEST(CheckpointerTest, LogFileLeftLongByAnAskedPassIsCutBack) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/tulko.db";
  sqlite3* created = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &created, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  sqlite3_close_v2(created);
  testing::SideConnection writer(path);
  // As the store's writer: a commit syncs nothing, the copy syncs.
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  ASSERT_EQ(dbi::set_log_limit(writer.get()), SQLITE_OK);
  writer.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  DbMutex writes;
  auto checkpointer = dbi::Checkpointer::start(path, writes, {.retry_after_held = 20ms});
  ASSERT_TRUE(checkpointer);
  checkpointer->watch(writer.get());

  testing::SideConnection reader(path);
  reader.exec("BEGIN");
  ASSERT_EQ(reader.query_i64("SELECT count(*) FROM t"), 0);
  // Four pages a commit at least: the log grows past its limit, and the
  // passes asked for on the way can copy none of it.
  commit_each(writer, writes, 1100, "INSERT INTO t (v) VALUES (zeroblob(12000))");
  ASSERT_GT(log_size(path), static_cast<std::uintmax_t>(dbi::kLogLimitBytes));

  checkpointer->hold_passes(true);
  reader.exec("COMMIT");
  // A frame a commit at least, and the log is not started over while no
  // pass runs: 1000 frames past the last ask ask for a pass again.
  commit_each(writer, writes, 1000, "INSERT INTO t (v) VALUES (1)");
  ASSERT_GT(log_size(path), static_cast<std::uintmax_t>(dbi::kLogLimitBytes));
  // The next pass is the asked one; no write comes after it.
  checkpointer->hold_passes(false);

  // The copy and its syncs, then the retry: milliseconds, but the machine
  // may be loaded and the test sanitized. Left long it stays long.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (log_size(path) > static_cast<std::uintmax_t>(dbi::kLogLimitBytes) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(log_size(path), static_cast<std::uintmax_t>(dbi::kLogLimitBytes));
  EXPECT_EQ(writer.query_i64("SELECT count(*) FROM t"), 2100);
}

// A snapshot let go part-way reads the store as it is then, and no longer
// holds the log's frames.
TEST_F(StoreTest, EndedSnapshotHoldsNothingBack) {
  put(Collection::Pedidos, "a", R"({"v":1})");
  auto snapshot = DbSnapshot::open();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->begin());
  put(Collection::Pedidos, "a", R"({"v":2})");
  auto read = [&] {
    std::string seen;
    EXPECT_TRUE(snapshot->read_records(Collection::Pedidos, [&](std::string_view, std::string_view json) {
      seen = std::string(json);
      return true;
    }));
    return seen;
  };
  EXPECT_EQ(read(), R"({"v":1})");
  snapshot->end();
  EXPECT_EQ(read(), R"({"v":2})");
  write_steadily(4, 1000, 1);
  EXPECT_TRUE(log_settles(db_file(), 2, 10)) << "the ended snapshot still held the log";
}

}  // namespace
}  // namespace local_server
