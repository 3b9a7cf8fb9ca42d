/*
 * Pairs a server that has no organization with the cloud and returns the settings it is given.
 * pair_with_cloud loads the device identity, puts the pairing code in a file and the log, then
 * presents the device until the cloud hands over a configuration. A presentation is a signed body
 * from pairing_request, sent by present_device on a new connection, and judge_pairing_reply sorts
 * the answer into waiting, settings or an error message. Waiting and errors both lead to another
 * presentation, each after its own pause.
 */
#include "cloud/provision/pairing.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "cloud/builtin.h"
#include "cloud/client.h"
#include "cloud/labels.h"
#include "cloud/protocol.h"
#include "json/json.h"
#include "logger/logger.h"
#include "net/net.h"
#include "net/watch.h"
#include "platform/platform.h"
#include "system/version.h"
#include "text/text.h"
#include "util/hex.h"

namespace local_server {


namespace {

// A clock set before 1970 gives 0, not a huge unsigned value.
std::uint64_t system_time_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Empty when there is no default route or no CIDR for its interface; the request then carries an
// empty `ip`.
std::string default_route_cidr() {
  auto route = default_route();
  if (!route) return {};
  return interface_cidr(route->interface_name).value_or("");
}

// Writes the code file; the system's error text on failure.
std::optional<std::string> write_code_file(const std::string& code) {
  const std::string text = code + "\n";
  if (!platform::write_file_synced(data_path("codigo"), text.data(), text.size())) return platform::last_error_text();
  return std::nullopt;
}

// One presentation over its own connection: the reply's body or a message.
asio::awaitable<CloudResult<std::string>> present_device(const CloudEndpoint& endpoint, const DeviceIdentity& id) {
  using Result = CloudResult<std::string>;
  // Built before connecting, so an unusable key opens no connection, and anew for each
  // presentation, so `momento` is current.
  std::optional<std::string> body = pairing_request(id, system_time_ms(), default_route_cidr());
  if (!body) co_return Result::failure(std::string(kInvalidDeviceKey));
  auto connected = co_await cloud_connect(endpoint);
  if (!connected) co_return Result::failure(connected.error());
  CloudConnection conn = std::move(*connected);
  // Stays in force when the body is not valid UTF-8, the one case the chain below has no branch
  // for.
  Result result = Result::failure(std::string(kMsgInvalidCloudReply));
  if (auto err = co_await write_cloud_request(conn, "POST", endpoint, "/api/dispositivo", *body, nullptr, false)) {
    result = Result::failure(*err);
  } else if (auto head = co_await read_cloud_head(conn); !head) {
    result = Result::failure(head.error());
  } else if (head->status < 200 || head->status > 299) {
    result = Result::failure(fmt::format("a nuvem recusou o aparelho (HTTP {})", head->status));
  } else if (auto reply = co_await read_cloud_body(conn, *head, kLimitDispositivo); !reply) {
    result = Result::failure(reply.error());
  } else if (utf8_valid(*reply)) {
    result = std::move(*reply);
  }
  co_await cloud_close(std::move(conn));
  co_return result;
}

}  // namespace

// The signed text is the label, the key in hex, a newline and `momento` in decimal. `momento_text`
// goes into both that text and the JSON, so 1700000000000 has the same digits in both and the
// receiver can rebuild the message.
std::optional<std::string> pairing_request(const DeviceIdentity& id, std::uint64_t momento, std::string_view ip) {
  const std::string chave = hex_encode(id.pub);
  const std::string momento_text = std::to_string(momento);
  std::string message;
  message.append(kLabelPresentation).append(chave).append("\n").append(momento_text);
  std::optional<std::string> sig = device_sign(id.secret, message);
  if (!sig) return std::nullopt;
  // `ip` has no quotes in the format because json_quote adds them.
  return fmt::format(R"({{"chave":"{}","momento":{},"assinatura":"{}","placa":"Windows","versao":"{}","ip":{}}})",
                     chave, momento_text, hex_encode(*sig), kVersion, json_quote(ip));
}

// A string outcome is an error message. `aguardando` and `configurado` are the known states; any
// other is treated like a malformed reply.
PairingOutcome judge_pairing_reply(std::string_view body, std::string_view cloud_url) {
  const std::string invalid_reply(kMsgInvalidCloudReply);
  std::optional<std::string> estado = json_get_string(body, "estado");
  if (!estado) return invalid_reply;
  if (*estado == "aguardando") return PairingWaiting{};
  if (*estado != "configurado") return invalid_reply;

  const std::string invalid_config = "configuração inválida da nuvem";
  std::optional<std::string_view> wifi = json_get(body, "wifi");
  if (!wifi) return invalid_config;
  auto org = json_get_string(body, "org");
  auto token = json_get_string(body, "token");
  auto ap = json_get_string(body, "apSenha");
  auto ssid = json_get_string(*wifi, "ssid");
  if (!org || !token || !ap || !ssid) return invalid_config;
  ProvisioningSettings s;
  s.cloud_url = std::string(cloud_url);
  s.organization_id = std::move(*org);
  s.organization_token = std::move(*token);
  s.wifi_ssid = std::move(*ssid);
  // `senha` may be missing, unlike the fields checked above; the password is then empty.
  s.wifi_password = json_get_string(*wifi, "senha").value_or("");
  s.ap_ssid = "Tulko";
  s.ap_password = std::move(*ap);
  // An empty token counts as none, so first_start_steps does not store the digest of an empty
  // string.
  if (auto t = json_get_string(body, "tokenImpressora"); t && !t->empty()) s.printer_token = std::move(*t);
  if (auto msg = validate_settings(s)) return std::move(*msg);
  return s;
}

asio::awaitable<ProvisioningSettings> pair_with_cloud(ProvisionTimings timings) {
  DeviceIdentity id;
  for (;;) {
    IdentityResult loaded = load_device_identity();
    if (auto* ok = std::get_if<DeviceIdentity>(&loaded)) {
      id = std::move(*ok);
      break;
    }
    log_warn("[inicio] {}; nova tentativa em {} s", std::get<std::string>(loaded), kRetrySeconds);
    co_await provision_pause(timings.retry);
  }
  const std::string code = pairing_code(id.pub);
  // Not fatal: the code is also in the log line below.
  if (auto err = write_code_file(code)) log_warn("[inicio] {}", *err);
  const std::string base(builtin_values().default_cloud_url);
  log_info("[inicio] servidor sem organização: ative {} em {}/ativar?codigo={} (login do Google)", code, base, code);
  // Unsigned requests: no organization yet. The built-in address always parses.
  const CloudEndpoint endpoint = *parse_cloud_url(base, "", "");
  co_await wait_for_address();

  bool told_waiting = false;
  for (;;) {
    auto reply = co_await present_device(endpoint, id);
    // A failed presentation becomes the same string alternative as a bad reply, so both take the
    // retry path.
    PairingOutcome outcome = reply ? judge_pairing_reply(*reply, base) : PairingOutcome(reply.error());
    if (auto* settings = std::get_if<ProvisioningSettings>(&outcome)) {
      log_info("[inicio] organização {} recebida da nuvem", settings->organization_id);
      platform::remove_file(data_path("codigo"));
      co_return std::move(*settings);
    }
    if (std::holds_alternative<PairingWaiting>(outcome)) {
      if (!told_waiting) log_info("[inicio] apresentado à nuvem como {}: aguardando a organização", code);
      told_waiting = true;
      co_await provision_pause(timings.waiting);
    } else {
      log_warn("[inicio] {}; nova tentativa em {} s", std::get<std::string>(outcome), kRetrySeconds);
      co_await provision_pause(timings.retry);
    }
  }
}

}  // namespace local_server
