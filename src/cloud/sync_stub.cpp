// Stands in for the sync until it lands: see sync.h.
#include "cloud/sync.h"

namespace local_server {

asio::awaitable<CloudResult<SyncOutcome>> sync_round(CloudConnection&, const CloudEndpoint&, CloudSession&,
                                                     SyncState&) {
  co_return SyncOutcome{};
}

bool desktop_pending(const SyncState&) { return false; }

asio::awaitable<void> install_pending_desktop(const CloudEndpoint&, SyncState&) { co_return; }

}  // namespace local_server
