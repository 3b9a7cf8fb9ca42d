// The history: what leaves the live records (archived records, audit
// entries), kept within a byte budget and numbered from config `historico`.
// The operations are DbGuard members (db/db.h); this header adds the pieces
// the rest of the program builds items with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/collection.h"
#include "db/db.h"

namespace local_server {

// {"col":"<name>","id":"<id>","arquivado":<at>,"rec":<record or null>};
// `rec` is none for bytes that are not UTF-8.
std::string archive_item(Collection col, std::string_view id, std::int64_t at,
                         std::optional<std::string_view> rec);

// The text of config `historico`: {"primeiro":N}.
std::string primeiro_record(std::int64_t primeiro);

}  // namespace local_server
