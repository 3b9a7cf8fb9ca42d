#include "cloud/backup.h"

#include <array>

#include "cloud/protocol.h"
#include "cloud/status.h"
#include "db/db.h"
#include "http/auth/pin.h"
#include "json/json.h"
#include "logger/logger.h"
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
  if (auto pin = json_get_string(record, "pin"); pin && !json_get_string(record, "pinHash")) {
    safe = json_set(safe, "pinHash", json_quote(legacy_pin_hash(id, *pin)));
  }
  out.append(safe);
}

}  // namespace

std::optional<std::string> build_backup_document(std::uint64_t uptime_seconds) {
  std::string doc;
  // One snapshot, read outside the lock: local writes go on meanwhile.
  DbReader db = read_db();
  if (!db.begin_snapshot()) return std::nullopt;
  // Sized once, so the document is written in place and never moved while
  // it grows.
  if (auto totals = db.record_totals()) doc.reserve(totals->bytes + totals->rows * 8 + 1024);
  doc += fmt::format(R"({{"dispositivo":"{}","firmware":"{}","uptime":{},"colecoes":{{)", kProductWord, kVersion,
                     uptime_seconds);
  for (int i = 0; i < kCollectionCount; ++i) {
    const auto col = static_cast<Collection>(i);
    if (i > 0) doc += ',';
    doc += '"';
    doc += collection_name(col);
    doc += "\":{";
    bool first = true;
    const DbStatus listed = db.for_each_record(col, [&](std::string_view id, std::string_view json) {
      if (col == Collection::Config && is_device_local_config(id)) return;
      if (!first) doc += ',';
      first = false;
      doc += '"';
      doc += id;
      doc += "\":";
      if (col == Collection::Usuarios) {
        append_user(doc, id, json);
      } else {
        doc += json;
      }
    });
    if (!listed) return std::nullopt;
    doc += '}';
  }
  doc += "}}";
  return doc;
}

namespace {

asio::awaitable<BackupOutcome> send_backup(const CloudEndpoint& endpoint, const std::string& doc) {
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return conn.error();
  auto session = co_await open_cloud_session(*conn, endpoint);
  if (!session) {
    co_await cloud_close(std::move(*conn));
    co_return session.error();
  }
  if (auto err = co_await write_cloud_request(*conn, "POST", endpoint, "/api/esp/backup", doc, &*session, false)) {
    co_await cloud_close(std::move(*conn));
    co_return *err;
  }
  log_info("[backup] {} bytes enviados, aguardando resposta", doc.size());
  auto head = co_await read_cloud_head(*conn);
  co_await cloud_close(std::move(*conn));
  if (!head) co_return head.error();
  co_return BackupAnswer{head->status, doc.size()};
}

}  // namespace

asio::awaitable<void> upload_backup(const CloudEndpoint& endpoint) {
  with_cloud_status([](CloudStatus& s) {
    s.running = true;
    s.last_attempt = std::chrono::steady_clock::now();
  });
  log_info("[backup] enviando para {}", endpoint.url);
  const auto start = std::chrono::steady_clock::now();

  BackupOutcome outcome = std::string(kMsgDbRead);
  if (auto doc = build_backup_document(uptime_ms() / 1000)) {
    outcome = co_await send_backup(endpoint, *doc);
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
