#include "update/desktop.h"

#include <array>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/protocol.h"
#include "cloud/status.h"
#include "cloud/sync.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "system/exit.h"
#include "system/version.h"

namespace local_server {
namespace {

constexpr std::size_t kPiece = 16384;

void set_status_text(std::string text) {
  with_cloud_status([&text](CloudStatus& s) { s.firmware = std::move(text); });
}

// Steps from the connection to the last body byte; the caller closes it.
asio::awaitable<std::optional<std::string>> fetch(CloudConnection& conn, const CloudEndpoint& endpoint,
                                                  const DesktopAnnouncement& ann, ImageWriter& writer,
                                                  const std::function<void(int)>& progress) {
  const std::string path = fmt::format("/api/desktop/{}/{}", kSystemWord, ann.versao);
  auto head = co_await cloud_get(conn, endpoint, path);
  if (!head) co_return head.error();
  if (auto err = download_head_error(head->status, head->content_length, ann.tamanho)) co_return err;

  std::optional<int> figure;
  std::size_t taken = 0;
  if (auto err = writer.take(head->rest, taken, figure)) co_return err;
  if (figure) progress(*figure);
  std::array<char, kPiece> buffer;
  while (!writer.complete()) {
    const std::size_t want = std::min<std::size_t>(buffer.size(), ann.tamanho - writer.written());
    const CloudReadResult got = co_await cloud_read(conn, std::span<char>(buffer.data(), want));
    if (got.error || got.count == 0) co_return std::string(kMsgReplyLost);
    if (auto err = writer.take(std::string_view(buffer.data(), got.count), taken, figure)) co_return err;
    if (figure) progress(*figure);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> download_program_image(const CloudEndpoint& endpoint,
                                                                   const DesktopAnnouncement& ann,
                                                                   const std::string& program,
                                                                   const std::function<void(int)>& progress) {
  ImageWriter writer;
  if (auto err = writer.open(program, ann.tamanho)) co_return err;
  auto connected = co_await cloud_connect(endpoint);
  if (!connected) co_return connected.error();
  CloudConnection conn = std::move(*connected);
  std::optional<std::string> failed = co_await fetch(conn, endpoint, ann, writer, progress);
  co_await cloud_close(std::move(conn));
  if (failed) co_return failed;
  if (auto err = writer.finish(ann)) co_return err;
  co_return swap_program_image(program);
}

asio::awaitable<std::optional<std::string>> download_desktop(const CloudEndpoint& endpoint,
                                                             const DesktopAnnouncement& ann) {
  const std::optional<std::string>& program = platform::program_path();
  if (!program) co_return std::string("caminho do programa desconhecido");
  const std::function<void(int)> progress = [&ann](int percent) {
    log_info("[atualização] {}%", percent);
    set_status_text(progress_text(ann.versao, percent));
  };
  co_return co_await download_program_image(endpoint, ann, *program, progress);
}

asio::awaitable<std::optional<std::string>> install_desktop(const CloudEndpoint& endpoint,
                                                            const DesktopAnnouncement& ann) {
  log_info("[atualização] baixando a versão {} ({} bytes)", ann.versao, ann.tamanho);
  set_status_text(installing_text(ann.versao));
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> failed = co_await download_desktop(endpoint, ann);
  record_cloud_latency(CloudStep::Firmware, start, !failed);
  if (failed) {
    log_warn("[atualização] falha ao instalar a versão {}: {}", ann.versao, *failed);
    set_status_text(failed_text(ann.versao, *failed));
    co_return failed;
  }
  log_info("[atualização] versão {} instalada; reiniciando", ann.versao);
  set_status_text(installed_text(ann.versao));
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2000));
  co_await timer.async_wait(asio::use_awaitable);
  timer.expires_after(std::chrono::milliseconds(200));
  co_await timer.async_wait(asio::use_awaitable);
  exit_with_reason(ExitReason::Atualizacao);
}

std::chrono::milliseconds desktop_retry_delay(std::string_view message) {
  const bool lasting = message == "desktop corrompido no download (SHA-256 diferente)" ||
                       message == "assinatura do desktop inválida" || message == "tamanho diferente do anunciado" ||
                       message.find("imagem") != std::string_view::npos ||
                       message.find("espaço") != std::string_view::npos;
  return std::chrono::milliseconds(lasting ? 3600000 : 300000);
}

bool desktop_pending(const SyncState& state) { return state.pending_desktop.has_value(); }

asio::awaitable<void> install_pending_desktop(const CloudEndpoint& endpoint, SyncState& state) {
  std::optional<DesktopAnnouncement> ann = std::move(state.pending_desktop);
  state.pending_desktop.reset();
  if (!ann) co_return;
  std::optional<std::string> failed = co_await install_desktop(endpoint, *ann);
  if (!failed) co_return;
  state.failed_desktop = FailedDesktop{ann->versao, uptime_ms(),
                                       static_cast<std::uint64_t>(desktop_retry_delay(*failed).count())};
}

}  // namespace local_server
