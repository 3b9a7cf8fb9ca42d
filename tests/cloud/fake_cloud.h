// The stand-in cloud (fake/fake_cloud.py) as a child process of a test that
// has already moved into its private network namespace, with its own folder:
// replies scripted per route, every request it received read back. Stopped
// by its process id with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "cloud/client.h"

namespace local_server::testing {

inline const std::string kTestCaDir = TULKO_BINARY_DIR "/test-ca";

struct FakeCloudOptions {
  std::string org = "org-teste";
  std::string token = "segredo-teste";
  std::string prefix;              // the URL path the requests carry before /api
  std::string host = "127.0.0.1";  // the Host header it expects
  std::string leaf = "normal";     // normal, expired, unknown-ca, intermediate
  std::uint16_t port = 0;          // 0: any free port
};

// One request as the fake recorded it.
struct FakeRequest {
  std::string json;  // the whole record line
  std::string method, path, target, body;
  std::uint64_t body_len = 0;
  int conn = 0;
  int status = 0;
  std::int64_t counter = -1;
  std::int64_t time_ms = 0;
  std::string violations;  // the raw JSON array; "[]" when every check passed
  std::optional<std::string> header(std::string_view name) const;
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const FakeCloudOptions& options() const { return options_; }
  // https://127.0.0.1:<port><prefix>
  std::string url() const;
  CloudEndpoint endpoint() const;

  // Replaces script.json ({"mode":…,"routes":{…}}); counters restart.
  void script(std::string_view json);
  std::vector<FakeRequest> requests() const;
  // Waits until at least `n` requests were recorded; all of them.
  std::vector<FakeRequest> wait_requests(std::size_t n, std::chrono::milliseconds within) const;
  // Every recorded violation, empty when none.
  std::string violations() const;

 private:
  FakeCloudOptions options_;
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Runs one awaitable on an io_context of its own until it completes.
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
template <typename T>
T run_io(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_result(std::move(task), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}
void run_io(asio::awaitable<void> task);

// The look-up seam answering 127.0.0.1 for every name in `names` and
// failing for any other; counts its calls.
struct LoopbackNames {
  explicit LoopbackNames(std::vector<std::string> names);
  ~LoopbackNames();
  int calls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace local_server::testing
