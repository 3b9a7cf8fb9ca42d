// Runs the network functions for the namespace tests and prints what they
// give; log lines go to standard error as in the server.
//   net_probe list            addresses, one "if NAME ADDRESS NETMASK" a line
//   net_probe route           "route NAME GATEWAY" or "route none"
//   net_probe cidr NAME       "cidr TEXT" or "cidr none"
//   net_probe wait MS         wait_for_address with that check period, then
//                             "returned ELAPSED_MS"
//   net_probe watch MS        wait_for_address, then network_watch (as the boot)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "logger/logger.h"
#include "net/net.h"
#include "net/watch.h"

using namespace local_server;

namespace {

void run_task(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return 2;
  std::string_view cmd = argv[1];
  if (cmd == "list") {
    for (const auto& a : ipv4_interfaces())
      std::printf("if %s %s %s\n", a.name.c_str(), ipv4_text(a.address).c_str(), ipv4_text(a.netmask).c_str());
    return 0;
  }
  if (cmd == "route") {
    if (auto r = default_route())
      std::printf("route %s %s\n", r->interface_name.c_str(), ipv4_text(r->gateway).c_str());
    else
      std::printf("route none\n");
    return 0;
  }
  if (cmd == "cidr" && argc == 3) {
    std::printf("cidr %s\n", interface_cidr(argv[2]).value_or("none").c_str());
    return 0;
  }
  if ((cmd == "wait" || cmd == "watch") && argc == 3) {
    init_logging();
    NetTimings timings{std::chrono::milliseconds(std::atoi(argv[2]))};
    auto start = std::chrono::steady_clock::now();
    if (cmd == "wait") {
      run_task(wait_for_address(timings));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::printf("returned %lld\n", static_cast<long long>(ms.count()));
      finish(0);
    }
    run_task([](NetTimings t) -> asio::awaitable<void> {
      co_await wait_for_address(t);
      co_await network_watch(t);
    }(timings));
    finish(1);  // the watch never returns
  }
  return 2;
}
