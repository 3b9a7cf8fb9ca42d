// Installing a published version: the download from the cloud into the new
// image beside the program, its checks and the swap; on success the process
// ends so the next start runs the new image.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/client.h"
#include "update/update.h"

namespace local_server {

// Download, checks and swap for the program at `program`; each new progress
// figure goes to `progress`. A message on failure.
asio::awaitable<std::optional<std::string>> download_program_image(const CloudEndpoint& endpoint,
                                                                   const DesktopAnnouncement& ann,
                                                                   const std::string& program,
                                                                   const std::function<void(int)>& progress);

// The same for the running program (its path as captured at start), with
// the progress in the log and the cloud status.
asio::awaitable<std::optional<std::string>> download_desktop(const CloudEndpoint& endpoint,
                                                             const DesktopAnnouncement& ann);

// Logs, status texts and the latency of the step around the download; on
// success the process ends with `atualizacao` and this never returns.
asio::awaitable<std::optional<std::string>> install_desktop(const CloudEndpoint& endpoint,
                                                            const DesktopAnnouncement& ann);

// How long a failed version is held back, by its failure message.
std::chrono::milliseconds desktop_retry_delay(std::string_view message);

}  // namespace local_server
