/*
 * Turns the backup's byte stream into store records while holding one line at a time.
 * feed_restore_chunk gathers bytes into the state until a line feed, then restore_backup_line
 * splits, checks and stores that line; finish_restore must follow the last chunk. The state
 * carries a partial line from one chunk to the next. Bad lines are counted and passed over, while
 * a storage failure returns a message that ends the work.
 */
#include "cloud/provision/restore.h"

#include "cloud/backup.h"

#include "db/db.h"
#include "logger/logger.h"
#include "pin/pin.h"
#include "text/text.h"
#include "validate/validate.h"

namespace local_server {

std::optional<std::string> restore_backup_line(RestoreState& state) {
  // Emptied before any check, so every early return leaves the state ready for the next line; the
  // views below point into this local copy.
  std::string line = std::move(state.line);
  state.line.clear();
  const bool oversized = state.oversized;
  state.oversized = false;

  if (oversized) {
    log_warn("[inicio] registro maior que {} bytes ignorado", 3072);
    ++state.skipped;
    return std::nullopt;
  }
  if (line.empty()) return std::nullopt;
  const std::size_t tab1 = line.find('\t');
  const std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
  if (tab2 == std::string::npos) {
    ++state.skipped;
    return std::nullopt;
  }
  const std::string_view view(line);
  const std::string_view name = view.substr(0, tab1);
  const std::string_view id = view.substr(tab1 + 1, tab2 - tab1 - 1);
  // Only the first two tabs split: in "a TAB b TAB {}" without the blanks they sit at 1 and 3, and
  // the JSON starts at 4.
  const std::string_view json = view.substr(tab2 + 1);
  if (!utf8_valid(name) || !utf8_valid(id) || !utf8_valid(json)) {
    ++state.skipped;
    return std::nullopt;
  }
  std::optional<Collection> col = collection_from_name(name);
  if (!col) {
    log_warn("[inicio] coleção desconhecida no backup: {}", name);
    ++state.skipped;
    return std::nullopt;
  }
  // Counted neither as restored nor as skipped.
  if (*col == Collection::Config && is_device_local_config(id)) return std::nullopt;
  if (auto msg = validate_record(name, id, json)) {
    log_warn("[inicio] {}/{} ignorado: {}", name, id, *msg);
    ++state.skipped;
    return std::nullopt;
  }
  // Never a plain PIN in the store; hashed before the lock is taken.
  const std::string stored = *col == Collection::Usuarios ? user_record_without_plain_pin(id, json) : std::string(json);
  DbStatus st = lock_db().put_record(*col, id, stored);
  if (st) {
    ++state.restored;
    return std::nullopt;
  }
  if (st.error() == DbError::Storage) return std::string("falha ao gravar o banco de dados");
  log_warn("[inicio] {}/{} ignorado: {}", name, id, db_error_name(st.error()));
  ++state.skipped;
  return std::nullopt;
}

std::optional<std::string> feed_restore_chunk(RestoreState& state, std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, lf);
    if (!state.oversized) {
      // Exactly 3136 bytes still fit: 3000 held plus 136 is kept, plus 137 drops the line up to
      // its line feed.
      if (state.line.size() + piece.size() > kRestoreLineLimit) {
        state.oversized = true;
        state.line.clear();
      } else {
        state.line.append(piece);
      }
    }
    if (lf == std::string_view::npos) break;
    chunk.remove_prefix(lf + 1);
    if (auto err = restore_backup_line(state)) return err;
  }
  return std::nullopt;
}

std::optional<std::string> finish_restore(RestoreState& state) {
  if (state.line.empty() && !state.oversized) return std::nullopt;
  return restore_backup_line(state);
}

}  // namespace local_server
