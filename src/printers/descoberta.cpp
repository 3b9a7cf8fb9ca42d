/*
 * Builds the list of printers a user can choose from and prints a test page on one already
 * configured. Discovery gathers spooler queues, then serial ports, then network hosts into one
 * vector, and writes it as JSON in that order. The network step derives candidate hosts from the
 * machine's private addresses and probes them from a pool of threads that share a counter and a
 * locked result list. The test page takes the other path: it loads the saved printer, renders
 * fixed lines to a byte stream, sends it and records the outcome as the printer's status.
 */
#include "printers/descoberta.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "json/json.h"
#include "printers/descoberta_os.h"
#include "printers/printers.h"
#include "text/text.h"

namespace local_server {

namespace {

struct Found {
  std::string conexao;
  std::string endereco;
  std::string nome;
};

// Expects the first octet in the top bits. The middle test compares 12 bits, so 172.16.x.x to
// 172.31.x.x match and 172.32.x.x does not.
bool is_private(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

void spooler_group(std::vector<Found>& out) {
  for (std::string& name : spooler_queue_names()) {
    // The label is built before name is moved into the entry; the other order would read a
    // moved-from string.
    std::string nome = fmt::format("{} (instalada no Windows)", name);
    out.push_back({"usb", std::move(name), std::move(nome)});
  }
}

void serial_group(std::vector<Found>& out, const DiscoverySettings& settings) {
  for (std::string& port : serial_port_names(settings)) {
    std::string nome = fmt::format("Porta {} (serial ou Bluetooth)", port);
    out.push_back({"serial", std::move(port), std::move(nome)});
  }
}

void network_group(std::vector<Found>& out, const DiscoverySettings& settings) {
  const std::vector<std::uint32_t> candidates = discovery_candidates(settings.interfaces());
  if (candidates.empty()) return;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> found;
  auto probe_worker = [&] {
    for (;;) {
      // Each worker claims the next index atomically, so no host is probed twice and a slow host
      // delays only its own worker.
      const std::size_t i = next.fetch_add(1);
      if (i >= candidates.size()) return;
      if (tcp_answers(candidates[i], settings.port, settings.probe_timeout)) {
        std::lock_guard<std::mutex> lock(mu);
        found.emplace_back(candidates[i], settings.port);
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min(candidates.size(), kMaxProbeThreads);
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(probe_worker);
    } catch (const std::system_error&) {
      break;  // the threads already started share the whole list
    }
  }
  // If not even one thread could start, the calling thread probes the whole list itself.
  if (threads.empty()) probe_worker();
  // The workers use locals of this function by reference, so all must finish before it goes on;
  // after that, found needs no lock.
  for (auto& t : threads) t.join();
  // Hits arrive in the order hosts answer; sorting by numeric address makes the output order
  // steady.
  std::sort(found.begin(), found.end());
  for (const auto& [address, port] : found) {
    const std::string text = ipv4_text(address);
    const std::string endereco = port == 9100 ? text : fmt::format("{}:{}", text, port);
    out.push_back({"rede", endereco, fmt::format("Impressora de rede em {}", text)});
  }
}

}  // namespace

std::vector<std::uint32_t> discovery_candidates(const std::vector<InterfaceAddr>& interfaces) {
  // Filled completely before any host is listed, since one interface's network may contain another
  // interface's address.
  std::set<std::uint32_t> own;
  for (const auto& i : interfaces) {
    if (is_private(i.address)) own.insert(i.address);
  }
  std::vector<std::uint32_t> out;
  std::set<std::uint32_t> listed;
  for (const auto& i : interfaces) {
    if (!is_private(i.address)) continue;
    const std::uint32_t base = i.address & 0xFFFFFF00u;
    for (std::uint32_t host = 1; host <= 254; ++host) {
      const std::uint32_t a = base | host;
      if (own.contains(a) || !listed.insert(a).second) continue;
      out.push_back(a);
    }
  }
  return out;
}

std::string discover_printers(const DiscoverySettings& settings) {
  std::vector<Found> entries;
  spooler_group(entries);
  serial_group(entries, settings);
  network_group(entries, settings);
  std::string out = "[";
  for (const auto& e : entries) {
    // The text holds more than the opening bracket only after a first entry, so no comma leads or
    // trails, and no entries gives [].
    if (out.size() > 1) out.push_back(',');
    out += fmt::format(R"({{"conexao":{},"endereco":{},"nome":{}}})", json_quote(e.conexao), json_quote(e.endereco),
                       json_quote(e.nome));
  }
  out.push_back(']');
  return out;
}

std::vector<Linha> test_page_lines(const ImpressoraCadastrada& printer) {
  const std::size_t colunas = printer_columns(printer);
  const std::string dashes(colunas, '-');
  // Grows in tens to 50 characters, enough for the 32 and 48 column cuts below. Both rulers are
  // printed whatever the printer's width; only the dashes follow it.
  std::string ruler;
  while (ruler.size() < 48) ruler += "1234567890";
  std::string setores;
  for (const auto& s : printer.setores) {
    if (!setores.empty()) setores += ", ";
    setores += s;
  }
  const ModeloImpressora& model = model_by_id(printer.modelo);
  return {
      {"TULKO", true, true, 1},
      {"Teste de impressora", true, false, 1},
      {dashes, false, false, 0},
      {fmt::format("Impressora: {}", printer.nome), false, false, 0},
      {fmt::format("Conexão:    {} · {}", printer.conexao, printer.endereco), false, false, 0},
      {fmt::format("Modelo:     {}", model.nome), false, false, 0},
      {fmt::format("Setores:    {}", setores), false, false, 0},
      {dashes, false, false, 0},
      {"Régua 58 mm (32 colunas):", false, false, 0},
      {ruler.substr(0, 32), false, false, 0},
      {"Régua 80 mm (48 colunas):", false, false, 0},
      {ruler.substr(0, 48), false, false, 0},
      {dashes, false, false, 0},
      {"Acentos: ação, pão, café, avó, você", false, false, 0},
      {"ÇÃÕÉÍÓÚ · 25° · nº 1 · 1ª", false, false, 0},
      {"Texto em negrito", true, false, 0},
      {"GRANDE", false, true, 0},
      {"centro", false, false, 1},
      {"direita", false, false, 2},
      {"Fim do teste", true, false, 1},
  };
}

std::optional<std::string> print_test_page(std::string_view printer_id) {
  // A list that cannot be loaded counts as empty, so the caller gets the not-found text.
  const auto printers = load_printers().value_or(std::vector<ImpressoraCadastrada>());
  const auto it = std::find_if(printers.begin(), printers.end(), [&](const auto& p) { return p.id == printer_id; });
  if (it == printers.end()) return std::string("impressora não encontrada");
  RenderConfig config;
  config.modelo = &model_by_id(it->modelo);
  config.colunas = printer_columns(*it);
  config.bipe = it->bipe;
  config.corte = it->corte;
  const std::string stream = render_escpos(test_page_lines(*it), config);
  auto error = send_to_printer(*it, stream);
  // Recorded on success too: an empty value replaces the error text of an earlier attempt.
  set_printer_status(it->id, error ? std::optional<std::string_view>(*error) : std::nullopt);
  return error;
}

}  // namespace local_server
