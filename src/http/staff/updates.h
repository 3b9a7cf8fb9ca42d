// GET /api/atualizacoes: the updates feed every app polls. It carries the
// changes feed ("eventos") and, once per changed record, the record as this
// reader may see it ("registros"); administrators may ask for the status
// documents and a log excerpt in the same reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "db/changes.h"
#include "db/db.h"
#include "http/https.h"
#include "http/request.h"
#include "validate/rules.h"

namespace local_server {

asio::awaitable<std::error_code> handle_atualizacoes(HttpsConnection& conn, RequestHead& head,
                                                     const SessionIdentity& identity);

// The "registros" entries for the changes of a feed: each record once, at
// the place of its last change, in the client view; `clientes` only for
// readers who may see clients. `read` gives a record's stored bytes (none
// when absent) or the store's error. The entries joined by commas, or the
// store error that stopped them.
using RecordReader = DbResult<std::optional<std::string>> (*)(Collection col, std::string_view id);
DbResult<std::string> feed_entries(const std::vector<Change>& changes, bool may_read_clientes, RecordReader read);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD (each
// maximal invalid part once).
std::string utf8_lossy(std::string_view text);

}  // namespace local_server
