// One sync round on an open cloud connection and session.
#pragma once

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "cloud/protocol.h"
#include "cloud/sync/sync.h"

namespace local_server {

// Builds and sends the request, reads the reply and applies it. Only a
// complete success moves `changes_acked`; after a failure the connection
// must not carry another round.
asio::awaitable<CloudResult<SyncOutcome>> sync_round(CloudConnection& conn, const CloudEndpoint& endpoint,
                                                     CloudSession& session, SyncState& state);

}  // namespace local_server
