/*
 * Downloads an announced program image over a cloud connection of its own and feeds it piece by
 * piece to an `ImageWriter`. `cloud_desktop_link` packs that download with the status, latency and
 * key hooks into the link `install_desktop` works through. `install_pending_desktop` takes the
 * announcement out of the sync state, runs the installation and writes back only a failure. In the
 * download, an empty optional means success and a text is the failure.
 */
#include "cloud/desktop.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "cloud/builtin.h"
#include "cloud/protocol.h"
#include "cloud/status.h"
#include "logger/logger.h"
#include "system/version.h"

namespace local_server {
namespace {

constexpr std::size_t kPiece = 16384;

// Steps from the connection to the last body byte; the caller closes it.
asio::awaitable<std::optional<std::string>> fetch(CloudConnection& conn, const CloudEndpoint& endpoint,
                                                  const DesktopAnnouncement& ann, ImageWriter& writer,
                                                  const DesktopProgress& progress) {
  const std::string path = fmt::format("/api/desktop/{}/{}", kSystemWord, ann.versao);
  auto head = co_await cloud_get(conn, endpoint, path);
  if (!head) co_return head.error();
  // Status and length are checked before the writer gets its first byte.
  if (auto err = download_head_error(head->status, head->content_length, ann.tamanho)) co_return err;

  std::optional<int> figure;
  std::size_t taken = 0;
  // Body bytes that arrived together with the head go in first; without them the image would lack
  // its start.
  if (auto err = writer.take(head->rest, taken, figure)) co_return err;
  if (figure) progress(*figure);
  std::array<char, kPiece> buffer;
  while (!writer.complete()) {
    // Asks for no more than the image still lacks: 40000 bytes with an empty `rest` take full
    // reads of 16384, 16384 and 7232.
    const std::size_t want = std::min<std::size_t>(buffer.size(), ann.tamanho - writer.written());
    const CloudReadResult got = co_await cloud_read(conn, std::span<char>(buffer.data(), want));
    // An orderly end of stream is a failure too, as the writer is still incomplete here.
    if (got.error || got.count == 0) co_return std::string(kMsgReplyLost);
    if (auto err = writer.take(std::string_view(buffer.data(), got.count), taken, figure)) co_return err;
    if (figure) progress(*figure);
  }
  co_return std::nullopt;
}

// The endpoint is a copy: the download may outlive the caller's.
asio::awaitable<std::optional<std::string>> download_image(CloudEndpoint endpoint, const DesktopAnnouncement& ann,
                                                           ImageWriter& writer, const DesktopProgress& progress) {
  auto connected = co_await cloud_connect(endpoint);
  if (!connected) co_return connected.error();
  CloudConnection conn = std::move(*connected);
  std::optional<std::string> failed = co_await fetch(conn, endpoint, ann, writer, progress);
  co_await cloud_close(std::move(conn));
  co_return failed;
}

}  // namespace

DesktopLink cloud_desktop_link(const CloudEndpoint& endpoint) {
  DesktopLink link;
  // Captures a copy of the endpoint, so the link may outlive the reference it was made from.
  link.fetch = [endpoint](const DesktopAnnouncement& ann, ImageWriter& writer, const DesktopProgress& progress) {
    return download_image(endpoint, ann, writer, progress);
  };
  link.show = [](std::string text) {
    with_cloud_status([&text](CloudStatus& s) { s.firmware = std::move(text); });
  };
  link.record = [](CloudInstant start, bool ok) { record_cloud_latency(CloudStep::Firmware, start, ok); };
  link.image_key_pem = builtin_values().image_key_pem;
  return link;
}

bool desktop_pending(const SyncState& state) { return state.pending_desktop.has_value(); }

asio::awaitable<void> install_pending_desktop(const CloudEndpoint& endpoint, SyncState& state) {
  std::optional<DesktopAnnouncement> ann = std::move(state.pending_desktop);
  // A moved-from optional still holds a value, so without the reset `desktop_pending` would stay
  // true.
  state.pending_desktop.reset();
  if (!ann) co_return;
  const DesktopLink link = cloud_desktop_link(endpoint);
  std::optional<std::string> failed = co_await install_desktop(link, *ann);
  if (!failed) co_return;
  state.failed_desktop = FailedDesktop{ann->versao, uptime_ms(),
                                       static_cast<std::uint64_t>(desktop_retry_delay(*failed).count())};
}

}  // namespace local_server
