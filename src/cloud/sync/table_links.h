// Table links: each table's code under the organization's table-links key,
// which the cloud sends in its sync replies, behind the cloud address the app
// puts in front of it (POST /api/mesas/links, an administrator route).
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"
#include "http/response.h"

namespace local_server {

// The table-links key (1 to 128 bytes once the cloud has sent one; empty
// until then), process-wide behind its own lock.
std::string mesas_key();
// Replaces the key when `key` differs; true when it changed.
bool set_mesas_key(std::string_view key);

struct TableLinksError {
  HttpStatus status;
  std::string_view text;
};

// The code of one table id under `key`: base64url without padding of the
// 8-byte tag followed by the sealed id.
std::string table_code(std::string_view key, std::string_view id);

// {"base":...,"chaves":[...]} for a body that lists table ids, or the error.
std::variant<std::string, TableLinksError> table_links(std::string_view body);

// POST /api/mesas/links; added to the administrator routes at start.
asio::awaitable<std::error_code> handle_mesas_links(HttpsConnection& conn, RequestHead& head, std::string_view body);

}  // namespace local_server
