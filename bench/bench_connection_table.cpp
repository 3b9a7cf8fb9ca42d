// An arrival at the connection cap while one address holds every place:
// what choosing the connection to close costs, under the table's lock that
// every other connection's start and end also take.
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "http/connection_table.h"

using namespace local_server;

namespace {

tcp::socket open_socket(asio::io_context& io) {
  tcp::socket s(io);
  s.open(tcp::v4());
  return s;
}

// `held` connections of one address, all in the middle of a request; then
// arrivals from that address, which find nothing of theirs to close.
void BM_ArrivalAtTheCapAllBusy(benchmark::State& state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  asio::io_context io;
  ConnectionTable table(held, held, std::chrono::seconds(10));
  std::vector<std::unique_ptr<ConnectionTable::Entry>> entries;
  for (std::size_t i = 0; i < held; ++i) {
    auto e = std::make_unique<ConnectionTable::Entry>(table, open_socket(io), "10.0.0.20");
    table.tls_started(*e);
    table.handshaken(*e);
    table.request_started(*e);
    entries.push_back(std::move(e));
  }
  for (auto _ : state) {
    ConnectionTable::Entry arrival(table, open_socket(io), "10.0.0.20");
    if (arrival.admitted) state.SkipWithError("an arrival was let in past the cap");
  }
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_ArrivalAtTheCapAllBusy)->Arg(1024)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
