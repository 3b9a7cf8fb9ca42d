/*
 * Chooses where a new server's settings come from and waits until they are valid. provision()
 * returns nothing when config `nuvem` exists; otherwise it enters the file loop or hands over to
 * pairing. The file loop builds a map from file and environment, has it checked, and either
 * returns the settings or logs the message, pauses and tries again.
 */
#include "cloud/provision/provision.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cloud/provision/pairing.h"
#include "db/db.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "text/text.h"

namespace local_server {

namespace {

constexpr std::size_t kSettingsFileLimit = 1 << 20;

// Anything that cannot be read as text (a folder, no permission, not UTF-8)
// gives no entries.
std::string read_text_file(const std::string& path) {
  std::optional<std::string> text = platform::read_file(path, kSettingsFileLimit);
  return text && utf8_valid(*text) ? std::move(*text) : std::string();
}

}  // namespace

asio::awaitable<void> provision_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<ProvisioningSettings> settings_from_file(std::string path, ProvisionTimings timings) {
  log_info("[inicio] servidor sem configuração: lendo {}", path);
  for (;;) {
    // Read anew on each pass, so correcting the file is enough for the next attempt; an unreadable
    // file leaves the environment to supply everything.
    SettingsMap map = build_settings_map(read_text_file(path), platform::environment());
    SettingsOrMessage r = settings_from_map(map, path);
    if (r.settings) co_return std::move(*r.settings);
    log_error("[inicio] {}; nova tentativa em {} s", r.message, kRetrySeconds);
    co_await provision_pause(timings.retry);
  }
}


asio::awaitable<std::optional<ProvisioningSettings>> provision(ProvisionTimings timings) {
  if (config_get("nuvem")) co_return std::nullopt;
  const std::string path = settings_file_path();
  // Decided once: a file removed later keeps this loop retrying and does not lead to pairing.
  if (platform::path_exists(path)) co_return co_await settings_from_file(path, timings);
  co_return co_await pair_with_cloud(timings);
}

void write_network_settings(const ProvisioningSettings& settings) {
  if (auto err = config_put("rede", network_settings_json(settings))) log_warn("[inicio] {}", *err);
}

}  // namespace local_server
