// Provisioning settings: what a new server needs to join its organization,
// read from the settings file (tulko.env) and the TULKO_ variables, or
// received from the cloud when the device is paired by code. Also the two
// config records made from them, `nuvem` and `rede`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_server {

struct ProvisioningSettings {
  std::string cloud_url;
  std::string organization_id;
  std::string organization_token;
  std::string wifi_ssid;
  std::string wifi_password;
  std::string ap_ssid = "Tulko";
  std::string ap_password;
  std::optional<std::string> printer_token;
};

// TULKO_ENV unchanged when set; else $ProgramData/Tulko/tulko.env (the
// platform's default when ProgramData is unset). TULKO_DATA does not move it.
std::string settings_file_path();

// KEY=VALUE lines with "#" comments, an optional "export " prefix and one pair
// of matching quotes around the value; entries in file order.
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

// Later insertions replace earlier ones under the same key (case-sensitive).
class SettingsMap {
 public:
  void put(std::string key, std::string value);
  const std::string* find(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The value when present and not empty, else "defina {key} em {path}".
struct SettingOrMessage {
  std::optional<std::string> value;
  std::string message;
};
SettingOrMessage require_setting(const SettingsMap& map, std::string_view key, std::string_view path);

// The file's entries, then every TULKO_ variable of `environment`.
SettingsMap build_settings_map(std::string_view file_text,
                               const std::vector<std::pair<std::string, std::string>>& environment);

// The settings looked up in the map (stopping at the first missing one) and
// validated; the settings or the message of the first failure.
struct SettingsOrMessage {
  std::optional<ProvisioningSettings> settings;
  std::string message;
};
SettingsOrMessage settings_from_map(const SettingsMap& map, std::string_view path);

// None when every rule holds, else the message of the first broken rule.
std::optional<std::string> validate_settings(const ProvisioningSettings& s);

// Config `nuvem`: {"url":"…","org":"…","token":"…"} (values validated, so
// written without escaping).
std::string cloud_settings_json(std::string_view url, std::string_view org, std::string_view token);
// Config `rede`: {"ssid":…,"senha":…,"apSsid":…,"apSenha":…}, values quoted.
std::string network_settings_json(const ProvisioningSettings& s);

}  // namespace local_server
