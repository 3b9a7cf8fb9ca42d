// Group commit (write_grouped): writes queued at the same moment run under
// the lock as savepoints of one transaction that commits once.
#include "db/db.h"

#include <condition_variable>
#include <mutex>

#include "db/sqlite_util.h"
#include "db/store_internal.h"

namespace local_server {

namespace {

using dbi::storage_error;

}  // namespace

namespace dbi {

struct GroupJob {
  enum class State { Queued, Lead, Done };
  GroupedWrite write;
  State state = State::Queued;  // guarded by g_group_mu
  // Set by the group's runner before the job is Done.
  DbStatus committed = DbOk{};
  bool settled = false;
};

}  // namespace dbi

namespace {

std::mutex g_group_mu;
std::condition_variable g_group_cv;
std::vector<dbi::GroupJob*> g_group_queue;  // guarded by g_group_mu
bool g_group_running = false;               // guarded by g_group_mu
// The runner's batch: one runner at a time, and it keeps its capacity.
std::vector<dbi::GroupJob*> g_group_batch;

constexpr std::string_view kSqlBeginGroup = "BEGIN IMMEDIATE";
constexpr std::string_view kSqlCommitGroup = "COMMIT";
constexpr std::string_view kSqlRollbackGroup = "ROLLBACK";
constexpr std::string_view kSqlSavepoint = "SAVEPOINT escrita";
constexpr std::string_view kSqlRelease = "RELEASE escrita";
constexpr std::string_view kSqlRollbackTo = "ROLLBACK TO escrita";

}  // namespace

DbStatus write_grouped(GroupedWrite write) {
  dbi::GroupJob job{write};
  std::unique_lock<std::mutex> lock(g_group_mu);
  g_group_queue.push_back(&job);
  if (g_group_running) {
    g_group_cv.wait(lock, [&] { return job.state != dbi::GroupJob::State::Queued; });
    if (job.state == dbi::GroupJob::State::Done) return job.committed;
  }
  // This caller runs the queue, its own write among it.
  g_group_running = true;
  g_group_batch.swap(g_group_queue);
  lock.unlock();
  lock_db().run_group(g_group_batch);
  lock.lock();
  for (dbi::GroupJob* j : g_group_batch) j->state = dbi::GroupJob::State::Done;
  g_group_batch.clear();
  // What queued meanwhile is run by its first write's caller.
  if (g_group_queue.empty()) {
    g_group_running = false;
  } else {
    g_group_queue.front()->state = dbi::GroupJob::State::Lead;
  }
  lock.unlock();
  g_group_cv.notify_all();
  return job.committed;
}

std::size_t queued_grouped_writes() {
  std::lock_guard<std::mutex> lock(g_group_mu);
  return g_group_queue.size();
}

void DbGuard::run_group(const std::vector<dbi::GroupJob*>& batch) {
  sqlite3* conn = db_->conn_;
  dbi::StatementCache& cache = *db_->cache_;
  auto settle_rest = [&](DbStatus status) {
    for (dbi::GroupJob* j : batch) {
      if (j->settled) continue;
      j->committed = status;
      j->settled = true;
    }
  };
  // A write alone needs no savepoint: undoing it is undoing the transaction.
  const bool alone = batch.size() == 1;
  for (;;) {
    if (dbi::exec_cached(cache, conn, kSqlBeginGroup) != SQLITE_OK) return settle_rest(storage_error(conn));
    db_->in_transaction_ = true;
    bool lost = false;
    for (dbi::GroupJob* j : batch) {
      if (j->settled) continue;
      const std::size_t held = db_->held_changes_.size();
      if (!alone && dbi::exec_cached(cache, conn, kSqlSavepoint) != SQLITE_OK) {
        j->committed = storage_error(conn);
        j->settled = true;
        continue;
      }
      const bool keep = j->write.run(j->write.context, *this);
      if (sqlite3_get_autocommit(conn) != 0) {
        // SQLite ended the whole transaction (it does on a full disk or an
        // I/O error): the writes before this one are gone with it and run
        // again in a new one, without this one.
        if (keep) j->committed = DbError::Storage;
        j->settled = true;
        lost = true;
        break;
      }
      if (alone) {
        if (keep) break;
        db_->held_changes_.clear();
        dbi::exec_cached(cache, conn, kSqlRollbackGroup);
        db_->in_transaction_ = false;
        j->settled = true;
        return;
      }
      if (!keep) db_->held_changes_.resize(held);
      const bool closed = keep ? dbi::exec_cached(cache, conn, kSqlRelease) == SQLITE_OK
                               : dbi::exec_cached(cache, conn, kSqlRollbackTo) == SQLITE_OK &&
                                     dbi::exec_cached(cache, conn, kSqlRelease) == SQLITE_OK;
      if (!closed) {
        // Its savepoint cannot be closed: the group starts again without it.
        const DbStatus failed = storage_error(conn);
        if (sqlite3_get_autocommit(conn) == 0) dbi::exec_cached(cache, conn, kSqlRollbackGroup);
        if (keep) j->committed = failed;
        j->settled = true;
        lost = true;
        break;
      }
    }
    if (lost) {
      db_->held_changes_.clear();
      db_->in_transaction_ = false;
      continue;
    }
    if (dbi::exec_cached(cache, conn, kSqlCommitGroup) != SQLITE_OK) {
      const DbStatus failed = storage_error(conn);
      if (sqlite3_get_autocommit(conn) == 0) dbi::exec_cached(cache, conn, kSqlRollbackGroup);
      db_->held_changes_.clear();
      db_->in_transaction_ = false;
      return settle_rest(failed);
    }
    post_held_changes();
    return settle_rest(DbOk{});
  }
}

}  // namespace local_server
