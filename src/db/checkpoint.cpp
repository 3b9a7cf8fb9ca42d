#include "db/checkpoint.h"

#include <sqlite3.h>

#include <climits>

#include "db/db.h"

namespace local_server::dbi {

namespace {

// Passes while writes go on, until the frames left are few enough to be
// copied (and synced) with the writes held.
constexpr int kFreePasses = 4;
constexpr int kHeldFrames = 64;

}  // namespace

int set_log_limit(sqlite3* conn) {
  const std::string sql = "PRAGMA journal_size_limit = " + std::to_string(kLogLimitBytes);
  return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr);
}

std::unique_ptr<Checkpointer> Checkpointer::start(const std::string& path, DbMutex& writes,
                                                  CheckpointTimings timings) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, flags, nullptr);
  // The copy syncs the log before and the store file after it, as it did on
  // the write connection.
  if (rc == SQLITE_OK) rc = sqlite3_exec(conn, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = set_log_limit(conn);
  if (rc != SQLITE_OK) {
    log_db_error(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close_v2(conn);
    return nullptr;
  }
  std::unique_ptr<Checkpointer> c(new Checkpointer(conn, writes, timings));
  c->thread_ = std::thread([p = c.get()] { p->run(); });
  return c;
}

Checkpointer::Checkpointer(sqlite3* conn, DbMutex& writes, CheckpointTimings timings)
    : conn_(conn), writes_(writes), timings_(timings) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  sqlite3_close_v2(conn_);
}

void Checkpointer::watch(sqlite3* writer) {
  sqlite3_wal_hook(
      writer,
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<Checkpointer*>(self)->note_commit(frames);
        return SQLITE_OK;
      },
      this);
}

void Checkpointer::hold_passes(bool held) {
  std::unique_lock<std::mutex> lock(mu_);
  held_ = held;
  if (held) {
    pass_over_.wait(lock, [&] { return !in_pass_; });
  } else {
    lock.unlock();
    cv_.notify_one();
  }
}

void Checkpointer::note_commit(int frames) {
  frames_.store(frames, std::memory_order_relaxed);
  if (frames < due_at_.load(std::memory_order_relaxed)) return;
  // Asked once until the pass has run.
  due_at_.store(INT_MAX, std::memory_order_relaxed);
  asked_at_.store(frames, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    asked_ = true;
  }
  cv_.notify_one();
}

void Checkpointer::run() {
  for (;;) {
    bool writes_came = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      in_pass_ = false;
      pass_over_.notify_all();
      const auto woken = [&] { return asked_ || stop_; };
      if (left_frames_) {
        cv_.wait_for(lock, timings_.retry_after_held, woken);
      } else {
        cv_.wait(lock, woken);
      }
      cv_.wait(lock, [&] { return !held_ || stop_; });
      if (stop_) return;
      writes_came = asked_;
      asked_ = false;
      in_pass_ = true;
    }
    copy_log(!writes_came);
  }
}

void Checkpointer::copy_log(bool writes_stopped) {
  int frames = 0;
  int copied = 0;
  // The bulk of the copy and its syncs while writes go on; each pass leaves
  // what was written during it, fewer frames each time.
  int rc = SQLITE_OK;
  bool log_left_long = false;
  for (int pass = 0; pass < kFreePasses; ++pass) {
    rc = sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK || frames_.load(std::memory_order_relaxed) - copied <= kHeldFrames) break;
  }
  if (rc == SQLITE_OK) {
    // Under a steady load the writes made meanwhile leave the log never
    // wholly copied, and it is started over only once it is: it would grow
    // without end. The last few frames are copied with the writes held, so
    // the next write starts it over.
    std::lock_guard<DbMutex> hold(writes_);
    rc = sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    // A log a long snapshot kept from starting over has grown its file, and
    // starting over never makes the file smaller. While writes go on the
    // writer cuts it back to the limit when it starts the log over; once
    // they stopped nothing starts it over, so it is emptied here. A pass a
    // commit asked for may be the one that finds the log wholly copied, run
    // just after the writes stopped: the file is left long and the pass is
    // tried again, as it is when the log is busy (a reader still on it).
    if (rc == SQLITE_OK && copied >= frames && frames > kLogLimitFrames) {
      log_left_long = true;
      if (writes_stopped) {
        int log = 0;
        int done = 0;
        const int truncated = sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
        log_left_long = truncated != SQLITE_OK;
        if (truncated != SQLITE_OK && truncated != SQLITE_BUSY) log_db_error(sqlite3_errmsg(conn_));
      }
    }
  }
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_db_error(sqlite3_errmsg(conn_));
  // What could not be copied (a reader still on older frames keeps them, or
  // the copy failed) is tried again once the log grew by as much again, or
  // after a while. A log file left long is tried again after a while only:
  // the log itself was wholly copied and starts over at the next write.
  const bool whole = rc == SQLITE_OK && copied >= frames;
  left_frames_ = !whole || log_left_long;
  due_at_.store(whole ? kCheckpointFrames : asked_at_.load(std::memory_order_relaxed) + kCheckpointFrames,
                std::memory_order_relaxed);
}

}  // namespace local_server::dbi
