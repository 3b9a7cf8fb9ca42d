/*
 * Writes the store as one JSON document and uploads it, holding only pieces of it in memory.
 * BackupPieces is a resumable writer over a snapshot: each call to next appends records until the
 * wanted size is reached, and the following call goes on from there. An upload runs it twice,
 * first to measure the body and then to send it, so both passes must give identical bytes. The
 * in-memory builder uses the same writer in a single call. Whatever happens, the upload ends as an
 * outcome, either an error text or an HTTP answer, which goes to the status and the log.
 */
#include "cloud/backup.h"

#include <array>

#include "cloud/protocol.h"
#include "cloud/status.h"
#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pin/pin.h"
#include "system/version.h"

namespace local_server {

namespace {

// A user as the backup carries it: without a plain PIN.
void append_user(std::string& out, std::string_view id, std::string_view record) {
  if (!json_get(record, "pin")) {
    out.append(record);
    return;
  }
  std::string safe = json_omit(record, {"pin"});
  // A string "pinHash" already in the record wins over the plain PIN. A "pin" that is not a string
  // is only dropped, since there is no text to hash.
  if (auto pin = json_get_string(record, "pin"); pin && !json_get_string(record, "pinHash")) {
    safe = json_set(safe, "pinHash", json_quote(legacy_pin_hash(id, *pin)));
  }
  out.append(safe);
}

// The document in pieces from one snapshot.
class BackupPieces : public BodyPieces {
 public:
  // The uptime is fixed here and not read while writing: a counter going from 999 to 1000 between
  // the passes would make the second one a byte longer than announced.
  BackupPieces(DbSnapshot& db, std::uint64_t uptime_seconds) : db_(db), uptime_(uptime_seconds) {}

  void rewind() override {
    db_.restart();
    col_ = -1;
    first_ = true;
  }

  void done() override { db_.end(); }

  // Gives false when there is more to write, true once the document is closed, and nothing when a
  // read fails. The wanted size is a soft limit: the record that reaches it is still written
  // whole, so a piece can be larger.
  std::optional<bool> next(std::string& out, std::size_t want) override {
    if (col_ < 0) {
      out += fmt::format(R"({{"dispositivo":"{}","firmware":"{}","uptime":{},"colecoes":{{)", kProductWord,
                         kVersion, uptime_);
      open_collection(out, 0);
    }
    while (col_ < kCollectionCount) {
      if (out.size() >= want) return false;
      const auto col = static_cast<Collection>(col_);
      const DbResult<bool> ended = db_.read_records(col, [&](std::string_view id, std::string_view json) {
        // Skipped before the comma is written, so a left-out record leaves no stray separator.
        if (col == Collection::Config && is_device_local_config(id)) return true;
        if (!first_) out += ',';
        first_ = false;
        out += '"';
        out += id;
        out += "\":";
        if (col == Collection::Usuarios) {
          append_user(out, id, json);
        } else {
          out += json;
        }
        // False pauses the listing. The collection and the comma flag stay in members, so the next
        // call continues inside the same JSON object.
        return out.size() < want;
      });
      if (!ended) return std::nullopt;
      if (!*ended) return false;
      out += '}';
      open_collection(out, col_ + 1);
    }
    out += "}}";
    return true;
  }

 private:
  // Called with the collection count, this only moves the position past the end, which stops the
  // loop in next and lets the closing braces follow.
  void open_collection(std::string& out, int i) {
    col_ = i;
    first_ = true;
    if (i == kCollectionCount) return;
    if (i > 0) out += ',';
    out += '"';
    out += collection_name(static_cast<Collection>(i));
    out += "\":{";
  }

  DbSnapshot& db_;
  std::uint64_t uptime_;
  int col_ = -1;  // the collection being written; -1 before the head
  bool first_ = true;
};

std::unique_ptr<DbSnapshot> begin_snapshot() {
  std::unique_ptr<DbSnapshot> db = DbSnapshot::open();
  if (!db || !db->begin()) return nullptr;
  return db;
}

}  // namespace

std::optional<std::string> build_backup_document(std::uint64_t uptime_seconds) {
  // One snapshot, read outside the lock: local writes go on meanwhile.
  std::unique_ptr<DbSnapshot> db = begin_snapshot();
  if (!db) return std::nullopt;
  std::string doc;
  // Sized once, so the document is written in place and never moved while
  // it grows.
  if (auto totals = db->record_totals()) doc.reserve(totals->bytes + totals->rows * 8 + 1024);
  BackupPieces pieces(*db, uptime_seconds);
  // With no size limit the writer has no reason to pause, so an unfinished document counts as a
  // failure here.
  const std::optional<bool> ended = pieces.next(doc, SIZE_MAX);
  if (!ended || !*ended) return std::nullopt;
  return doc;
}

namespace {

// Once connected, every path closes the connection before returning. Any HTTP status is returned
// as an answer, even a 500; only a failure to exchange gives an error text.
asio::awaitable<BackupOutcome> send_backup(const CloudEndpoint& endpoint, BodyPieces& doc, const BodyMeasure& measure) {
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return conn.error();
  auto session = co_await open_cloud_session(*conn, endpoint);
  if (!session) {
    co_await cloud_close(std::move(*conn));
    co_return session.error();
  }
  if (auto err = co_await write_cloud_request(*conn, "POST", endpoint, "/api/esp/backup", doc, measure, &*session,
                                              false)) {
    co_await cloud_close(std::move(*conn));
    co_return *err;
  }
  log_info("[backup] {} bytes enviados, aguardando resposta", measure.size);
  auto head = co_await read_cloud_head(*conn);
  co_await cloud_close(std::move(*conn));
  if (!head) co_return head.error();
  co_return BackupAnswer{head->status, measure.size};
}

}  // namespace

asio::awaitable<void> upload_backup(const CloudEndpoint& endpoint) {
  with_cloud_status([](CloudStatus& s) {
    s.running = true;
    s.last_attempt = std::chrono::steady_clock::now();
  });
  log_info("[backup] enviando para {}", endpoint.url);
  const auto start = std::chrono::steady_clock::now();

  // This failure stands unless the snapshot opens and the measuring pass succeeds; only then is a
  // connection tried.
  BackupOutcome outcome = std::string(kMsgDbRead);
  // Read twice from one snapshot (the length and digest go in the head),
  // never whole in memory: local writes go on meanwhile.
  if (std::unique_ptr<DbSnapshot> db = begin_snapshot()) {
    BackupPieces doc(*db, uptime_ms() / 1000);
    if (const std::optional<BodyMeasure> measure = measure_body(doc)) {
      outcome = co_await send_backup(endpoint, doc, *measure);
    }
  }

  const auto* answer = std::get_if<BackupAnswer>(&outcome);
  const bool ok = answer != nullptr && answer->status >= 200 && answer->status <= 299;
  record_cloud_latency(CloudStep::Backup, start, ok);
  record_backup_result(outcome);
  if (answer == nullptr) {
    log_warn("[backup] falhou: {}", std::get<std::string>(outcome));
  } else if (ok) {
    log_info("[backup] concluído: {} bytes, HTTP {}", answer->bytes, answer->status);
  } else {
    log_warn("[backup] servidor respondeu HTTP {}", answer->status);
  }
}

}  // namespace local_server
