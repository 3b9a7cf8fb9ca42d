#include "update/desktop.h"

#include <array>

#include <fmt/format.h>

#include "cloud/protocol.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "system/version.h"

namespace local_server {
namespace {

constexpr std::size_t kPiece = 16384;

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
    (void)ann;
  };
  co_return co_await download_program_image(endpoint, ann, *program, progress);
}

}  // namespace local_server
