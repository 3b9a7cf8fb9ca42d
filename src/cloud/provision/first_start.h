// The first start of a newly provisioned server: peripherals token digest,
// published-version check, restore of the organization's backup, first HTTPS
// certificate and config `nuvem`, in attempts that never give up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "cloud/provision/provision.h"

namespace local_server {

// Peripherals token digest, published-version check, restore of the
// organization's backup, first HTTPS certificate and config `nuvem`, retried
// every `timings.retry` (a finished restore is not repeated). Returns at once,
// storing nothing, when the cloud URL does not parse.
asio::awaitable<void> first_start_steps(const ProvisioningSettings& settings, ProvisionTimings timings = {});

// GET /api/esp/restauracao streamed into the store on a connection of its
// own: the restored count, or the failure's message. Holds one line and one
// 16384-byte buffer whatever the backup's size.
asio::awaitable<CloudResult<std::uint64_t>> restore_organization_backup(const CloudEndpoint& endpoint);


}  // namespace local_server
