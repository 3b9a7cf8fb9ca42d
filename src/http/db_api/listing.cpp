// Reads: the snapshot of several collections with the changes feed, one
// collection, one record. Records are read on the thread's read connection,
// outside the lock, and sent once the reader is done.
#include "db/changes.h"
#include "http/db_api/db_api.h"
#include "http/response.h"
#include "json/json.h"
#include "validate/view.h"

namespace local_server {

asio::awaitable<std::error_code> begin_listing(HttpsConnection& conn, ListingBuffer& listing) {
  listing.bytes.clear();
  // The capacity is the chunk threshold plus 3072 bytes. Less than 16384 bytes are waiting before
  // an append, so a piece of up to 3072 bytes fits without the buffer growing.
  listing.bytes.reserve(kListingCapacity);
  co_return co_await send_chunked_head(conn, kJsonType);
}

asio::awaitable<std::error_code> listing_append(HttpsConnection& conn, ListingBuffer& listing,
                                                std::string_view bytes) {
  listing.bytes.append(bytes);
  // The size is tested after appending, so a piece is never split and a chunk can exceed the
  // threshold: 16000 bytes waiting plus 1000 go out as one chunk of 17000.
  if (listing.bytes.size() < kListingChunk) co_return std::error_code{};
  auto ec = co_await send_chunk(conn, listing.bytes);
  listing.bytes.clear();
  co_return ec;
}

asio::awaitable<std::error_code> write_listing_record(HttpsConnection& conn, ListingBuffer& listing,
                                                      Collection col, const RecordList& records,
                                                      bool full_users) {
  if (auto ec = co_await listing_append(conn, listing, "{")) co_return ec;
  bool first = true;
  std::string entry;
  for (const auto& [id, json] : records) {
    const Sanitized view = sanitize_record(col, id, json, full_users);
    // Skipped before the comma and `first` are touched, so a hidden record leaves no stray comma,
    // even when it is the first one.
    if (view.is_hidden()) continue;
    entry.clear();
    if (!first) entry += ',';
    first = false;
    entry += json_quote(id);
    entry += ':';
    entry += view.view(json);
    if (auto ec = co_await listing_append(conn, listing, entry)) co_return ec;
  }
  co_return co_await listing_append(conn, listing, "}");
}

// listing_append can leave up to 16383 bytes unsent, so a short listing goes out entirely here.
// Callers that stop on an error never get this far, and the body then stays without its final
// chunk.
asio::awaitable<std::error_code> end_listing(HttpsConnection& conn, ListingBuffer& listing) {
  if (auto ec = co_await send_chunk(conn, listing.bytes)) co_return ec;
  listing.bytes.clear();
  co_return co_await send_last_chunk(conn);
}

namespace {

DbResult<RecordList> read_collection(Collection col) { return read_db().list_records(col); }

}  // namespace

asio::awaitable<std::error_code> handle_db_list(HttpsConnection& conn, Collection col, const MaybeIdentity& session) {
  auto records = read_collection(col);
  // Checked before begin_listing: once the chunked head is out, the status can no longer report a
  // database error.
  if (!records) co_return co_await send_db_error(conn, records.error());
  ListingBuffer listing;
  if (auto ec = co_await begin_listing(conn, listing)) co_return ec;
  // Without a session full_users is false, which is how the public user listing gets its reduced
  // view.
  if (auto ec = co_await write_listing_record(conn, listing, col, *records, session.has_value())) co_return ec;
  co_return co_await end_listing(conn, listing);
}

asio::awaitable<std::error_code> handle_db_get(HttpsConnection& conn, Collection col, std::string_view id,
                                               const MaybeIdentity& session) {
  auto record = read_db().get_record(col, id);
  if (!record) co_return co_await send_db_error(conn, record.error());
  // Two layers: the outer result says whether the read worked, the inner optional whether the
  // record exists.
  if (!*record) co_return co_await send_text(conn, HttpStatus::NotFound, "");
  const std::string& stored = **record;
  const Sanitized view = sanitize_record(col, id, stored, session.has_value());
  // Answered exactly like an absent record, so the reply does not reveal that a hidden one exists.
  if (view.is_hidden()) co_return co_await send_text(conn, HttpStatus::NotFound, "");
  co_return co_await send_json(conn, view.view(stored));
}

asio::awaitable<std::error_code> handle_db_colecoes(HttpsConnection& conn, RequestHead& head,
                                                    const MaybeIdentity& session) {
  std::vector<Collection> wanted;
  if (auto list = head.query_value("colecoes")) {
    std::string_view rest = *list;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      // Empty pieces are skipped, so "a,,b," asks for a and b. An unknown name refuses the whole
      // request, which is still possible because nothing has been sent yet. Without the parameter
      // the snapshot holds the feed and an empty "colecoes".
      if (!piece.empty()) {
        const auto col = collection_from_name(piece);
        if (!col) co_return co_await send_text(conn, HttpStatus::NotFound, "colecao desconhecida");
        wanted.push_back(*col);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  // Built before any collection is read. A write landing in between may be in the records but not
  // yet in the feed; in the other order the feed could cover a change that the records lack.
  const std::string feed = changes_feed_document(head.request_target());
  ListingBuffer listing;
  if (auto ec = co_await begin_listing(conn, listing)) co_return ec;
  std::string opening = "{\"eventos\":";
  opening += feed;
  opening += ",\"colecoes\":{";
  if (auto ec = co_await listing_append(conn, listing, opening)) co_return ec;
  const bool readable_clientes = may_read_clientes(session);
  bool first = true;
  for (Collection col : wanted) {
    std::string key = first ? "" : ",";
    first = false;
    key += json_quote(collection_name(col));
    key += ':';
    if (auto ec = co_await listing_append(conn, listing, key)) co_return ec;
    // The collection is sent empty instead of refused with 403 as in route_db_api, so the rest of
    // the snapshot still arrives.
    if (col == Collection::Clientes && !readable_clientes) {
      if (auto ec = co_await listing_append(conn, listing, "{}")) co_return ec;
      continue;
    }
    // Collections are read one at a time, each just before it is sent, so only one is held in
    // memory. They may therefore reflect slightly different moments.
    auto records = read_collection(col);
    if (!records) {
      // The 200 head is out: the only honest end is an incomplete body.
      conn.keep_alive = false;
      co_return co_await tls_flush(conn);
    }
    if (auto ec = co_await write_listing_record(conn, listing, col, *records, session.has_value())) co_return ec;
  }
  if (auto ec = co_await listing_append(conn, listing, "}}")) co_return ec;
  co_return co_await end_listing(conn, listing);
}

}  // namespace local_server
