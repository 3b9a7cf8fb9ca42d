// Installing a published version: the download into the new image beside
// the program, its checks and the swap; on success the process ends so the
// next start runs the new image. What the installation needs of the cloud
// link comes in a `DesktopLink`, which the cloud makes (cloud/desktop.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "update/update.h"

namespace local_server {

// Each new progress figure of a download, in percent.
using DesktopProgress = std::function<void(int)>;

struct DesktopLink {
  // The download: the announced image's bytes fed to `writer` (every body
  // byte through `ImageWriter::take`, each new figure to `progress`), the
  // connection closed again; a message on failure. The caller opened the
  // writer and finishes it.
  std::function<asio::awaitable<std::optional<std::string>>(const DesktopAnnouncement& ann, ImageWriter& writer,
                                                            const DesktopProgress& progress)>
      fetch;
  // Where the installation's status text shows.
  std::function<void(std::string text)> show;
  // The step's latency, from `start`, and whether it succeeded.
  std::function<void(std::chrono::steady_clock::time_point start, bool ok)> record;
  // The key the images are signed with (a P-256 public key as PEM).
  std::string_view image_key_pem;
};

// Download, checks and swap for the program at `program`; each new progress
// figure goes to `progress`. A message on failure.
asio::awaitable<std::optional<std::string>> download_program_image(const DesktopLink& link,
                                                                   const DesktopAnnouncement& ann,
                                                                   const std::string& program,
                                                                   const DesktopProgress& progress);

// The same for the running program (its path as captured at start), with
// the progress in the log and the link's status.
asio::awaitable<std::optional<std::string>> download_desktop(const DesktopLink& link, const DesktopAnnouncement& ann);

// Logs, status texts and the latency of the step around the download; on
// success the process ends with `atualizacao` and this never returns.
asio::awaitable<std::optional<std::string>> install_desktop(const DesktopLink& link, const DesktopAnnouncement& ann);

// How long a failed version is held back, by its failure message.
std::chrono::milliseconds desktop_retry_delay(std::string_view message);

}  // namespace local_server
