// Sync rounds: the server uploads a full snapshot of its synced records or
// the records its unacknowledged changes touched, with a window of history
// items and the last call it took over; the cloud's reply sets the clock, the
// pause between rounds, the history numbering and the table-links key, and
// hands over calls, the reservation list and the published program version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "cloud/protocol.h"
#include "cloud/sync.h"

namespace local_server {

// One round on the connection and session of the cloud loop (a `SyncRound`).
asio::awaitable<CloudResult<SyncOutcome>> sync_round(CloudConnection& conn, const CloudEndpoint& endpoint,
                                                     CloudSession& session, SyncState& state);

inline constexpr std::size_t kSyncChangeCut = 8191;
inline constexpr std::size_t kSyncHistoryBase = 8192;
inline constexpr std::size_t kSyncHistoryFloor = 2048;

// Appends {"firmware":..,"placa":..,"ip":..,"completo":..,"ack":..,"registros":[
void sync_request_head(std::string& out, const SyncState& state, bool completo, const std::optional<std::string>& ip);
// Appends ["col","id",json-or-null], after a ',' unless the buffer ends in '['.
void sync_record_entry(std::string& out, std::string_view collection, std::string_view id,
                       std::optional<std::string_view> json);

// One built request: the body, the change number the round covers, and
// whether changes or history items were left for the next round.
struct SyncRequest {
  std::string body;
  // A full snapshot to be sent as it is read: the body is these pieces
  // (measured once already) and `body` stays empty.
  std::unique_ptr<BodyPieces> pieces;
  BodyMeasure measure;
  std::uint32_t covers = 0;
  bool more = false;
  bool completo = false;
};

// Builds the body under the database lock (taken and released here); a
// full snapshot is read from a snapshot begun under it, outside it: whole
// into `body`, or with `streamed` left to be read again as it is sent.
// Fails with the message of a store read that failed.
std::optional<std::string> build_sync_request(const SyncState& state, const std::optional<std::string>& ip,
                                              SyncRequest& out, bool streamed = false);

// The IPv4 address of the default route's interface, none without one.
std::optional<std::string> sync_ip();

// Applies the reply's keys in their order; a store failure stops it with its
// message (the steps before it stay applied). `now_ms` is the monotonic time
// the failed-version delay is measured on.
std::optional<std::string> apply_sync_reply(std::string_view reply, SyncState& state, std::uint64_t now_ms);

}  // namespace local_server
