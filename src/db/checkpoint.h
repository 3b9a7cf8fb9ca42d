// Internal to the store: copies the write-ahead log back into the store file
// on a thread and a connection of its own, so writes wait only while its last
// few frames are copied, not for the whole copy and its syncs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/db_lock.h"

struct sqlite3;

namespace local_server::dbi {

// Log frames (pages) after which the log is copied back; SQLite's own
// threshold when it copies on the writer's connection.
inline constexpr int kCheckpointFrames = 1000;
// A log file grown past this (a long snapshot held it) is cut back to it
// once the log is started over, or emptied once wholly copied.
inline constexpr int kLogLimitFrames = 4 * kCheckpointFrames;
inline constexpr long long kLogLimitBytes = 32 + static_cast<long long>(kLogLimitFrames) * (4096 + 24);
// A pass that had to leave frames behind (a snapshot held them) is tried
// again this long after, writes or not, so a log left long by a snapshot is
// copied and emptied once the snapshot ends even when the writes stopped.
inline constexpr auto kRetryAfterHeld = std::chrono::seconds(1);

// The store's timings by default; a test shortens them.
struct CheckpointTimings {
  std::chrono::milliseconds retry_after_held = kRetryAfterHeld;
};

// Sets the bound above on a connection: the one that starts the log over
// cuts its file back to it. SQLite's result code.
int set_log_limit(sqlite3* conn);

class Checkpointer {
 public:
  // Opens its connection to the store file at `path` and starts its thread;
  // none when the connection cannot be opened (logged). `writes` is the lock
  // every write to the store holds.
  static std::unique_ptr<Checkpointer> start(const std::string& path, DbMutex& writes,
                                             CheckpointTimings timings = {});
  // Stops the thread and closes its connection.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Makes it the write connection's log hook, in place of SQLite's own
  // copying on that connection.
  void watch(sqlite3* writer);

  // Test hook, so a test can order the passes against its writes: while held
  // no pass starts, and once holding returns none is running.
  void hold_passes(bool held);

 private:
  Checkpointer(sqlite3* conn, DbMutex& writes, CheckpointTimings timings);
  // A commit left `frames` frames in the log (run by the writer, under the lock).
  void note_commit(int frames);
  void run();
  // Copies the log without holding the writes back, then the few frames
  // written meanwhile with them held; `writes_stopped` when no commit asked
  // for the pass.
  void copy_log(bool writes_stopped);

  sqlite3* conn_;
  DbMutex& writes_;
  const CheckpointTimings timings_;
  // The log size at which the writer asks for a copy, and the size it had
  // when it last asked.
  std::atomic<int> due_at_{kCheckpointFrames};
  std::atomic<int> asked_at_{0};
  // The log size after the latest commit.
  std::atomic<int> frames_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;  // guarded by mu_
  // The last pass left frames in the log (run's thread only).
  bool left_frames_ = false;
  bool stop_ = false;   // guarded by mu_
  // hold_passes's hold, and a pass running (both guarded by mu_).
  bool held_ = false;
  bool in_pass_ = false;
  std::condition_variable pass_over_;
  std::thread thread_;
};

}  // namespace local_server::dbi
