#include "http/staff/routes.h"

#include <mutex>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "db/db.h"
#include "http/auth/auth.h"
#include "http/staff/logs.h"
#include "http/response.h"
#include "http/router.h"
#include "http/staff/updates.h"
#include "system/status.h"
#include "text/text.h"

namespace local_server {

std::atomic<bool> backup_now{false};

// ---- cloud wake-up ----

// Each wait gets a small channel of its own: the notification and the
// wait's own timer both send into it, and the channel is never cancelled
// (cancelling a receive leaves a buffered channel unable to take messages in
// this Asio version).
struct CloudWake::Impl {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(std::make_shared<Channel>(ex, 1)) {}
    std::shared_ptr<Channel> channel;
    bool woken = false;  // under the mutex
  };
  std::mutex mu;
  bool kept = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

CloudWake::CloudWake() : impl_(std::make_unique<Impl>()) {}
CloudWake::~CloudWake() = default;

void CloudWake::notify() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->waiters.empty()) {
    impl_->kept = true;
    return;
  }
  auto waiter = std::move(impl_->waiters.front());
  impl_->waiters.erase(impl_->waiters.begin());
  waiter->woken = true;
  waiter->channel->try_send(asio::error_code{}, true);
}

asio::awaitable<bool> CloudWake::wait(std::chrono::milliseconds timeout) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Impl::Waiter>(executor);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->kept) {
      impl_->kept = false;
      co_return true;
    }
    impl_->waiters.push_back(waiter);
  }
  asio::steady_timer timer(executor, timeout);
  timer.async_wait([channel = waiter->channel](asio::error_code) { channel->try_send(asio::error_code{}, false); });
  co_await waiter->channel->async_receive(asio::use_awaitable);
  timer.cancel();
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A notification that took this waiter counts even when the time ran out
  // at the same moment.
  std::erase(impl_->waiters, waiter);
  co_return waiter->woken;
}

CloudWake& cloud_wake() {
  // Never destroyed: a wait still pending when its io_context went keeps a
  // channel on that context's executor, which must not be touched at exit.
  static CloudWake& wake = *new CloudWake;
  return wake;
}

// ---- routes ----

bool is_administrator(const SessionIdentity& identity) { return has_perm(identity, "admin"); }

std::string system_status_json() {
  SystemFacts facts = gather_system_facts();
  {
    DbGuard db = lock_db();
    facts.history_bytes = db.db().hist_bytes();
  }
  facts.radio433 = status_sources().radio_linked ? status_sources().radio_linked() : false;
  return system_status_json(facts);
}

asio::awaitable<std::error_code> handle_sair(HttpsConnection& conn, const RequestHead& head) {
  static constexpr std::string_view kScheme = "Bearer ";
  if (auto value = head.header_value("Authorization"); value && value->size() > 6 && value->starts_with(kScheme)) {
    const std::string_view token = trim_unicode(value->substr(kScheme.size()));
    if (token.size() == kSessionTokenSize) remove_session(token);
  }
  co_return co_await send_text(conn, HttpStatus::NoContent, "");
}

namespace {

asio::awaitable<std::error_code> admin_logs(HttpsConnection& conn, RequestHead& head, std::string_view) {
  const std::uint64_t desde = head.query_u64("desde").value_or(0);
  if (auto ec = co_await send_chunked_head(conn, kJsonType)) co_return ec;
  if (auto ec = co_await handle_logs(conn, desde)) co_return ec;
  co_return co_await send_last_chunk(conn);
}

asio::awaitable<std::error_code> admin_specs(HttpsConnection& conn, RequestHead&, std::string_view) {
  co_return co_await send_json(conn, system_status_json());
}

asio::awaitable<std::error_code> admin_backup_agora(HttpsConnection& conn, RequestHead&, std::string_view) {
  // The flag first: the loop that wakes must see the request.
  backup_now.store(true, std::memory_order_release);
  cloud_wake().notify();
  co_return co_await send_text(conn, HttpStatus::Accepted, "");
}

struct AdminRoute {
  std::string_view method;
  std::string_view path;
  AdminHandler handler;
};

// The built-in routes; the others join at start through `add_admin_route`.
std::vector<AdminRoute>& admin_route_table() {
  static std::vector<AdminRoute> table = {
      {"GET", "/api/logs", &admin_logs},
      {"GET", "/api/specs", &admin_specs},
      {"POST", "/api/backup/agora", &admin_backup_agora},
  };
  return table;
}

}  // namespace

void add_admin_route(std::string_view method, std::string_view path, AdminHandler handler) {
  admin_route_table().push_back({method, path, handler});
}

void install_staff_routes() { api_routes().staff = &route_other_api; }

StatusSources& status_sources() {
  static StatusSources sources;
  return sources;
}

asio::awaitable<std::error_code> route_other_api(HttpsConnection& conn, RequestHead& head,
                                                 const SessionIdentity& identity, std::string_view body) {
  const std::string_view method = head.request_method();
  const std::string_view path = head.request_path();
  if (method == "GET" && path == "/api/atualizacoes") co_return co_await handle_atualizacoes(conn, head, identity);
  if (method == "POST" && path == "/api/sair") co_return co_await handle_sair(conn, head);
  for (const auto& route : admin_route_table()) {
    if (route.method != method || route.path != path) continue;
    if (!is_administrator(identity)) co_return co_await send_text(conn, HttpStatus::Forbidden, "sem permissao");
    co_return co_await route.handler(conn, head, body);
  }
  co_return co_await send_text(conn, HttpStatus::NotFound, "404");
}

}  // namespace local_server
