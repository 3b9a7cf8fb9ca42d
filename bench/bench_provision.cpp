// Provisioning figures: the first start's restore of 20 000 records of about
// 1 KB streamed from the stand-in cloud on loopback (records per second, and
// how much resident memory grows at its peak into a fresh store: one line and
// one read buffer are all the restore holds, beside the store's own page
// cache), and the identity proof (`prove_identity`: one config
// read and one deterministic signature). Needs root: the process moves into
// a private network namespace with only a loopback interface.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/provision/first_start.h"
#include "cloud/provision/identity.h"
#include "db/db.h"
#include "logger/logger.h"
#include "../tests/http/test_support.h"
#include "fake_cloud_process.h"

namespace {

using namespace local_server;
using local_server::bench::Fake;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 20000;

Fake& fake() {
  static const bool entered = testing::enter_private_netns();
  if (!entered) {
    std::fprintf(stderr, "needs root for a private network namespace\n");
    std::exit(1);
  }
  static Fake f;
  return f;
}

std::int64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return 0;
}

std::string fresh_store() {
  char pattern[] = "/tmp/tulko-bench-restore.XXXXXX";
  std::string dir = mkdtemp(pattern);
  open_database(dir);
  return dir;
}

void BM_Restore20000Records(benchmark::State& state) {
  if (!fake().running()) {
    state.SkipWithError("the fake cloud did not start");
    return;
  }
  const CloudEndpoint endpoint = fake().endpoint();
  auto restore = [&] {
    asio::io_context io;
    std::optional<CloudResult<std::uint64_t>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await restore_organization_backup(endpoint)); },
        asio::detached);
    io.run();
    return result;
  };
  // A first restore of nothing builds what every cloud connection of the
  // process shares (the TLS configuration with its anchors); not counted.
  {
    const std::string dir = fresh_store();
    restore();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  {
    std::ofstream out(fake().dir() + "/restore.txt", std::ios::binary);
    for (int i = 0; i < kRecords; ++i) {
      // Texts stay within the record validation's 500 characters.
      out << fmt::format("produtos\tp{}\t{{\"nome\":\"Produto {}\",\"descricao\":\"{}\",\"obs\":\"{}\",\"preco\":12.5}}\n",
                         i, i, std::string(480, 'd'), std::string(470, 'o'));
    }
  }
  double growth_kb = 0, records = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fresh_store();
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = status_kb("VmRSS:");
    state.ResumeTiming();
    const auto start = Clock::now();
    std::optional<CloudResult<std::uint64_t>> result = restore();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    growth_kb = std::max(growth_kb, static_cast<double>(status_kb("VmHWM:") - before));
    if (!result || !*result) {
      state.SkipWithError(result ? result->error().c_str() : "no result");
      return;
    }
    records = static_cast<double>(**result);
    if (records != kRecords) state.SkipWithError("records skipped");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.counters["records"] = records;
  state.counters["records_per_s"] = records / seconds;
  state.counters["rss_growth_MB"] = growth_kb / 1024.0;
}
BENCHMARK(BM_Restore20000Records)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ProveIdentity(benchmark::State& state) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/tulko-bench-identity.XXXXXX";
    std::string d = mkdtemp(pattern);
    setenv("TULKO_SEED_FILE", (d + "/device-seed").c_str(), 1);
    open_database(d);
    return d;
  }();
  const std::string challenge = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) benchmark::DoNotOptimize(prove_identity(challenge));
  state.counters["proofs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProveIdentity)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
