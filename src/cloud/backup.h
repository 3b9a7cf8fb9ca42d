// The hourly backup: one JSON document with every record of every
// collection except this device's own config records, read from one store
// snapshot and uploaded with POST /api/esp/backup as it is read. The outcome
// goes to the cloud status; the upload never fails loudly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "cloud/protocol.h"

namespace local_server {

// {"dispositivo":"tulko","firmware":"0.2.151","uptime":N,"colecoes":{…}}
// from one snapshot of the store, read without the database lock (call
// without it). A user's plain "pin" never leaves: it is dropped and, when
// the record has no string "pinHash", replaced by the legacy hash of that
// PIN. Nothing when a listing fails. Whole in memory: the upload sends the
// same bytes in pieces instead.
std::optional<std::string> build_backup_document(std::uint64_t uptime_seconds);

// The whole step for one endpoint: read the document once for its length
// and digest, send it while reading it again from the same snapshot, read
// the answer's head, record the latency, the result and the log lines.
asio::awaitable<void> upload_backup(const CloudEndpoint& endpoint);

}  // namespace local_server
