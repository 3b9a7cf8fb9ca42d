// Provisioning at start: a server without config `nuvem` takes its settings
// from the settings file or by pairing with the cloud. Every failure is
// logged and retried; it never gives up.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cloud/provision/settings.h"

namespace local_server {

// The retry period the log lines name.
inline constexpr int kRetrySeconds = 30;

// Every wait of provisioning, so tests can shorten them.
struct ProvisionTimings {
  std::chrono::milliseconds retry{30000};    // after any failure
  std::chrono::milliseconds waiting{15000};  // between presentations while the cloud waits
};

// One pause of provisioning on the awaiting task's executor.
asio::awaitable<void> provision_pause(std::chrono::milliseconds d);

// None when config `nuvem` exists (nothing read, nothing logged); otherwise
// the settings, from the settings file when it exists, else by pairing.
asio::awaitable<std::optional<ProvisioningSettings>> provision(ProvisionTimings timings = {});

// The settings-file way: attempts every `timings.retry` until the file and
// the environment give valid settings.
asio::awaitable<ProvisioningSettings> settings_from_file(std::string path, ProvisionTimings timings);

// Stores config `rede`; a failure is logged as WARN "[inicio] {}".
void write_network_settings(const ProvisioningSettings& settings);

}  // namespace local_server
