// Sync and download figures against the stand-in cloud on loopback, in a
// private network namespace of this program (needs root): a round carrying
// 500 changed records of about 1 KB (a full snapshot), and a 30 MB program
// image downloaded, checked and swapped in, with the memory it took.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/desktop.h"
#include "cloud/protocol.h"
#include "cloud/sync/sync.h"
#include "db/changes.h"
#include "db/db.h"
#include "test_image.h"
#include "../tests/http/test_support.h"

namespace {

using namespace local_server;
namespace fs = std::filesystem;

// Both benchmarks talk over TLS to a Python child process that fake() starts on first use, after
// moving this process into a network namespace. Each one scripts the child's replies before its
// timed loop, then runs a coroutine to its end on the calling thread through run_io. The sync case
// keeps one connection and session for all its iterations, while the download case runs a whole
// new download in each. Memory figures come from this process's own /proc entries, so the child's
// memory is not in them.
struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "tulko-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The stand-in cloud with its own folder, stopped by its process id.
struct Fake {
  // Declared first so that the path exists when the constructor forks, and so that the folder is
  // removed only after the destructor has waited for the child.
  Folder dir;
  pid_t pid = -1;
  std::uint16_t port = 0;
  Fake() {
    pid = ::fork();
    if (pid == 0) {
      const std::string script = TULKO_SOURCE_DIR "/tests/cloud/fake/fake_cloud.py";
      ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--dir", dir.path.c_str(), "--ca-dir",
              TULKO_BINARY_DIR "/test-ca", "--labels", TULKO_BINARY_DIR "/src/cloud/labels.json",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 1000 × 20 ms, about 20 seconds, for the child to write its port. A missing or
    // empty file fails the extraction, which leaves port at 0 and the loop going.
    for (int i = 0; i < 1000 && port == 0; ++i) {
      std::ifstream in(dir.path + "/ready");
      int p = 0;
      if (in >> p) port = static_cast<std::uint16_t>(p);
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port == 0) std::abort();
  }
  ~Fake() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  void script(const std::string& json) { testing::write_file(dir.path + "/script.json", json); }
  CloudEndpoint endpoint() const {
    return *parse_cloud_url(fmt::format("https://127.0.0.1:{}", port), "org-teste", "segredo-teste");
  }
};

// Stopped at the program's end: it must not outlive the benchmarks.
Fake& fake() {
  // The namespace must be entered before the fork: the child inherits it, and only then do both
  // processes share one loopback interface. The statics make both steps happen once for all
  // benchmarks.
  static const bool in_netns = testing::enter_private_netns();
  if (!in_netns) std::abort();
  static Fake f;
  return f;
}

// The result goes through an optional so that T needs no default constructor. Capturing by
// reference works because io.run() blocks here, keeping the locals alive while the coroutine runs.
template <typename T>
T run_io(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// Connecting and opening the session come before the loop over the state, so the handshake stays
// out of the measured time.
asio::awaitable<bool> rounds(CloudEndpoint endpoint, benchmark::State* state) {
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return false;
  auto session = co_await open_cloud_session(*conn, endpoint);
  if (!session) co_return false;
  bool ok = true;
  for (auto _ : *state) {
    // A new state for each iteration: keeping the last one would carry its progress over, and the
    // next round would no longer be a full snapshot.
    SyncState s;
    s.changes_acked = 1;  // long gone from the change log: a snapshot
    auto r = co_await sync_round(*conn, endpoint, *session, s);
    if (!r) {
      // Leaves the loop instead of returning, so the connection is still closed below.
      ok = false;
      break;
    }
  }
  co_await cloud_close(std::move(*conn));
  co_return ok;
}

void BM_SyncRound500Records(benchmark::State& state) {
  Fake& f = fake();
  f.script(R"({"routes":{"POST /api/esp/sync":[{"body":"{\"intervalo\":10}"}]}})");
  Folder store;
  if (open_database(store.path)) std::abort();
  change_log().reset();
  for (int i = 0; i < 500; ++i) {
    // The guard lasts for one insertion, so the lock is free again before the rounds start.
    DbGuard db = lock_db();
    db.put_record(Collection::Produtos, fmt::format("p{}", i),
                  fmt::format(R"({{"nome":"Produto {}","descricao":"{}","preco":12.5}})", i, std::string(960, 'd')));
  }
  if (!run_io(rounds(f.endpoint(), &state))) state.SkipWithError("round failed");
}
// Wall time is used because a round mostly waits on the socket, and the child's work does not show
// in this process's CPU time.
BENCHMARK(BM_SyncRound500Records)->Unit(benchmark::kMillisecond)->UseRealTime();

// The field includes its colon. std::stol skips the blanks after it and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120; a field that is not found gives 0.
long status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

void BM_Download30MB(benchmark::State& state) {
  Fake& f = fake();
  Folder dir;
  std::string image(30u << 20, 'i');
  image.replace(0, kImageMagic.size(), kImageMagic);
  testing::write_file(dir.path + "/imagem", image);
  // Made from the complete image, so it has to come before the buffer is given up.
  const DesktopAnnouncement a = testing::announce_image("0.2.152", image);
  image = std::string();  // not held while downloading
  f.script(fmt::format(R"({{"routes":{{"GET /api/desktop/windows/0.2.152":[{{"file":"{}/imagem"}}]}}}})", dir.path));
  const std::string program = dir.path + "/local-server";
  const std::function<void(int)> progress = [](int) {};
  const DesktopLink link = cloud_desktop_link(f.endpoint());
  long rss_growth = 0;
  long peak_growth = 0;
  for (auto _ : state) {
    // The previous iteration left the downloaded image at this path, so a small old program is put
    // back. The literal is split because a hex escape would otherwise take the E as one more
    // digit.
    testing::write_file(program, "\x7f" "ELF velho");
    testing::write_file("/proc/self/clear_refs", "5");  // the peak starts again from here
    const long rss = status_kb("VmRSS:");
    const long peak = status_kb("VmHWM:");
    auto err = run_io(download_program_image(link, a, program, progress));
    if (err) {
      state.SkipWithError(err->c_str());
      break;
    }
    // Overwritten in each iteration, so the counters report the last download.
    rss_growth = status_kb("VmRSS:") - rss;
    peak_growth = status_kb("VmHWM:") - peak;
  }
  state.counters["rss_growth_kb"] = static_cast<double>(rss_growth);
  state.counters["peak_growth_kb"] = static_cast<double>(peak_growth);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (30 << 20));
}
BENCHMARK(BM_Download30MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
