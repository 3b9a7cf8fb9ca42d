/*
 * Builds a server's settings from text and environment, checks them, and writes the config
 * records. The file is parsed into key and value pairs, the map lays environment values over them,
 * and settings_from_map looks up the keys, then passes the result to validate_settings. Failures
 * travel back as a message next to an empty optional. Validation must come before
 * cloud_settings_json, which inserts its values unescaped.
 */
#include "cloud/provision/settings.h"

#include <fmt/format.h>

#include <filesystem>

#include "cloud/client.h"
#include "json/json.h"
#include "platform/platform.h"
#include "text/text.h"

namespace local_server {

std::string settings_file_path() {
  if (auto v = platform::env("TULKO_ENV")) return *v;
  std::string base = platform::env("ProgramData").value_or(platform::default_program_data());
  return platform::path_utf8(platform::fs_path(base) / "Tulko" / "tulko.env");
}

std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed ends at the text's size; start then becomes size + 1 and
    // ends the loop. For "A=1" that is end 3, start 4.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_unicode(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.size() > 6 && line.starts_with("export ")) line.remove_prefix(7);
    // The first '=' divides, so K=a=b gives key K and value a=b.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_unicode(line.substr(0, eq));
    std::string_view value = trim_unicode(line.substr(eq + 1));
    // Blanks are trimmed before unquoting, so those inside the quotes survive. The size test keeps
    // a lone quotation mark from counting as both ends, which would make size - 2 wrap around.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '\'' || value.front() == '"')) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

void SettingsMap::put(std::string key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into entries_: a later put may replace the text or move the storage, so copy
// the value before changing the map.
const std::string* SettingsMap::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

SettingOrMessage require_setting(const SettingsMap& map, std::string_view key, std::string_view path) {
  const std::string* v = map.find(key);
  // An empty value counts as missing, so KEY= in the file gives the same message as no line at
  // all.
  if (v != nullptr && !v->empty()) return {*v, {}};
  return {std::nullopt, fmt::format("defina {} em {}", key, path)};
}

SettingsMap build_settings_map(std::string_view file_text,
                               const std::vector<std::pair<std::string, std::string>>& environment) {
  SettingsMap map;
  for (auto& [k, v] : parse_env_file(file_text)) map.put(std::move(k), std::move(v));
  // Put after the file, so the environment wins, even with an empty value: that hides the file's
  // entry and makes a required key missing.
  for (const auto& [name, value] : environment) {
    if (name.starts_with("TULKO_")) map.put(name, value);
  }
  return map;
}

SettingsOrMessage settings_from_map(const SettingsMap& map, std::string_view path) {
  ProvisioningSettings s;
  // Returns none after filling the field, or the message when the key is missing, so each call
  // below can exit early with that message.
  auto take = [&](std::string_view key, std::string& into) {
    SettingOrMessage r = require_setting(map, key, path);
    if (!r.value) return std::optional<std::string>(std::move(r.message));
    into = std::move(*r.value);
    return std::optional<std::string>();
  };
  if (auto m = take("TULKO_CLOUD_URL", s.cloud_url)) return {std::nullopt, std::move(*m)};
  if (auto m = take("TULKO_ORG_ID", s.organization_id)) return {std::nullopt, std::move(*m)};
  if (auto m = take("TULKO_ORG_TOKEN", s.organization_token)) return {std::nullopt, std::move(*m)};
  // An empty printer token is left unset; kept as an empty string it would fail the 32-character
  // minimum.
  if (const std::string* t = map.find("TULKO_PRINTER_TOKEN"); t != nullptr && !t->empty()) s.printer_token = *t;
  if (auto m = take("TULKO_WIFI_SSID", s.wifi_ssid)) return {std::nullopt, std::move(*m)};
  if (const std::string* p = map.find("TULKO_WIFI_PASSWORD")) s.wifi_password = *p;
  s.ap_ssid = "Tulko";
  if (auto m = take("TULKO_AP_PASSWORD", s.ap_password)) return {std::nullopt, std::move(*m)};
  if (auto m = validate_settings(s)) return {std::nullopt, std::move(*m)};
  return {std::move(s), {}};
}

namespace {

bool is_lower_or_digit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_token_char(unsigned char c) {
  return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool token_ok(std::string_view t, std::size_t min, std::size_t max) {
  if (t.size() < min || t.size() > max) return false;
  for (unsigned char c : t) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Wi-Fi names and passwords: no control byte, DEL, quotation mark or backslash.
bool wifi_text_ok(std::string_view t, std::size_t min, std::size_t max) {
  // Sizes count bytes, not characters: an accented letter such as é usually takes two in UTF-8 and
  // uses up two of the 32 or 63.
  if (t.size() < min || t.size() > max) return false;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

bool org_id_ok(std::string_view id) {
  // The size test comes first, because front and back need a non-empty string. a-1 passes; -a1 and
  // ab do not.
  if (id.size() < 3 || id.size() > 32 || id.front() == '-' || id.back() == '-') return false;
  for (unsigned char c : id) {
    if (!is_lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

bool cloud_url_ok(std::string_view url) {
  // The prefix has 8 bytes, so the minimum of 9 demands at least one more.
  if (url.size() < 9 || url.size() > 200 || !url.starts_with("https://")) return false;
  for (unsigned char c : url) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  // Refused here rather than at the first start, where it would leave the
  // server unprovisioned until a restart.
  return parse_cloud_url(std::string(url), {}, {}).has_value();
}

}  // namespace

std::optional<std::string> validate_settings(const ProvisioningSettings& s) {
  if (!org_id_ok(s.organization_id)) return "TULKO_ORG_ID inválido (3 a 32 caracteres: minúsculas, números e '-')";
  if (!token_ok(s.organization_token, 16, 64)) return "TULKO_ORG_TOKEN inválido (pelo menos 16 letras ou números)";
  if (s.printer_token && !token_ok(*s.printer_token, 32, 64))
    return "TULKO_PRINTER_TOKEN inválido (32 a 64 letras, números, '-' ou '_')";
  if (!wifi_text_ok(s.wifi_ssid, 0, 32))
    return "TULKO_WIFI_SSID inválido (1 a 32 caracteres, sem aspas nem barras invertidas)";
  if (!s.wifi_password.empty() && !wifi_text_ok(s.wifi_password, 8, 63))
    return "TULKO_WIFI_PASSWORD inválida (8 a 63 caracteres, ou vazia para rede aberta)";
  if (!wifi_text_ok(s.ap_password, 8, 63)) return "TULKO_AP_PASSWORD inválida (8 a 63 caracteres)";
  if (!cloud_url_ok(s.cloud_url)) return "TULKO_CLOUD_URL deve começar com https://, sem aspas nem barras invertidas";
  return std::nullopt;
}

// Quotation marks, backslashes and control bytes are refused by cloud_url_ok, org_id_ok and
// token_ok; loosening any of them would require escaping here.
std::string cloud_settings_json(std::string_view url, std::string_view org, std::string_view token) {
  return fmt::format(R"({{"url":"{}","org":"{}","token":"{}"}})", url, org, token);
}

std::string network_settings_json(const ProvisioningSettings& s) {
  return fmt::format(R"({{"ssid":{},"senha":{},"apSsid":{},"apSenha":{}}})", json_quote(s.wifi_ssid),
                     json_quote(s.wifi_password), json_quote(s.ap_ssid), json_quote(s.ap_password));
}

}  // namespace local_server
