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

// The self-update's reading and installing of a published version, set at
// start by the module that owns them. Unset, no announcement is ever read,
// which counts as nothing published.
struct PublishedVersionHooks {
  struct Announcement {
    std::string versao;
    std::uint64_t tamanho = 0;
  };
  // An announcement body read; none when it is not one.
  std::optional<Announcement> (*read)(std::string_view body) = nullptr;
  // Whether `versao` is higher than the program's own (false when either is
  // unreadable).
  bool (*is_newer)(std::string_view versao) = nullptr;
  // Installs the announced version (the process then ends); returns only
  // with the failure's message.
  asio::awaitable<std::string> (*install)(std::string body) = nullptr;
};
PublishedVersionHooks& published_version_hooks();

}  // namespace local_server
