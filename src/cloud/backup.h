// The hourly backup: one JSON document with every record of every
// collection except this device's own config records, built under the
// database lock and uploaded with POST /api/esp/backup. The outcome goes to
// the cloud status; the upload never fails loudly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/client.h"

namespace local_server {

inline constexpr std::string_view kMsgDbRead = "erro ao ler o banco de dados";

// The config ids that belong to one server and are never taken into or out
// of a backup: tls, rede, nuvem, setup, estacao, impressora, identidade.
bool is_device_local_config(std::string_view id);

// {"dispositivo":"tulko","firmware":"0.2.151","uptime":N,"colecoes":{…}}
// from one consistent picture of the store (the database lock is held
// throughout; call without it). A user's plain "pin" never leaves: it is
// dropped and, when the record has no string "pinHash", replaced by the
// legacy hash of that PIN. Nothing when a listing fails.
std::optional<std::string> build_backup_document(std::uint64_t uptime_seconds);

// The whole step for one endpoint: build, send, read the answer's head,
// record the latency, the result and the log lines.
asio::awaitable<void> upload_backup(const CloudEndpoint& endpoint);

}  // namespace local_server
