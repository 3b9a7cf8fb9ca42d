// Sync figures without the network: building a snapshot round of 500 changed
// 1 KB records (all of it under the database lock), catching up 60 changes in
// rounds cut at 8 KB, applying a reply with 100 reservations unchanged and
// changed, and writing a 30 MB image through the digest to its file.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/sync/sync.h"
#include "db/changes.h"
#include "db/db.h"
#include "update/update.h"

namespace {

using namespace local_server;

struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tulko-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string record_1k(int i) {
  return fmt::format(R"({{"nome":"Produto {}","descricao":"{}","preco":12.5}})", i, std::string(960, 'd'));
}

void fresh_store(Folder& f) {
  if (auto err = open_database(f.path)) std::abort();
  change_log().reset();
}

void put(Collection col, const std::string& id, const std::string& json) {
  DbGuard db = lock_db();
  if (!db.put_record(col, id, json)) std::abort();
}

// 500 records changed since the last round: they outrun the 64 change slots,
// so the round is a full snapshot; the whole build runs under the lock, so
// its time is the lock's hold.
void BM_Round500Records(benchmark::State& state) {
  Folder f;
  fresh_store(f);
  for (int i = 0; i < 500; ++i) put(Collection::Produtos, fmt::format("p{}", i), record_1k(i));
  SyncState s;
  s.changes_acked = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    SyncRequest r;
    if (build_sync_request(s, std::string("192.0.2.5"), r) || !r.completo) std::abort();
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Round500Records)->Unit(benchmark::kMillisecond);

// 60 changes of 1 KB after an acknowledged round: back-to-back rounds with
// `more` until the window is empty.
void BM_CatchUp60Changes(benchmark::State& state) {
  Folder f;
  fresh_store(f);
  put(Collection::Produtos, "base", "{}");
  const std::uint32_t acked = last_change_number();
  for (int i = 0; i < 60; ++i) put(Collection::Pedidos, fmt::format("p{}", i), record_1k(i));
  int rounds = 0;
  for (auto _ : state) {
    SyncState s;
    s.changes_acked = acked;
    rounds = 0;
    for (;;) {
      SyncRequest r;
      if (build_sync_request(s, std::nullopt, r)) std::abort();
      ++rounds;
      s.changes_acked = r.covers;
      if (!r.more) break;
    }
  }
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_CatchUp60Changes)->Unit(benchmark::kMicrosecond);

std::string reservations_reply(int version) {
  std::string list = "[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) list += ',';
    list += fmt::format(R"({{"id":"r{}","rec":{{"nome":"Cliente {}","pessoas":{},"hora":"20:00"}}}})", i, i,
                        2 + (i + version) % 6);
  }
  return fmt::format(R"({{"agora":1800000000000,"intervalo":10,"reservas":{}]}})", list);
}

void BM_ApplyReservations(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  Folder f;
  fresh_store(f);
  SyncState s;
  if (apply_sync_reply(reservations_reply(0), s, 0)) std::abort();
  const std::string replies[2] = {reservations_reply(0), reservations_reply(1)};
  int n = 0;
  const std::uint32_t before = last_change_number();
  for (auto _ : state) {
    if (apply_sync_reply(replies[changed ? (++n & 1) : 0], s, 0)) std::abort();
  }
  state.counters["changes_posted"] = static_cast<double>(last_change_number() - before);
}
BENCHMARK(BM_ApplyReservations)->Arg(0)->Arg(1)->ArgNames({"changed"})->Unit(benchmark::kMicrosecond);

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// 30 MB in the 16 KB pieces a download arrives in, through the digest into
// the pre-sized file; the image is never held in memory.
void BM_Image30MB(benchmark::State& state) {
  Folder f;
  const std::string program = f.path + "/local-server";
  std::ofstream(program) << "programa";
  constexpr std::uint32_t kSize = 30u << 20;
  std::string piece(16384, 'x');
  long growth = 0;
  for (auto _ : state) {
    const long before = rss_kb();
    ImageWriter w;
    if (w.open(program, kSize)) std::abort();
    std::string first = piece;
    first.replace(0, kImageMagic.size(), kImageMagic);
    std::size_t taken = 0;
    std::optional<int> progress;
    if (w.take(first, taken, progress)) std::abort();
    while (!w.complete()) {
      if (w.take(piece, taken, progress)) std::abort();
    }
    growth = rss_kb() - before;
    w.close();
  }
  state.counters["rss_growth_kb"] = static_cast<double>(growth);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Image30MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
