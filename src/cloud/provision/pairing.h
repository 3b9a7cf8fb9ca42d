// Pairing by code: a server without a settings file presents its device key
// at the built-in cloud address until an administrator activates its code,
// and takes its organization's settings from the cloud's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "cloud/provision/identity.h"
#include "cloud/provision/provision.h"

namespace local_server {

// The presentation: {"chave","momento","assinatura","placa","versao","ip"}
// signed over the presentation label, the chave text, a line feed and the
// momento digits. Empty when the secret cannot sign (kInvalidDeviceKey).
std::optional<std::string> pairing_request(const DeviceIdentity& id, std::uint64_t momento, std::string_view ip);

// What the cloud's answer says.
struct PairingWaiting {};
using PairingOutcome = std::variant<PairingWaiting, ProvisioningSettings, std::string>;
PairingOutcome judge_pairing_reply(std::string_view body, std::string_view cloud_url);

// The pairing way of `provision`: never gives up.
asio::awaitable<ProvisioningSettings> pair_with_cloud(ProvisionTimings timings);

}  // namespace local_server
