/*
 * Brings a newly provisioned server to a working state in rounds: look up the published version,
 * restore the organization's backup, make sure a usable HTTPS identity is stored, write config
 * `nuvem`, then install a newer version if one was announced. The first step to set `failure`
 * skips the rest of the round and leads to a pause and another round. Progress carries over, since
 * `restored` outlives the loop body and the certificate is read back from config.
 */
#include <fmt/format.h>

#include "cloud/cert.h"
#include "cloud/client.h"
#include "cloud/desktop.h"
#include "cloud/keys.h"
#include "cloud/protocol.h"
#include "cloud/provision/first_start.h"
#include "cloud/provision/restore.h"
#include "db/db.h"
#include "http/https.h"
#include "logger/logger.h"
#include "text/text.h"
#include "update/update.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {

namespace {

// GET /api/desktop/windows: the announcement, or none when nothing is
// published (404, or a body that is no announcement).
asio::awaitable<CloudResult<std::optional<DesktopAnnouncement>>> published_version(const CloudEndpoint& endpoint) {
  using Result = CloudResult<std::optional<DesktopAnnouncement>>;
  auto connected = co_await cloud_connect(endpoint);
  if (!connected) co_return Result::failure(connected.error());
  CloudConnection conn = std::move(*connected);
  // Starts as a success with no announcement, which is what the empty 404 branch below returns.
  Result result = std::optional<DesktopAnnouncement>();
  auto head = co_await cloud_get(conn, endpoint, "/api/desktop/windows");
  if (!head) {
    result = Result::failure(head.error());
  } else if (head->status == 404) {
    // nothing published
  } else if (head->status < 200 || head->status > 299) {
    result = Result::failure("a nuvem respondeu com erro");
  } else if (auto body = co_await read_cloud_body(conn, *head, kLimitDesktop); !body) {
    result = Result::failure(body.error());
  } else if (!utf8_valid(*body)) {
    result = Result::failure(std::string(kMsgInvalidCloudReply));
  } else {
    result = parse_desktop_announcement(*body);
  }
  // The branches above set `result` instead of returning, so an opened connection gets closed
  // whatever the reply was.
  co_await cloud_close(std::move(conn));
  co_return result;
}

}  // namespace

// Runs the bytes through one `RestoreState`: feed_restore_chunk for the pieces in arrival order,
// then finish_restore once all have come. The state is local, so a call after a failure starts
// again from the first byte.
asio::awaitable<CloudResult<std::uint64_t>> restore_organization_backup(const CloudEndpoint& endpoint) {
  using Result = CloudResult<std::uint64_t>;
  auto connected = co_await cloud_connect(endpoint);
  if (!connected) co_return Result::failure(connected.error());
  CloudConnection conn = std::move(*connected);
  Result result = Result::failure(std::string(kMsgReplyLost));
  auto head = co_await cloud_get(conn, endpoint, "/api/esp/restauracao");
  RestoreState state;
  if (!head) {
    result = Result::failure(head.error());
  } else if (head->status == 204) {
    log_info("[inicio] a organização ainda não tem backup: banco vazio");
    // An organization without a backup counts as restored with zero records, so the caller does
    // not ask again.
    result = std::uint64_t{0};
  } else if (head->status < 200 || head->status > 299) {
    result = Result::failure("a nuvem não entregou o backup");
  } else if (!head->content_length) {
    result = Result::failure("backup sem tamanho");
  } else {
    const std::uint64_t total = *head->content_length;
    log_info("[inicio] restaurando o backup ({} bytes)", total);
    // `rest` holds body bytes that arrived together with the head, so they are fed first and
    // counted. With a total of 40000 and 1000 bytes in `rest`, full reads then take 16384, 16384
    // and the last 6232.
    std::uint64_t received = std::min<std::uint64_t>(head->rest.size(), total);
    std::optional<std::string> failed = feed_restore_chunk(state, std::string_view(head->rest).substr(0, received));
    std::vector<char> buffer(kRestoreReadBuffer);
    std::uint64_t logged = 0;
    // A total of 0 skips the loop, so the percentage below does not divide by zero.
    while (!failed && received < total) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - received));
      CloudReadResult r = co_await cloud_read(conn, std::span<char>(buffer.data(), want));
      // A zero count is the stream ending before `total` bytes, so a cut-off backup fails instead
      // of passing as a short one.
      if (r.error || r.count == 0) {
        failed = std::string(kMsgReplyLost);
        break;
      }
      received += r.count;
      failed = feed_restore_chunk(state, std::string_view(buffer.data(), r.count));
      const std::uint64_t progress = received * 100 / total;
      // Logs after a gain of ten points or more: at 9% nothing, at 12% a line, then the next from
      // 22% on.
      if (progress >= logged + 10) {
        log_info("[inicio] restauração {}%", progress);
        logged = progress;
      }
    }
    if (!failed) failed = finish_restore(state);
    if (state.skipped > 0) log_warn("[inicio] {} registro(s) do backup ignorado(s)", state.skipped);
    if (failed) {
      result = Result::failure(std::move(*failed));
    } else {
      result = state.restored;
    }
  }
  co_await cloud_close(std::move(conn));
  co_return result;
}

namespace {

// A new key, its certificate from the cloud, stored as config `tls`.
asio::awaitable<std::optional<std::string>> obtain_certificate(const CloudEndpoint& endpoint) {
  log_info("[inicio] obtendo o certificado do HTTPS local…");
  CloudResult<KeyPair> key = generate_key_pair();
  if (!key) co_return key.error();
  auto issued = co_await request_https_certificate(endpoint, key->pub);
  if (!issued) co_return issued.error();
  TlsIdentity identity{std::move(key->secret), std::move(key->pub), std::move(issued->der), issued->expira};
  // Written once the certificate has arrived, together with its key; a failure before this leaves
  // the stored `tls` as it was.
  if (auto err = config_put("tls", tls_identity_json(identity))) co_return std::move(*err);
  log_info("[inicio] certificado do HTTPS local recebido");
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> first_start_steps(const ProvisioningSettings& settings, ProvisionTimings timings) {
  std::optional<CloudEndpoint> parsed =
      parse_cloud_url(settings.cloud_url, settings.organization_id, settings.organization_token);
  if (!parsed) {
    log_error("[inicio] endereço da nuvem inválido (só https://)");
    co_return;
  }
  const CloudEndpoint endpoint = std::move(*parsed);
  log_info("[inicio] organização {} em {}", settings.organization_id, settings.cloud_url);

  if (settings.printer_token) {
    const Digest32 d = sha256(*settings.printer_token);
    const std::string record =
        fmt::format(R"({{"hash":"{}"}})", hex_encode({reinterpret_cast<const char*>(d.data()), d.size()}));
    // A failed write is only logged: the token does not hold up the steps below and is not retried
    // by them.
    if (auto err = config_put("impressora", record)) {
      log_warn("[inicio] token do ESP de impressão: {}", *err);
    } else {
      log_info("[inicio] token do ESP de impressão gravado");
    }
  }

  bool restored = false;
  for (;;) {
    std::optional<std::string> failure;
    std::optional<DesktopAnnouncement> published;
    // Two levels: `v` itself is empty on a failed request, while a success holding none means
    // nothing is published and the round goes on.
    if (auto v = co_await published_version(endpoint); !v) {
      failure = v.error();
    } else if (*v) {
      published = std::move(**v);
      log_info("[inicio] versão publicada na nuvem: {} ({} bytes)", published->versao, published->tamanho);
    }
    if (!failure && !restored) {
      auto count = co_await restore_organization_backup(endpoint);
      if (!count) {
        failure = count.error();
      } else {
        log_info("[inicio] banco restaurado: {} registro(s)", *count);
        restored = true;
        // The restored `historico` moves the numbering the boot loaded before.
        load_history_counters();
      }
    }
    if (!failure) {
      // An identity stored by an earlier round is reused, so a later failure does not cost a
      // second certificate.
      std::optional<TlsIdentity> stored = load_tls_identity();
      if (!stored || !tls_identity_usable(*stored)) failure = co_await obtain_certificate(endpoint);
    }
    if (!failure) {
      // Reached with the backup restored and the certificate step done, and placed before the
      // install because that may end the process.
      if (auto err = config_put("nuvem", cloud_settings_json(endpoint.url, endpoint.org, endpoint.token))) {
        failure = std::move(*err);
      }
    }
    if (!failure) {
      if (published && is_newer_version(published->versao)) {
        log_info("[inicio] instalando a versão publicada {}", published->versao);
        // Returns only with the failure's message: on success the process ends.
        const DesktopLink link = cloud_desktop_link(endpoint);
        std::optional<std::string> message = co_await install_desktop(link, *published);
        log_warn("[inicio] a versão publicada não foi instalada: {}", message.value_or(""));
      }
      // A failed install does not repeat the round, as the steps above have succeeded by now.
      co_return;
    }
    log_warn("[inicio] {}; nova tentativa em {} s", *failure, kRetrySeconds);
    co_await provision_pause(timings.retry);
  }
}

}  // namespace local_server
