// The cloud link against the stand-in cloud (tests/cloud/fake) on loopback:
// connect + TLS handshake over 200 connections (p50, p99, and how many times
// the TLS configuration was built), signing 8 KB and 1 MB bodies, and one
// backup of 20 000 records of about 1 KB (how much the process's resident
// memory grows at its peak, and the latency of PUTs made meanwhile). Needs root:
// the process moves into a private network namespace with only a loopback
// interface, where the fake listens.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/backup.h"
#include "cloud/client.h"
#include "cloud/protocol.h"
#include "cloud/status.h"
#include "db/db.h"
#include "logger/logger.h"
#include "../tests/cloud/fake_cloud.h"
#include "../tests/http/test_support.h"
#include "fake_cloud_process.h"

namespace {

using namespace local_server;
using local_server::bench::Fake;
using Clock = std::chrono::steady_clock;
using testing::run_io;

bool enter_namespace() {
  if (testing::enter_private_netns()) return true;
  std::fprintf(stderr, "needs root for a private network namespace\n");
  std::exit(1);
}

// Started on first use, stopped when the program ends.
Fake& fake() {
  [[maybe_unused]] static const bool entered = enter_namespace();
  static Fake f;
  return f;
}

asio::awaitable<bool> connect_once(CloudEndpoint endpoint) {
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return false;
  co_await cloud_close(std::move(*conn));
  co_return true;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_ConnectAndHandshake(benchmark::State& state) {
  if (!fake().running()) {
    state.SkipWithError("the fake cloud did not start");
    return;
  }
  const CloudEndpoint endpoint = fake().endpoint();
  std::vector<double> ms;
  int failed = 0;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      if (!run_io(connect_once(endpoint))) ++failed;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["failed"] = failed;
  state.counters["tls_config_builds"] = static_cast<double>(cloud_tls_config_builds());
}
BENCHMARK(BM_ConnectAndHandshake)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SignBody(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  const CloudEndpoint endpoint = *parse_cloud_url("https://nuvem.teste/base", "o", "t");
  CloudSession session;
  session.sessao = "s";
  for (auto _ : state) benchmark::DoNotOptimize(cloud_request_head("POST", endpoint, "/api/esp/sync", body, &session, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SignBody)->Arg(8 * 1024)->Arg(1024 * 1024);

std::int64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return 0;
}

// PUTs of an order at a fixed rate while `busy` holds, each timed from when
// it was due (open loop, so a stalled store shows as queueing).
std::vector<double> put_latencies_while(const std::atomic<bool>& busy, double rate) {
  std::vector<double> ms;
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  const auto start = Clock::now();
  for (long k = 0; busy.load(); ++k) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(k * interval);
    std::this_thread::sleep_until(due);
    const std::string json = fmt::format(R"({{"cmd":1,"status":"novo","n":{}}})", k);
    auto write = [&](DbGuard& db) { return db.put_record(Collection::Pedidos, fmt::format("o{}", k % 64), json).ok(); };
    (void)write_grouped(write);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
  }
  return ms;
}

void BM_BackupRecords(benchmark::State& state) {
  if (!fake().running()) {
    state.SkipWithError("the fake cloud did not start");
    return;
  }
  const int records = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/tulko-bench-backup.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  open_database(dir);
  {
    DbGuard db = lock_db();
    (void)db.begin_transaction();
    for (int i = 0; i < records; ++i) {
      const std::string record =
          fmt::format(R"({{"nome":"Produto {}","descricao":"{}","preco":12.5}})", i, std::string(950, 'd'));
      (void)db.put_record(Collection::Produtos, fmt::format("p{}", i), record);
    }
    (void)db.commit_transaction();
  }
  const CloudEndpoint endpoint = fake().endpoint();
  // The same PUTs for 2 s without a backup: the anchor of the figure below.
  std::vector<double> quiet_ms;
  {
    std::atomic<bool> busy{true};
    std::thread writer([&] { quiet_ms = put_latencies_while(busy, 500); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    busy = false;
    writer.join();
  }
  std::vector<double> build_ms;
  std::vector<double> put_ms;
  double growth_kb = 0;
  double upload_ms = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Peak resident memory of a whole upload, from a reset high-water mark;
    // the first one counts (later ones reuse what the allocator kept).
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = status_kb("VmRSS:");
    std::atomic<bool> busy{true};
    std::vector<double> ms;
    std::thread writer([&] { ms = put_latencies_while(busy, 500); });
    const auto start = Clock::now();
    run_io([](CloudEndpoint e) -> asio::awaitable<bool> {
      co_await upload_backup(e);
      co_return true;
    }(endpoint));
    upload_ms = std::max(upload_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    busy = false;
    writer.join();
    growth_kb = std::max(growth_kb, static_cast<double>(status_kb("VmHWM:") - before));
    put_ms.insert(put_ms.end(), ms.begin(), ms.end());
    // The whole document in memory, as the tests build it, for its size.
    const auto built = Clock::now();
    auto doc = build_backup_document(0);
    build_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - built).count());
    bytes = doc ? doc->size() : 0;
  }
  state.counters["upload_ms"] = upload_ms;
  state.counters["rss_growth_MB"] = growth_kb / 1024.0;
  state.counters["put_p99_ms"] = put_ms.empty() ? 0 : percentile(put_ms, 0.99);
  state.counters["put_max_ms"] = put_ms.empty() ? 0 : percentile(put_ms, 1.0);
  state.counters["put_p99_no_backup_ms"] = quiet_ms.empty() ? 0 : percentile(quiet_ms, 0.99);
  state.counters["puts"] = static_cast<double>(put_ms.size());
  state.counters["document_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["build_ms"] = percentile(build_ms, 0.5);
  const std::string status = cloud_status_json();
  state.counters["http_status"] = status.find(R"("httpStatus":200)") != std::string::npos ? 200 : 0;
  state.SetLabel("targets: rss_growth_MB < 16, put_p99_ms < 20 (PUTs at 500/s during the upload)");
}
BENCHMARK(BM_BackupRecords)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
