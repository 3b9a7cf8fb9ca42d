// validate_record on typical records of 1 to 3 KB.
#include <benchmark/benchmark.h>

#include <string>

#include "validate/validate.h"

namespace {

using local_server::validate_record;

// Four builders produce JSON text for an order, a tab, a product and a user, and run() times the
// validator on each. A builder runs once per benchmark call, ahead of the timed loop, so string
// building is not measured. The validator is first tried once outside the loop, and a message from
// it skips the benchmark, so the figures describe records that are accepted. Size and throughput
// are reported together, which lets records of different lengths be compared.
std::string order_record() {
  std::string items;
  for (int i = 0; i < 12; ++i) {
    if (i) items += ",";
    items += R"({"id":"p)" + std::to_string(100 + i) +
             R"(","name":"X-Burguer da casa com bacon","qty":2,"price":32.5,"obs":"sem cebola, ponto da carne mal passado","sector":"cozinha","g":[{"n":"Molho","v":"barbecue"}]})";
  }
  return R"({"id":"8812","cmd":42,"mesa":"12","waiter":"w17","status":"preparo","at":1718900000000,"aposImpressao":"pronto","obs":"cliente com pressa","items":[)" +
         items + "]}";
}

// The three arrays are built apart and then spliced into the fixed text: 6 payments, 8 parts and
// 40 order ids. The comma goes before each element but the first, since JSON allows none at the
// end.
std::string tab_record() {
  std::string pay;
  for (int i = 0; i < 6; ++i) {
    if (i) pay += ",";
    // The loop counter becomes the last digit of the number: i = 3 gives 1718900003.
    pay += R"({"k":"pix","v":45.9,"at":171890000)" + std::to_string(i) + R"(,"by":"w17","obs":"parte da mesa"})";
  }
  std::string parts;
  for (int i = 0; i < 8; ++i) {
    if (i) parts += ",";
    // Bare numbers, 20 to 27, unlike the order ids below, which are quoted strings.
    parts += std::to_string(20 + i);
  }
  std::string orders;
  for (int i = 0; i < 40; ++i) {
    if (i) orders += ",";
    // The pieces join into one quoted id: i = 0 gives "8810" and i = 39 gives "8849".
    orders += "\"88";
    orders += std::to_string(10 + i);
    orders += "\"";
  }
  return R"({"num":42,"ident":"Mesa 12 - aniversario","waiter":"w17","open":1718900000000,"direta":false,"pessoas":6,"disc":{"pct":10,"ok":"g1","motivo":"cliente frequente"},"taxa":true,"pay":[)" +
         pay + R"(],"parts":[)" + parts + R"(],"pedidos":[)" + orders +
         R"(],"hist":[{"at":1718900000000,"ev":"abriu","by":"w17"},{"at":1718900100000,"ev":"transferiu","by":"g1"},{"at":1718900200000,"ev":"desconto","by":"g1"},{"at":1718900300000,"ev":"parcial","by":"w17"}],"cliente":{"nome":"Carlos Pereira","tel":"+55 11 99876-5432","doc":"123.456.789-00"},"obs":"mesa junta com a 13; conta dividida em partes iguais"})";
}

std::string product_record() {
  std::string g;
  // The separator is wrapped in a std::string so that + joins text; two plain literals could not
  // be added. The first pass gives "grupo0" with no comma, the last ,"grupo9".
  for (int i = 0; i < 10; ++i) g += std::string(i ? "," : "") + "\"grupo" + std::to_string(i) + "\"";
  return R"({"id":"p101","name":"Pizza grande de calabresa com catupiry","desc":"Molho de tomate artesanal, mussarela, calabresa fatiada, cebola roxa, catupiry original e oregano. Acompanha azeite temperado e pimenta calabresa a parte. Serve bem tres pessoas com fome.","code":"PZ101","cat":"Pizzas salgadas","sector":"forno","img":"https://cdn.example.invalid/img/produtos/p101-pizza-grande-calabresa-catupiry.webp","price":79.9,"cost":31.2,"stock":48,"active":true,"g":[)" +
         g + R"(],"tamanhos":[{"n":"Broto","p":39.9},{"n":"Media","p":59.9},{"n":"Grande","p":79.9}],"tags":["picante","mais pedido","sem lactose nao"],"ingredientes":[{"n":"mussarela","q":250,"u":"g"},{"n":"calabresa","q":180,"u":"g"},{"n":"catupiry","q":120,"u":"g"},{"n":"cebola roxa","q":60,"u":"g"},{"n":"molho de tomate","q":150,"u":"ml"},{"n":"massa grande","q":1,"u":"un"}],"nutri":{"kcal":2480,"prot":96,"carb":240,"gord":118,"sodio":4200},"disp":{"seg":true,"ter":true,"qua":true,"qui":true,"sex":true,"sab":true,"dom":false,"ini":"18:00","fim":"23:30"},"imprimir":["cozinha","forno"],"atualizado":1718900000000})";
}

// Fixed text with no loop. Its size comes from many small nested values, such as shift objects and
// string arrays, so the parser meets a different mix from the long repeated lists of the order and
// the tab.
std::string user_record() {
  return R"({"id":"w17","name":"Joana Aparecida dos Santos","ini":"JAS","role":"Garcom","roles":["Garcom","Caixa"],"perms":["pay","clients","transfer"],"active":true,"pinHash":"pbkdf2$sha256$100000$9f0c1e2d3b4a59687766554433221100$4f2b8e9d0c1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4","tel":"+55 11 91234-5678","email":"joana.santos@example.invalid","admissao":"2023-02-01","setores":["salao","varanda"],"metas":{"mes":15000,"dia":600},"pref":{"tema":"escuro","fonte":16,"som":true,"avisos":["pedido pronto","chamado de mesa","conta pedida"]},"obs":"Prefere turno da noite. Folga as tercas. Treinada no caixa e no delivery. Cobre o bar quando necessario.","turnos":[{"d":"seg","ini":"18:00","fim":"23:59"},{"d":"qua","ini":"18:00","fim":"23:59"},{"d":"qui","ini":"18:00","fim":"23:59"},{"d":"sex","ini":"17:00","fim":"23:59"},{"d":"sab","ini":"11:00","fim":"23:59"},{"d":"dom","ini":"11:00","fim":"16:00"}],"mesas":["1","2","3","4","5","6","7","8","9","10","11","12"],"ultimoAcesso":1718900000000,"aparelho":"tablet-salao-2"})";
}

// The collection name travels with the text because the validator takes both; the id argument is
// "1" in each case, whatever id the text holds.
void run(benchmark::State& state, const char* col, const std::string& text) {
  state.counters["bytes"] = static_cast<double>(text.size());
  // A value here is the rejection message. Checking before the loop matters: a rejected record
  // might return early and show a misleadingly short time.
  if (auto m = validate_record(col, "1", text)) {
    state.SkipWithError(m->c_str());
    return;
  }
  for (auto _ : state) {
    auto r = validate_record(col, "1", text);
    // Keeps the result in use, so the optimizer cannot drop the call being timed.
    benchmark::DoNotOptimize(r);
  }
  // Total bytes over the run: 1000 iterations of a 2000-byte record count as 2,000,000, from which
  // the library derives bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The temporary string lives until run() returns, so the reference it takes stays valid through
// the whole loop. The collection name must match the builder's record.
void BM_ValidateOrder(benchmark::State& s) { run(s, "pedidos", order_record()); }
void BM_ValidateTab(benchmark::State& s) { run(s, "comandas", tab_record()); }
void BM_ValidateProduct(benchmark::State& s) { run(s, "produtos", product_record()); }
void BM_ValidateUser(benchmark::State& s) { run(s, "usuarios", user_record()); }

BENCHMARK(BM_ValidateOrder);
BENCHMARK(BM_ValidateTab);
BENCHMARK(BM_ValidateProduct);
BENCHMARK(BM_ValidateUser);

}  // namespace

BENCHMARK_MAIN();
