// Record store figures: a changed 1 KB put against raw SQLite doing the same
// BEGIN/DELETE/INSERT/COMMIT on its own file, an unchanged put, a read, a
// listing of 5000 records, a feed with 64 pending changes, and eight
// concurrent writers with and without group commit. Files live in a
// temporary folder on disk.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/changes.h"
#include "db/db.h"

namespace {

using namespace local_server;

std::string make_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tulko-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Folder {
  std::string path = make_dir();
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Folder& store_folder() {
  static Folder f;
  static bool opened = [] {
    if (auto err = open_database(f.path)) {
      std::fprintf(stderr, "%s\n", err->c_str());
      std::abort();
    }
    return true;
  }();
  (void)opened;
  return f;
}

// A 1 KB record whose last digit alternates, so every write is a change.
std::string record_1k(int variant) {
  std::string body(1000, 'x');
  return fmt::format("{{\"d\":\"{}\",\"v\":{}}}", body, variant % 10);
}

double g_raw_ns_per_op = 0;

void BM_RawSqliteWrite(benchmark::State& state) {
  Folder dir;
  std::string path = dir.path + "/raw.db";
  sqlite3* c = nullptr;
  sqlite3_open_v2(path.c_str(), &c,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_extended_result_codes(c, 1);
  sqlite3_busy_timeout(c, 5000);
  sqlite3_exec(c,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
               "CREATE TABLE IF NOT EXISTS registros (col INTEGER NOT NULL, id TEXT NOT NULL, json BLOB NOT NULL, "
               "UNIQUE (col, id));",
               nullptr, nullptr, nullptr);
  // The best raw SQLite can do: every statement prepared once.
  sqlite3_stmt *begin, *del, *ins, *commit;
  sqlite3_prepare_v2(c, "BEGIN DEFERRED", -1, &begin, nullptr);
  sqlite3_prepare_v2(c, "DELETE FROM registros WHERE col = ?1 AND id = ?2", -1, &del, nullptr);
  sqlite3_prepare_v2(c, "INSERT INTO registros (col, id, json) VALUES (?1, ?2, ?3)", -1, &ins, nullptr);
  sqlite3_prepare_v2(c, "COMMIT", -1, &commit, nullptr);
  auto run = [](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  };
  int i = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string json = record_1k(i++);
    run(begin);
    sqlite3_bind_int64(del, 1, 11);
    sqlite3_bind_text(del, 2, "bench", 5, SQLITE_STATIC);
    run(del);
    sqlite3_bind_int64(ins, 1, 11);
    sqlite3_bind_text(ins, 2, "bench", 5, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 3, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    run(ins);
    run(commit);
  }
  auto t1 = std::chrono::steady_clock::now();
  g_raw_ns_per_op = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(state.iterations());
  for (auto* s : {begin, del, ins, commit}) sqlite3_finalize(s);
  sqlite3_close_v2(c);
}
BENCHMARK(BM_RawSqliteWrite)->MinTime(2.0);

void BM_PutRecordChanged(benchmark::State& state) {
  store_folder();
  int i = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string json = record_1k(i++);
    auto r = lock_db().put_record(Collection::Estoque, "bench", json);
    if (!r) state.SkipWithError("put failed");
  }
  auto t1 = std::chrono::steady_clock::now();
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(state.iterations());
  // Throughput relative to raw SQLite (1.0 = as fast; the target is >= 0.8).
  if (g_raw_ns_per_op > 0) state.counters["vs_raw"] = g_raw_ns_per_op / ns;
}
BENCHMARK(BM_PutRecordChanged)->MinTime(2.0);

void BM_PutRecordUnchanged(benchmark::State& state) {
  store_folder();
  const std::string json = record_1k(0);
  (void)lock_db().put_record(Collection::Estoque, "same", json);
  for (auto _ : state) {
    auto r = lock_db().put_record(Collection::Estoque, "same", json);
    if (!r) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_PutRecordUnchanged);

// Eight writers at once on 64 orders of about 90 bytes (as the HTTPS
// benchmark writes them), each write a read of the stored record and a
// changed put: every write committing alone under the lock (0), or queued
// for a group commit (1). Writes per second of all threads together.
void BM_ConcurrentPuts(benchmark::State& state) {
  store_folder();
  const bool grouped = state.range(0) == 1;
  int i = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("b{}", (state.thread_index() * 8 + i) % 64);
    const std::string json =
        fmt::format(R"({{"cmd":1,"items":[{{"p":"p1","q":{}}}],"status":"novo","waiter":"bench","n":{}}})", i % 9 + 1, i);
    ++i;
    auto write = [&](DbGuard& db) {
      if (!db.get_record(Collection::Pedidos, id)) return false;
      return db.put_record(Collection::Pedidos, id, json).ok();
    };
    const bool ok = grouped ? write_grouped(write).ok() : [&] {
      DbGuard db = lock_db();
      return write(db);
    }();
    if (!ok) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentPuts)->Arg(0)->Arg(1)->ArgNames({"grouped"})->Threads(8)->MinTime(2.0)->UseRealTime();

void BM_GetRecord(benchmark::State& state) {
  store_folder();
  (void)lock_db().put_record(Collection::Estoque, "read", record_1k(0));
  for (auto _ : state) {
    auto r = lock_db().get_record(Collection::Estoque, "read");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetRecord);

void BM_ListRecords5000(benchmark::State& state) {
  store_folder();
  {
    auto g = lock_db();
    if (g.list_ids(Collection::Clientes)->size() < 5000) {
      for (int i = 0; i < 5000; ++i)
        (void)g.put_record(Collection::Clientes, fmt::format("c{}", i),
                           fmt::format("{{\"name\":\"Cliente {}\",\"phone\":\"+55 11 9{:08}\",\"obs\":\"{}\"}}", i, i,
                                       std::string(120, 'o')));
    }
  }
  for (auto _ : state) {
    auto r = lock_db().list_records(Collection::Clientes);
    if (!r || r->size() != 5000) state.SkipWithError("listing");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListRecords5000);

void BM_ChangesFeed64(benchmark::State& state) {
  ChangeLog log;
  for (int i = 0; i < 200; ++i) log.record_change(Collection::Pedidos, fmt::format("p{}", i), i % 7 == 0);
  const std::uint32_t boot = 9;
  const std::string target = fmt::format("/api/atualizacoes?boot={}&desde={}", boot, log.last_change() - 64);
  for (auto _ : state) {
    auto f = log.feed(target, boot);
    if (f.changes.size() != 64) state.SkipWithError("feed");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ChangesFeed64);

}  // namespace

BENCHMARK_MAIN();
