// Shared by the store's own sources, not part of its contract (db/db.h):
// the collection's column value, the error path of a failed statement, and
// whether the open store is known to be installed.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "db/db.h"

namespace local_server::dbi {

inline std::int64_t col_value(Collection col) { return static_cast<std::int64_t>(col); }

// Logs the connection's current error and gives Storage.
inline DbError storage_error(sqlite3* conn) {
  log_db_error(sqlite3_errmsg(conn));
  return DbError::Storage;
}

// Set once config `init` was seen; cleared when a store is opened.
extern std::atomic<bool> g_initialized;

}  // namespace local_server::dbi
