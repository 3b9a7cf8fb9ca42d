// Table links: each table's code under the organization's table-links key,
// which the cloud sends in its sync replies, behind the cloud address the app
// puts in front of it (POST /api/mesas/links, an administrator route). The
// codes are derived with two labels the cloud shares; they are handed in with
// the route at start.
#pragma once

#include <string>
#include <string_view>
#include <variant>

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

// The labels a table's tag and the key stream that seals its id are derived
// with: the cloud reads the codes with the same.
struct TableCodeLabels {
  std::string_view tag;
  std::string_view stream;
};

// The code of one table id under `key`: base64url without padding of the
// 8-byte tag followed by the sealed id.
std::string table_code(std::string_view key, std::string_view id, const TableCodeLabels& labels);

// {"base":...,"chaves":[...]} for a body that lists table ids, or the error.
std::variant<std::string, TableLinksError> table_links(std::string_view body, const TableCodeLabels& labels);

// POST /api/mesas/links, added to the administrator routes with the labels
// its codes are made with. Once, before the listener starts.
void install_table_links_route(const TableCodeLabels& labels);

}  // namespace local_server
