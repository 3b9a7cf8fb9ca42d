// Write rules: who may create, change or delete which record through the
// record API, and which field changes need a manager or a permission. Writes
// the server makes itself do not pass through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/collection.h"
#include "db/db.h"

namespace local_server {

// The acting user of a request, filled by the log-in.
struct SessionIdentity {
  std::optional<std::string> user_id;  // absent for the installation session
  std::vector<std::string> perms;      // string elements of the user's "perms"
  bool gerente = false;                // one of the user's roles is "Gerente"

  bool is_installation() const { return !user_id.has_value(); }
  // The installation session or a manager.
  bool privileged() const { return is_installation() || gerente; }
};

// True when privileged or the permission list holds `word` exactly.
bool has_perm(const SessionIdentity& identity, std::string_view word);

// Judges one write (`new_record` present) or delete (`new_record` none).
// `old` is the stored record (none when absent or not UTF-8); `comanda` is,
// for orders, the stored tab the order names. None means allowed; otherwise
// the refusal text.
std::optional<std::string> check_write(const SessionIdentity& identity, Collection col,
                                       std::string_view id, std::optional<std::string_view> old,
                                       std::optional<std::string_view> new_record,
                                       std::optional<std::string_view> comanda);

// A write that would reopen a tab closed since the writer read it: one by a
// user who may not reopen tabs (no `pay`), or one that changes the tab's
// discount (a reopening leaves it as it was). It can only come from a read
// made before the close, so it is told the tab was closed, as a device
// racing the close is, rather than refused a right it never meant to use.
// Judged before check_write. None when the write is not of that kind; else
// the conflict text.
std::optional<std::string> check_closed_since_read(const SessionIdentity& identity, Collection col,
                                                   std::string_view id, std::optional<std::string_view> old,
                                                   std::optional<std::string_view> new_record);

// Whether this write needs `comanda`: a new order or one moved to another
// tab (check_conflict), and a non-manager's cancel of an order or its
// undoing (check_write). Without it the tab is not read at all.
bool write_needs_comanda(const SessionIdentity& identity, Collection col, std::optional<std::string_view> old,
                         std::optional<std::string_view> new_record);

// The stored tab that an order's numeric "cmd" names (none for other
// collections, without a record, without a numeric "cmd", when the tab is
// absent or not UTF-8). Must be called with the database lock held.
DbResult<std::optional<std::string>> comanda_of_pedido(DbGuard& db, Collection col,
                                                       std::optional<std::string_view> record);

// What two devices racing would get wrong, judged on the store as this
// write's transaction sees it, once check_write allowed the write: an order
// (new or moved) for a closed tab; a close whose named orders ("paid"
// "pedidos") are not the tab's live ones; a second open tab of one name
// (case and surrounding blanks aside); a discount approval that names
// ("disc" "pedido", else "v") another amount than the request stored now,
// or a request that has gone. None when allowed, else the refusal text.
// `comanda` as for check_write. Needs the database lock.
DbResult<std::optional<std::string>> check_conflict(DbGuard& db, Collection col, std::string_view id,
                                                    std::optional<std::string_view> old,
                                                    std::string_view new_record,
                                                    std::optional<std::string_view> comanda);

// The text to store for a product write by a non-administrator: the stored
// record with only "stock" taken from the new one. None when the new record
// is to be stored as it is.
std::optional<std::string> stock_only_write(const SessionIdentity& identity,
                                            std::string_view new_record,
                                            std::optional<std::string_view> old);

}  // namespace local_server
