// Printing figures: one queue pass over 500 jobs left for the print station
// with 20 printers configured (the pass and the part of it under the
// database lock), a station poll over the same jobs, and a discovery of a
// /24 across two network namespaces joined by a veth pair. Needs root: the
// program moves into a private network namespace first.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/changes.h"
#include "db/db.h"
#include "http/print_station/print_station.h"
#include "printers/descoberta.h"
#include "printers/fila.h"
#include "printers/printers.h"

namespace {

using namespace local_server;

void seed_store() {
  static bool done = false;
  if (done) return;
  done = true;
  static std::string folder = (std::filesystem::temp_directory_path() / "tulko-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data()) || open_database(folder)) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  DbGuard db = lock_db();
  for (int p = 0; p < 20; ++p) {
    (void)db.put_record(Collection::Impressoras, fmt::format("p{}", p),
                        fmt::format(R"({{"nome":"Impressora {}","endereco":"127.0.0.1:9","setores":["s{}"],"modelo":"epson-tm-t20"}})", p, p));
  }
  for (int j = 0; j < 500; ++j) {
    (void)db.put_record(Collection::Impressao, fmt::format("{}.{}", 1000 + j / 4, j % 4),
                        fmt::format(R"({{"lines":[{{"t":"Mesa {}","b":true,"g":true,"a":"c"}},{{"t":"2x Pão de queijo"}},{{"t":"1x Café com leite"}},{{"t":"obs: sem açúcar"}}],"setor":"estacao","pedido":{},"t":1750000000000}})",
                                    j, 1000 + j / 4));
  }
}

std::optional<std::string> no_finish(std::string_view, std::string_view) { return std::nullopt; }

void BM_QueuePass500Jobs20Printers(benchmark::State& state) {
  seed_store();
  PrintQueue queue(QueueSettings{&no_finish, {}});
  for (auto _ : state) queue.pass();
}
BENCHMARK(BM_QueuePass500Jobs20Printers)->Unit(benchmark::kMillisecond);

// What the pass does while it holds the database lock: the two listings.
void BM_QueuePassLockHold(benchmark::State& state) {
  seed_store();
  for (auto _ : state) {
    {
      DbGuard db = lock_db();
      benchmark::DoNotOptimize(db.list_records(Collection::Impressoras));
    }
    {
      DbGuard db = lock_db();
      benchmark::DoNotOptimize(db.list_records(Collection::Impressao));
    }
  }
}
BENCHMARK(BM_QueuePassLockHold)->Unit(benchmark::kMillisecond);

// A station poll with work pending holds the lock throughout.
void BM_StationPoll500Jobs(benchmark::State& state) {
  seed_store();
  PrintQueue(QueueSettings{&no_finish, {}}).pass();  // publishes the printers
  for (auto _ : state) {
    print_work_pending.store(true);
    benchmark::DoNotOptimize(next_station_job());
  }
}
BENCHMARK(BM_StationPoll500Jobs)->Unit(benchmark::kMillisecond);

bool run(const std::string& command) { return ::system(command.c_str()) == 0; }

// 10.78.0.1 here, a printer at 10.78.0.2:9100 in a second namespace.
pid_t start_other_namespace() {
  int to_child[2], to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    if (::unshare(CLONE_NEWNET) != 0 || ::write(to_parent[1], "u", 1) != 1 || ::read(to_child[0], &c, 1) != 1) {
      ::_exit(1);
    }
    if (!run("ip link set lo up && ip addr add 10.78.0.2/24 dev benchB && ip link set benchB up")) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9100);
    ::inet_pton(AF_INET, "10.78.0.2", &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) ::_exit(3);
    if (::write(to_parent[1], "l", 1) != 1) ::_exit(1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client >= 0) ::close(client);
    }
  }
  char c;
  if (::read(to_parent[0], &c, 1) != 1) return -1;
  if (!run(fmt::format("ip link add benchA type veth peer name benchB && ip link set benchB netns {} && "
                       "ip addr add 10.78.0.1/24 dev benchA && ip link set benchA up",
                       pid))) {
    return -1;
  }
  if (::write(to_child[1], "g", 1) != 1 || ::read(to_parent[0], &c, 1) != 1) return -1;
  return pid;
}

void BM_DiscoverSlash24(benchmark::State& state) {
  // Killed by its id when the program ends (its veth end goes with it).
  static const pid_t other = start_other_namespace();
  static const int stop = other > 0 ? std::atexit([] { ::kill(other, SIGKILL); }) : 0;
  (void)stop;
  if (other <= 0) {
    state.SkipWithError("no second namespace");
    return;
  }
  DiscoverySettings settings;
  settings.device_dir = "/nonexistent";
  settings.tty_class_dir = "/nonexistent";
  for (auto _ : state) {
    const std::string found = discover_printers(settings);
    if (found.find("10.78.0.2") == std::string::npos) state.SkipWithError("printer not found");
  }
}
BENCHMARK(BM_DiscoverSlash24)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

bool enter_private_netns() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return run("ip link set lo up");
}

}  // namespace

int main(int argc, char** argv) {
  if (!enter_private_netns()) {
    std::fprintf(stderr, "bench_printers needs root for a private network namespace\n");
    return 1;
  }
  // No spooler here: libcups finds nothing.
  ::setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
