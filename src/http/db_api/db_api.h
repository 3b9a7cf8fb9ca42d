// The record API and the routes beside it: snapshot, listings, single
// records, history, audit, events, clean-up and sequences. Every write passes
// the record validation and the write rules under the database lock; every
// record sent passes the client view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "db/collection.h"
#include "db/db.h"
#include "http/https.h"
#include "http/request.h"
#include "validate/rules.h"

namespace local_server {

using MaybeIdentity = std::optional<SessionIdentity>;

// /api/db, /api/db/..., /api/historico, /api/auditoria, /api/eventos,
// /api/limpeza and /api/seq/...; the router has read the body and resolved
// the session (none only for the public user listing).
asio::awaitable<std::error_code> route_db_api(HttpsConnection& conn, RequestHead& head,
                                              const MaybeIdentity& session, std::string_view body);

// Wires `route_db_api` into the router; at start, before the listener starts.
void install_record_routes();

// ---- writes ----

struct WriteOutcome {
  enum class Kind { Ok, Denied, Invalid, Conflict, Store };
  Kind kind = Kind::Ok;
  std::string text;              // Denied, Invalid, Conflict
  DbError error = DbError::Storage;  // Store

  static WriteOutcome ok() { return {}; }
  static WriteOutcome denied(std::string t) { return {Kind::Denied, std::move(t), DbError::Storage}; }
  static WriteOutcome invalid(std::string t) { return {Kind::Invalid, std::move(t), DbError::Storage}; }
  static WriteOutcome conflict(std::string t) { return {Kind::Conflict, std::move(t), DbError::Storage}; }
  static WriteOutcome store(DbError e) { return {Kind::Store, {}, e}; }
};

// The locked part of a PUT: old record, tab of an order, write rules, the
// conflicts with what other devices wrote, the text to store (users keep only a hash; products may be stock-only), put.
// Runs as one write of a group commit (write_grouped): call without the lock.
WriteOutcome api_put_record(Collection col, std::string_view id, std::string_view body,
                            const SessionIdentity& identity, std::optional<std::string_view> pin_hash);
// The locked part of a DELETE.
WriteOutcome api_delete_record(Collection col, std::string_view id, const SessionIdentity& identity);

asio::awaitable<std::error_code> send_write_outcome(HttpsConnection& conn, const WriteOutcome& outcome);
asio::awaitable<std::error_code> send_db_error(HttpsConnection& conn, DbError error);

// The installation session, a manager, or the permission "clients".
bool may_read_clientes(const MaybeIdentity& session);

// ---- streamed listings ----

inline constexpr std::size_t kListingCapacity = 19456;
inline constexpr std::size_t kListingChunk = 16384;

// A chunked JSON reply is built in one buffer reused for the whole reply and
// sent a chunk (16 KiB or more) at a time.
struct ListingBuffer {
  std::string bytes;
};

// The chunked head; makes the buffer.
asio::awaitable<std::error_code> begin_listing(HttpsConnection& conn, ListingBuffer& listing);
// Appends; sends the buffer as one chunk once it holds 16 KiB or more.
asio::awaitable<std::error_code> listing_append(HttpsConnection& conn, ListingBuffer& listing,
                                                std::string_view bytes);
// One collection's records as a JSON object, through the client view.
asio::awaitable<std::error_code> write_listing_record(HttpsConnection& conn, ListingBuffer& listing,
                                                      Collection col, const RecordList& records,
                                                      bool full_users);
// What the buffer holds and the final chunk.
asio::awaitable<std::error_code> end_listing(HttpsConnection& conn, ListingBuffer& listing);

// ---- record routes ----

asio::awaitable<std::error_code> handle_db_colecoes(HttpsConnection& conn, RequestHead& head,
                                                    const MaybeIdentity& session);
asio::awaitable<std::error_code> handle_db_list(HttpsConnection& conn, Collection col, const MaybeIdentity& session);
asio::awaitable<std::error_code> handle_db_get(HttpsConnection& conn, Collection col, std::string_view id,
                                               const MaybeIdentity& session);
asio::awaitable<std::error_code> handle_db_put(HttpsConnection& conn, Collection col, std::string_view id,
                                               std::string_view body, const SessionIdentity& session);
asio::awaitable<std::error_code> handle_db_delete(HttpsConnection& conn, Collection col, std::string_view id,
                                                  const SessionIdentity& session);

// ---- the routes of history, audit, events, clean-up and sequences ----

asio::awaitable<std::error_code> handle_historico(HttpsConnection& conn, RequestHead& head, bool admin);
asio::awaitable<std::error_code> handle_auditoria(HttpsConnection& conn, RequestHead& head,
                                                  const SessionIdentity& session, bool admin,
                                                  std::string_view body);
asio::awaitable<std::error_code> handle_eventos(HttpsConnection& conn, RequestHead& head);
asio::awaitable<std::error_code> handle_limpeza(HttpsConnection& conn, RequestHead& head, bool admin);
asio::awaitable<std::error_code> handle_seq(HttpsConnection& conn, RequestHead& head);

// Walks an audit batch (a JSON array), sets "by" on every object element and
// appends those with a numeric "t" (at most 3072 bytes once stamped) to the
// history. The number stored. Needs the database lock.
std::uint32_t stamp_entries(DbGuard& db, std::string_view array, std::string_view by);

// The next range of a sequence: the first number handed out and the last one
// reserved, from the stored text (none when absent).
struct SeqRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};
SeqRange next_seq_range(std::optional<std::string_view> stored, std::uint32_t inicio, std::uint32_t qtd);

}  // namespace local_server
