// The cloud's side of the self-update: the image's download over a cloud
// connection, the installation's status in the cloud status and the pending
// version that the sync rounds announce, installed between two sessions.
#pragma once

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "cloud/sync.h"
#include "update/desktop.h"

namespace local_server {

// What an installation needs of the cloud: the image from `endpoint`, the
// status texts and latency in the cloud status, the built-in image key.
DesktopLink cloud_desktop_link(const CloudEndpoint& endpoint);

// Whether a reply announced a program version not yet tried.
bool desktop_pending(const SyncState& state);

// Takes the pending version out of the state and installs it (the process
// ends on success); a failure holds the version back for its retry delay.
asio::awaitable<void> install_pending_desktop(const CloudEndpoint& endpoint, SyncState& state);

}  // namespace local_server
