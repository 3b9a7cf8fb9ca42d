// log_line throughput: formatting, the standard-error write (to /dev/null
// here) and the copy into the LogBuffer, from 1 and from 8 threads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "logger/logger.h"

using namespace local_server;

static void BM_log_line(benchmark::State& state) {
  for (auto _ : state) log_info("[bench] pedido {} enviado para a impressora {}", 4211, "cozinha");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_line)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
  char dir[] = "/tmp/bench_log.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("TULKO_DATA", dir, 1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  init_logging();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
