/*
 * Builds the JSON body of one sync request, either a full snapshot of the synced records or just
 * the records changed since the last acknowledged change. `build_sync_request` chooses between the
 * two under the database lock and writes the head that both share. The changes path finishes its
 * body under that lock and may add a window of history. The full path hands the head and a
 * database snapshot to `SnapshotPieces`, which is read after the lock is released. `covers` tells
 * the caller which change number to acknowledge once the round succeeds.
 */
#include <optional>

#include <fmt/format.h>

#include "cloud/loop.h"
#include "cloud/sync/sync.h"
#include "db/changes.h"
#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "net/net.h"
#include "system/version.h"
#include "text/text.h"
#include "validate/view.h"

namespace local_server {
namespace {

constexpr std::string_view kReadFailed = kMsgDbRead;

// ["col","id",json-or-null], without a separator.
void append_entry(std::string& out, std::string_view collection, std::string_view id,
                  std::optional<std::string_view> json) {
  out += "[\"";
  out += collection;
  out += "\",\"";
  out += id;
  out += "\",";
  out += json ? *json : std::string_view("null");
  out.push_back(']');
}

// The entry of one record; the plain PIN never leaves the server, its hash does.
template <typename Append>
void record_entry(Collection col, std::string_view id, std::optional<std::string_view> json, Append append) {
  if (col == Collection::Usuarios && json) {
    // Text that is not valid UTF-8 is sent as an empty object instead of going through
    // `json_omit`. `without_pin` is a local, so `append` must use the view before it returns.
    const std::string without_pin = utf8_valid(*json) ? json_omit(*json, {"pin"}) : std::string("{}");
    append(collection_name(col), id, std::optional<std::string_view>(without_pin));
    return;
  }
  append(collection_name(col), id, json);
}

void record_entry_for(std::string& out, Collection col, std::string_view id, std::optional<std::string_view> json) {
  record_entry(col, id, json, [&](std::string_view name, std::string_view rid, std::optional<std::string_view> j) {
    sync_record_entry(out, name, rid, j);
  });
}

// The body of a full snapshot: the head written under the lock, every
// synced record from the snapshot begun there, and the end.
class SnapshotPieces : public BodyPieces {
 public:
  SnapshotPieces(std::string head, std::unique_ptr<DbSnapshot> db) : head_(std::move(head)), db_(std::move(db)) {}

  // `head_` is copied out, not moved, so a reading after this one starts with the same bytes.
  void rewind() override {
    db_->restart();
    col_ = -1;
    any_ = false;
  }

  void done() override { db_->end(); }

  // Returns false while more is to come, true once the closing brackets are written, and nothing
  // on a read failure. `want` is a soft limit: it is tested after a whole record, so a piece can
  // run over by part of one. After true, only `rewind` makes another reading valid.
  std::optional<bool> next(std::string& out, std::size_t want) override {
    if (col_ < 0) {
      out += head_;
      col_ = 0;
    }
    for (; col_ < kCollectionCount; ++col_) {
      const auto col = static_cast<Collection>(col_);
      // Config is let through here because its records are chosen one by one by id in the
      // callback.
      if (!is_synced(col, "") && col != Collection::Config) continue;
      if (out.size() >= want) return false;
      const DbResult<bool> ended = db_->read_records(col, [&](std::string_view id, std::string_view json) {
        if (!is_synced(col, id)) return true;
        record_entry(col, id, json, [&](std::string_view name, std::string_view rid, std::optional<std::string_view> j) {
          if (any_) out.push_back(',');
          any_ = true;
          append_entry(out, name, rid, j);
        });
        return out.size() < want;
      });
      if (!ended) return std::nullopt;
      // `col_` is not advanced, so the next call goes on with the same collection.
      if (!*ended) return false;
    }
    out += "]}";
    return true;
  }

 private:
  std::string head_;
  std::unique_ptr<DbSnapshot> db_;
  int col_ = -1;  // the collection being read; -1 before the head
  // Remembered across calls, as the buffer passed to `next` need not still hold the previous
  // entry.
  bool any_ = false;
};

// Appends the items after `historico_ate`. With `primeiro` 10 and 5 items (10 to 14), 14 adds
// nothing, 11 starts at item 12 with `skip` 2, and 3 starts at 10. The body must already be closed
// with its final brace.
std::optional<std::string> write_history(DbGuard& db, std::int64_t historico_ate, std::string& body, bool& more) {
  if (historico_ate == INT64_MAX) return std::nullopt;  // nothing can lie above it
  const std::int64_t primeiro = db.db().primeiro();
  if (historico_ate + 1 >= primeiro + std::int64_t{db.db().hist_count()}) return std::nullopt;

  // A body of 3000 bytes leaves 5192 for items; one of 7000 leaves 1192, which is raised to the
  // floor of 2048.
  std::size_t budget = body.size() > kSyncHistoryBase ? 0 : kSyncHistoryBase - body.size();
  budget = std::max(budget, kSyncHistoryFloor);
  auto rows = db.load_history();
  if (!rows) return std::string("erro ao ler o histórico");
  const std::int64_t first = std::max(historico_ate + 1, primeiro);
  const auto skip = static_cast<std::uint64_t>(first - primeiro);
  if (skip >= rows->size()) return std::nullopt;

  std::string items;
  for (std::size_t i = static_cast<std::size_t>(skip); i < rows->size(); ++i) {
    const std::string& item = (*rows)[i].item;
    // The first item is taken whatever its size, otherwise one larger than the budget would hold
    // up the history forever.
    if (!items.empty() && items.size() + item.size() > budget) {
      more = true;
      break;
    }
    if (!items.empty()) items.push_back(',');
    items.append(item);
  }
  // Takes off the brace that closed the object, so the history becomes its last key; the brace is
  // put back below.
  body.pop_back();
  body += fmt::format(",\"historico\":{{\"de\":{},\"itens\":[", first);
  body += items;
  body += "]}}";
  return std::nullopt;
}

}  // namespace

void sync_request_head(std::string& out, const SyncState& state, bool completo, const std::optional<std::string>& ip) {
  const std::string ip_value = ip ? fmt::format("\"{}\"", *ip) : std::string("null");
  fmt::format_to(std::back_inserter(out), "{{\"firmware\":\"{}\",\"placa\":\"{}\",\"ip\":{},\"completo\":{},\"ack\":{},\"registros\":[",
                 kVersion, kSystemWord, ip_value, completo, state.calls_acked);
}

void sync_record_entry(std::string& out, std::string_view collection, std::string_view id,
                       std::optional<std::string_view> json) {
  if (!out.empty() && out.back() != '[') out.push_back(',');
  append_entry(out, collection, id, json);
}

std::optional<std::string> sync_ip() {
  const auto route = default_route();
  if (!route) return std::nullopt;
  // The first IPv4 address listed for the interface wins.
  for (const InterfaceAddr& a : ipv4_interfaces()) {
    if (a.name == route->interface_name) return ipv4_text(a.address);
  }
  return std::nullopt;
}

namespace {

// The changes after the acknowledged one and the history, read under the lock.
std::optional<std::string> write_changes(DbGuard& db, const SyncState& state, std::uint32_t last, SyncRequest& out) {
  const std::uint32_t acked = state.changes_acked.value_or(0);
  out.covers = acked;
  // Unsigned steps: the numbering may wrap between the acknowledged change
  // and the last one.
  for (std::uint32_t n = acked; n != last;) {
    ++n;
    // Tested before the next change, so the record that crosses the cut is still sent whole.
    // `covers` stays at the previous change, and the next round resumes there.
    if (out.body.size() > kSyncChangeCut) {
      out.more = true;
      break;
    }
    const auto change = read_change(n);
    // Skipping the gap would let `covers` pass a change that was never sent.
    if (!change) return std::string("alteração fora do histórico");
    if (is_synced(change->col, change->id)) {
      // Reads the record as it is now, not as it was at change `n`; a record changed twice is sent
      // twice with the same content.
      auto json = db.get_record(change->col, change->id);
      if (!json) return std::string(kReadFailed);
      record_entry_for(out.body, change->col, change->id, *json);
    }
    // Changes to records that are not synced count as covered too, or they would be walked again
    // in every round.
    out.covers = n;
  }
  out.body += "]}";
  if (state.historico_ate) {
    if (auto err = write_history(db, *state.historico_ate, out.body, out.more)) return err;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> build_sync_request(const SyncState& state, const std::optional<std::string>& ip,
                                              SyncRequest& out, bool streamed) {
  out = SyncRequest{};
  out.body.reserve(kSyncHistoryBase + 4096);
  std::unique_ptr<DbSnapshot> snapshot;  // taken only for a full snapshot
  std::uint32_t last = 0;
  {
    DbGuard db = lock_db();
    last = last_change_number();
    const std::uint32_t acked = state.changes_acked.value_or(0);
    // Full when nothing was acknowledged, when the numbering is behind the acknowledged number, or
    // when the next change was overwritten. With 64 slots and 100 acknowledged, a last change of
    // 164 still has 101 in its slot; 165 has replaced it.
    out.completo = !state.changes_acked || last < acked || (last > acked && !read_change(acked + 1));
    sync_request_head(out.body, state, out.completo, ip);
    if (!out.completo) return write_changes(db, state, last, out);
    // Begun under the lock, the snapshot holds exactly the changes up to
    // `last`; its records are read without the lock, so local writes go on.
    snapshot = DbSnapshot::open();
    if (!snapshot || !snapshot->begin()) return std::string(kReadFailed);
  }
  out.covers = last;
  auto pieces = std::make_unique<SnapshotPieces>(std::move(out.body), std::move(snapshot));
  // A moved-from string has no guaranteed content, so it is emptied before being reused.
  out.body.clear();
  std::size_t size = 0;
  if (streamed) {
    const std::optional<BodyMeasure> measure = measure_body(*pieces);
    if (!measure) return std::string(kReadFailed);
    out.measure = *measure;
    out.pieces = std::move(pieces);
    size = out.measure.size;
  } else {
    // With no size limit one call must reach the end, so stopping early counts as a failed read.
    const std::optional<bool> ended = pieces->next(out.body, SIZE_MAX);
    if (!ended || !*ended) return std::string(kReadFailed);
    size = out.body.size();
  }
  log_info("[nuvem] sincronização completa enviada ({} bytes)", size);
  return std::nullopt;
}

}  // namespace local_server
