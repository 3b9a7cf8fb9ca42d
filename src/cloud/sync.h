// The sync rounds as the cloud loop sees them: the loop's memory between
// rounds (`SyncState`), one round on an open connection and session
// (`sync_round`), and the pending program version the rounds may announce.
//
// Until the sync itself lands, sync_stub.cpp stands behind this header: a
// round sends nothing and succeeds with `more` and `close` false, and no
// version is ever pending. The real sync replaces that file (and extends
// `SyncState`) without touching the loop.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "cloud/protocol.h"

namespace local_server {

// Made once when the cloud loop starts; kept in memory until the process ends.
struct SyncState {
  std::optional<std::uint32_t> changes_acked;  // acknowledged change number
  std::optional<std::int64_t> historico_ate;   // history number the cloud stored
  std::uint64_t calls_acked = 0;               // "n" of the last call taken over
};

struct SyncOutcome {
  bool more = false;   // the upload was cut at its size limit
  bool close = false;  // the reply's head closes the connection
};

// One round on the connection and session of the loop.
asio::awaitable<CloudResult<SyncOutcome>> sync_round(CloudConnection& conn, const CloudEndpoint& endpoint,
                                                     CloudSession& session, SyncState& state);

// Whether a reply announced a program version not yet tried.
bool desktop_pending(const SyncState& state);

// Takes the pending version out of the state and installs it (the process
// ends on success); a failure holds the version back for its retry delay.
asio::awaitable<void> install_pending_desktop(const CloudEndpoint& endpoint, SyncState& state);

}  // namespace local_server
