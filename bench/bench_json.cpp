// JSON text readers on a full-size order record (about 3 KB, the largest
// record a client may store) against the cost of one pass over its bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "json/json.h"
#include "json/scan.h"

namespace {

using local_server::json_detail::ScanIsa;

// An order as the app stores it: a few scalar members, the items with their
// options and notes, and the status history, which `json_set` keeps last.
std::string make_order() {
  // Member order matters to the benchmarks below: id comes first and hist last, so
  // BM_json_get_first and BM_json_get_last look for the two ends of the text.
  std::string s =
      R"({"id":"1042","num":1042,"cmd":17,"mesa":"12","status":"imprimindo","aposImpressao":"pronto",)"
      R"("garcom":"u7","garcomNome":"Joana Ribeiro","criado":1718123456789,"pessoas":4,)"
      R"("obs":"Cliente pediu para trazer tudo junto, sem pressa; mesa perto da janela","items":[)";
  // Some names hold multi-byte UTF-8, so the text is not plain ASCII.
  const char* names[] = {"X-Burger da Casa", "Batata frita grande", "Suco de laranja 500ml", "Pudim de leite",
                         "Moqueca de peixe", "Caipirinha de limão", "Água com gás", "Salada Caesar"};
  // Fourteen items over eight names, so items 8 to 13 repeat the names of 0 to 5. Item 5, for
  // example, gets prod p135, qtd 3 and preco 2040; it is also the one whose obs holds escaped
  // quotes, so a reader meets backslashes inside a string.
  for (int i = 0; i < 14; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":"it)" + std::to_string(i) + R"(","prod":"p)" + std::to_string(100 + i * 7) + R"(","name":")" +
         names[i % 8] + R"(","qtd":)" + std::to_string(1 + i % 3) + R"(,"preco":)" + std::to_string(1290 + i * 150) +
         R"(,"sector":"cozinha","opts":[{"name":"Sem cebola","preco":0},{"name":"Extra queijo","preco":350}],)"
         R"("obs":")" + (i == 5 ? R"(ponto da carne: ao ponto, \"bem\" quente)" : "ponto da carne: ao ponto, bem quente") + "\"}";
  }
  s += R"(],"total":48790,"pago":false,"hist":[{"s":"novo","t":1718123456789,"by":"u7"},)"
       R"({"s":"preparo","t":1718123460000,"by":"u7"},{"s":"imprimindo","t":1718123461000,"by":"u7"}]})";
  return s;
}

const std::string& order() {
  // Built on the first call and shared from then on, so the benchmarks all read the same bytes.
  // They call order() before their loops, which keeps the building out of the timing.
  static const std::string s = make_order();
  return s;
}

// On false the run is already marked as skipped, and the caller must return at once so that no
// label or byte count is set.
bool select_isa(benchmark::State& state) {
  const auto isa = static_cast<ScanIsa>(state.range(0));
  if (!local_server::json_detail::use_scan_isa(isa)) {
    state.SkipWithError("instruction set not available");
    return false;
  }
  return true;
}

const char* isa_name(ScanIsa isa) {
  switch (isa) {
    case ScanIsa::Scalar: return "scalar";
    case ScanIsa::Sse2: return "sse2";
    case ScanIsa::Avx2: return "avx2";
    case ScanIsa::Avx512: return "avx512";
  }
  return "?";
}

// The physical floor: one pass over the same bytes looking for a byte that
// does not occur.
void BM_memchr_scan(benchmark::State& state) {
  const std::string& s = order();
  for (auto _ : state) {
    // Passing the pointer and the result through DoNotOptimize keeps the compiler from dropping
    // the search or doing it once for all iterations.
    benchmark::DoNotOptimize(s.data());
    const void* p = std::memchr(s.data(), '\x01', s.size());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.SetLabel(std::to_string(s.size()) + " bytes");
}
BENCHMARK(BM_memchr_scan);

void BM_json_get_first(benchmark::State& state) {
  if (!select_isa(state)) return;
  const std::string& s = order();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.data());
    auto v = local_server::json_get(s, "id");
    benchmark::DoNotOptimize(v);
  }
  // The label is read back from the scanner rather than taken from the argument, so it names the
  // instruction set in force.
  state.SetLabel(isa_name(local_server::json_detail::current_scan_isa()));
}

void BM_json_get_last(benchmark::State& state) {
  if (!select_isa(state)) return;
  const std::string& s = order();
  // A skip raised before the loop makes it run zero times, so no return is needed here.
  if (!local_server::json_get(s, "hist")) state.SkipWithError("hist not found");
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.data());
    auto v = local_server::json_get(s, "hist");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.SetLabel(isa_name(local_server::json_detail::current_scan_isa()));
}

void BM_json_pick(benchmark::State& state) {
  if (!select_isa(state)) return;
  const std::string& s = order();
  for (auto _ : state) {
    // One call asks for the first member, one near the start and the last.
    auto v = local_server::json_pick(s, {"id", "status", "hist"});
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(isa_name(local_server::json_detail::current_scan_isa()));
}

void BM_json_omit(benchmark::State& state) {
  if (!select_isa(state)) return;
  const std::string& s = order();
  for (auto _ : state) {
    auto v = local_server::json_omit(s, {"obs", "garcomNome"});
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.SetLabel(isa_name(local_server::json_detail::current_scan_isa()));
}

void isas(benchmark::internal::Benchmark* b) {
  // Each value becomes the range(0) that select_isa casts back to ScanIsa. This needs Avx512 to be
  // the highest enumerator and the values to run down to 0 without gaps; sets the machine lacks
  // show up as skipped runs.
  for (int isa = static_cast<int>(ScanIsa::Avx512); isa >= 0; --isa) b->Arg(isa);
}

BENCHMARK(BM_json_get_first)->Apply(isas);
BENCHMARK(BM_json_get_last)->Apply(isas);
BENCHMARK(BM_json_pick)->Apply(isas);
BENCHMARK(BM_json_omit)->Apply(isas);

}  // namespace

BENCHMARK_MAIN();
