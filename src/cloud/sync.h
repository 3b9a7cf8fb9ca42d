// The sync rounds as the cloud loop sees them: the loop's memory between
// rounds (`SyncState`, with the program version the rounds may announce,
// installed through cloud/desktop.h) and the shape of one round on an open
// connection and session (`SyncRound`). The rounds themselves are above the
// loop, in cloud/sync: the loop's starter hands `sync_round` in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "cloud/protocol.h"
#include "update/update.h"

namespace local_server {

// Made once when the cloud loop starts; kept in memory until the process ends.
struct SyncState {
  std::optional<std::uint32_t> changes_acked;  // acknowledged change number
  std::optional<std::int64_t> historico_ate;   // history number the cloud stored
  std::uint64_t calls_acked = 0;               // "n" of the last call taken over
  std::optional<DesktopAnnouncement> pending_desktop;  // newer version the last reply offered
  std::optional<FailedDesktop> failed_desktop;         // last version whose installation failed
};

struct SyncOutcome {
  bool more = false;   // the upload was cut at its size limit
  bool close = false;  // the reply's head closes the connection
};

// One round on the connection and session of the loop.
using SyncRound = std::function<asio::awaitable<CloudResult<SyncOutcome>>(
    CloudConnection& conn, const CloudEndpoint& endpoint, CloudSession& session, SyncState& state)>;

}  // namespace local_server
