/*
 * Carries an announced version from download to restart. install_desktop wraps the step with log
 * lines, status texts and its latency; download_desktop supplies the running program's path and
 * the progress display; download_program_image opens the writer, lets the link fill it, has the
 * result checked and only then swaps it in. A failure travels back up as a message, and
 * desktop_retry_delay turns such a message into a waiting time.
 */
#include "update/desktop.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "platform/platform.h"
#include "system/exit.h"

namespace local_server {

asio::awaitable<std::optional<std::string>> download_program_image(const DesktopLink& link,
                                                                   const DesktopAnnouncement& ann,
                                                                   const std::string& program,
                                                                   const DesktopProgress& progress) {
  // The writer lives in this coroutine, so leaving at any point before finish succeeds makes its
  // destructor delete the partial image.
  ImageWriter writer;
  if (auto err = writer.open(program, ann.tamanho)) co_return err;
  std::optional<std::string> failed = co_await link.fetch(ann, writer, progress);
  if (failed) co_return failed;
  if (auto err = writer.finish(ann, link.image_key_pem)) co_return err;
  co_return swap_program_image(program);
}

asio::awaitable<std::optional<std::string>> download_desktop(const DesktopLink& link, const DesktopAnnouncement& ann) {
  const std::optional<std::string>& program = platform::program_path();
  if (!program) co_return std::string("caminho do programa desconhecido");
  // Captures references, which stay valid because this coroutine awaits the download to its end
  // before its parameters go away.
  const DesktopProgress progress = [&link, &ann](int percent) {
    log_info("[atualização] {}%", percent);
    link.show(progress_text(ann.versao, percent));
  };
  co_return co_await download_program_image(link, ann, *program, progress);
}

asio::awaitable<std::optional<std::string>> install_desktop(const DesktopLink& link, const DesktopAnnouncement& ann) {
  log_info("[atualização] baixando a versão {} ({} bytes)", ann.versao, ann.tamanho);
  link.show(installing_text(ann.versao));
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> failed = co_await download_desktop(link, ann);
  // Recorded before the status pauses below, so the latency covers only the download, its checks
  // and the swap.
  link.record(start, !failed);
  if (failed) {
    log_warn("[atualização] falha ao instalar a versão {}: {}", ann.versao, *failed);
    link.show(failed_text(ann.versao, *failed));
    co_return failed;
  }
  log_info("[atualização] versão {} instalada; reiniciando", ann.versao);
  link.show(installed_text(ann.versao));
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2000));
  co_await timer.async_wait(asio::use_awaitable);
  timer.expires_after(std::chrono::milliseconds(200));
  co_await timer.async_wait(asio::use_awaitable);
  // This must not return: the success path has no co_return after it.
  exit_with_reason(ExitReason::Atualizacao);
}

std::chrono::milliseconds desktop_retry_delay(std::string_view message) {
  // Matches the literal texts produced by the image writer and the swap, so rewording one there
  // can change its delay here. Messages containing "imagem" or "espaço" wait an hour, as do the
  // three named ones; "a nuvem não entregou o desktop" matches none and waits five minutes.
  const bool lasting = message == "desktop corrompido no download (SHA-256 diferente)" ||
                       message == "assinatura do desktop inválida" || message == "tamanho diferente do anunciado" ||
                       message.find("imagem") != std::string_view::npos ||
                       message.find("espaço") != std::string_view::npos;
  return std::chrono::milliseconds(lasting ? 3600000 : 300000);
}

}  // namespace local_server
