/*
 * Polls the default route on a timer and logs when it is lost and found. network_watch sleeps
 * while the route is there and hands over to wait_for_address when it is gone, which logs the
 * connection details once the route is back. No state is kept between rounds: each one asks the
 * system again.
 */
#include "net/watch.h"

#include <optional>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "net/net.h"
#include "platform/platform.h"
#include "text/text.h"

namespace local_server {
namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";

std::optional<std::string> read_text_file(const char* path) {
  std::optional<std::string> text = platform::read_file(path, 1 << 20);
  // Text that is not valid UTF-8 counts as no file, so no DNS lines are logged from it.
  if (!text || !utf8_valid(*text)) return std::nullopt;
  return text;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> wait_for_address(NetTimings timings) {
  log_info("[net] aguardando um endereço na rede...");
  while (!default_route()) co_await sleep_for(timings.check_period);

  auto route = default_route();
  if (!route) co_return;  // lost again in between: the caller goes on without the lines
  // The address can disappear after the route was read; the lines are then logged with an empty
  // address.
  std::string address = interface_cidr(route->interface_name).value_or("");
  log_info("[net] IP: {} ({})", address, route->interface_name);
  log_info("[net] gateway: {}", ipv4_text(route->gateway));
  if (auto resolv = read_text_file(kResolvConf)) {
    for (const auto& server : resolv_conf_nameservers(*resolv)) log_info("[net] DNS: {}", server);
  }
  std::string host = address.substr(0, address.find('/'));
  log_info("[net] acesse https://{}.local/ (ou https://{}/)", "tulko", host);
}

asio::awaitable<void> network_watch(NetTimings timings) {
  for (;;) {
    if (default_route()) {
      co_await sleep_for(timings.check_period);
      continue;
    }
    log_warn("[net] rota para a rede perdida, aguardando...");
    // Logs its own waiting line and returns once a route exists, so the loop resumes its periodic
    // check.
    co_await wait_for_address(timings);
  }
}

}  // namespace local_server
