/*
 * Turns stored printer and job records into the values the print queue works with. load_printers
 * copies the rows under the database lock, and parse_printer fills their gaps with defaults, some
 * taken from the model table. For a job, job_lines gives what to print, job_targets where, and
 * job_sort_key its place in the order, all from the JSON or the id alone. The published printer
 * list is the shared state that changes here, and a reader-writer lock guards it.
 */
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "db/db.h"
#include "json/json.h"
#include "printers/printers.h"
#include "text/text.h"

namespace local_server {

namespace {

// The largest 32-bit value, so that ids without an order number sort after the numbered ones.
constexpr std::uint32_t kNoOrder = 4294967295u;

}  // namespace

// Counts UTF-8 characters, not bytes, and never cuts inside one: the bytes that continue a
// character, with top bits 10, are taken along with its first. "ção" cut to 2 gives "çã", which is
// 4 bytes. A shorter text comes back whole.
std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The first row is also what model_by_id falls back on, so moving another row to the top changes
// the defaults of printers with an unknown model. The table is built once and lives on, so
// references to its rows stay valid.
const std::vector<ModeloImpressora>& printer_models() {
  static const std::vector<ModeloImpressora> table = {
      {"escpos-80", "ESC/POS genérica 80 mm", "80", 0, false, true},
      {"escpos-58", "ESC/POS genérica 58 mm", "58", 0, false, false},
      {"escpos-ascii", "ESC/POS genérica, sem acentos", "80", 2, false, true},
      {"escpos-860", "ESC/POS genérica, página 860 (português)", "80", 1, false, true},
      {"epson-tm-t20", "Epson TM-T20 / T20X / T20III", "80", 0, false, true},
      {"epson-tm-t88", "Epson TM-T88 (IV, V, VI, VII)", "80", 0, false, true},
      {"epson-tm-m30", "Epson TM-m30 / m30II", "80", 0, false, true},
      {"epson-tm-t82", "Epson TM-T82 / T81", "80", 0, false, true},
      {"epson-tm-p20", "Epson TM-P20 / P60 (portátil)", "58", 0, false, false},
      {"elgin-i9", "Elgin i9", "80", 0, false, true},
      {"elgin-i8", "Elgin i8", "80", 0, false, true},
      {"elgin-i7", "Elgin i7 / i7 Plus", "80", 0, false, true},
      {"elgin-vox", "Elgin VOX / VOX+", "80", 0, false, true},
      {"elgin-rm22", "Elgin RM-22 (portátil)", "58", 0, false, false},
      {"bematech-mp4200", "Bematech MP-4200 TH (modo ESC/POS)", "80", 0, false, true},
      {"bematech-mp100s", "Bematech MP-100S TH (modo ESC/POS)", "80", 0, false, true},
      {"bematech-mp2800", "Bematech MP-2800 TH", "80", 0, false, true},
      {"daruma-dr800", "Daruma DR800", "80", 0, false, true},
      {"daruma-dr700", "Daruma DR700", "80", 0, false, true},
      {"tanca-tp650", "Tanca TP-650", "80", 0, false, true},
      {"tanca-tp550", "Tanca TP-550", "80", 0, false, true},
      {"tanca-tp450", "Tanca TP-450 (58 mm)", "58", 0, false, false},
      {"controlid-printid", "Control iD Print iD / Print iD Touch", "80", 0, false, true},
      {"sweda-si300", "Sweda SI-300 / SI-250", "80", 0, false, true},
      {"gertec-g250", "Gertec G250", "80", 0, false, true},
      {"knup-kp-im607", "Knup KP-IM607 / KP-IM606", "80", 0, false, true},
      {"diebold-tsp143", "Diebold Nixdorf TSP143", "80", 0, false, true},
      {"bixolon-srp350", "Bixolon SRP-350 / SRP-330", "80", 0, false, true},
      {"citizen-cts310", "Citizen CT-S310 / CT-E351", "80", 0, false, true},
      {"rongta-rp80", "Rongta RP80 / RP326", "80", 0, false, true},
      {"xprinter-xp80", "Xprinter XP-80 / XP-N160 / XP-Q200", "80", 0, false, true},
      {"xprinter-xp58", "Xprinter XP-58 / XP-P300 (58 mm)", "58", 0, false, false},
      {"hprt-tp805", "HPRT TP805 / TP806", "80", 0, false, true},
      {"gprinter-gp80", "Gprinter GP-80 / GP-L80", "80", 0, false, true},
      {"pos-58", "POS-58 / MTP-II / PT-210 (portátil Bluetooth)", "58", 0, false, false},
      {"goojprt-pt210", "Goojprt PT-210 / MTP-3", "58", 0, false, false},
      {"zjiang-58", "Zjiang ZJ-5802 / ZJ-5890", "58", 0, false, false},
      {"sunmi", "Sunmi (impressora embutida, Bluetooth 00:11:22:33:44:55)", "58", 0, false, false},
      {"positivo-l400", "Positivo / Stone / PagSeguro (impressora do POS Android)", "58", 0, false, false},
      {"star-tsp100", "Star TSP100 / TSP143 (Star Line Mode)", "80", 2, true, true},
      {"star-tsp650", "Star TSP650 / TSP654 (Star Line Mode)", "80", 2, true, true},
      {"star-mcp31", "Star mC-Print3 / mC-Print2", "80", 2, true, true},
      {"star-sm-l200", "Star SM-L200 / SM-S230i (portátil)", "58", 2, true, true},
  };
  return table;
}

const ModeloImpressora& model_by_id(std::string_view id) {
  const auto& table = printer_models();
  for (const auto& row : table) {
    if (row.id == id) return row;
  }
  return table.front();
}

std::string printer_models_json() {
  std::string out = "[";
  for (const auto& row : printer_models()) {
    // Beyond the opening bracket, any length means a row has been written and a comma is due.
    if (out.size() > 1) out.push_back(',');
    out += fmt::format(R"({{"id":{},"nome":{},"papel":"{}","corte":{}}})", json_quote(row.id), json_quote(row.nome),
                       row.papel, row.corte ? "true" : "false");
  }
  out.push_back(']');
  return out;
}

// Gives none for invalid UTF-8 and for a record marked as deleted; fields that are missing get a
// default instead of failing the record.
std::optional<ImpressoraCadastrada> parse_printer(std::string_view id, std::string_view json) {
  if (!utf8_valid(json)) return std::nullopt;
  if (json_get(json, "deleted") == std::optional<std::string_view>("true")) return std::nullopt;
  auto text_or = [&](std::string_view key, std::string_view fallback) {
    auto s = json_get_string(json, key);
    return s ? std::move(*s) : std::string(fallback);
  };
  ImpressoraCadastrada p;
  p.id = std::string(id);
  p.nome = text_or("nome", id);
  p.conexao = text_or("conexao", "rede");
  p.endereco = text_or("endereco", "");
  p.modelo = text_or("modelo", "escpos-80");
  // Looked up before paper and cut are read, since it supplies their defaults. An unknown model
  // keeps its own text in `modelo` but takes those of the first row.
  const ModeloImpressora& model = model_by_id(p.modelo);
  const auto papel = json_get_string(json, "papel");
  p.papel = papel && (*papel == "58" || *papel == "80") ? *papel : std::string(model.papel);
  if (auto raw = json_get(json, "setores"); raw && raw->starts_with('[')) p.setores = json_string_list(*raw);
  p.reserva = text_or("reserva", "");
  const auto raw = [&](std::string_view key) { return json_get(json, key).value_or(std::string_view()); };
  p.bipe = raw("bipe") == "true";
  const std::string_view corte = raw("corte");
  // Three cases: an explicit true or false wins, and a missing or other value follows the model.
  p.corte = corte == "true" ? true : corte == "false" ? false : model.corte;
  // Active unless the record says false, whereas `bipe` needs an explicit true.
  p.ativa = raw("ativa") != "false";
  p.vias = 1;
  // The copies are cut to a whole number and held between 1 and 5: 2.9 gives 2, 0 gives 1 and 9
  // gives 5. NaN must be kept out because it passes both comparisons and has no valid conversion
  // to an integer; the limits are applied before the cast for the same reason.
  if (auto v = json_number_f64(raw("vias")); v && !std::isnan(*v)) {
    const double t = std::trunc(*v);
    p.vias = t <= 1 ? 1 : t >= 5 ? 5 : static_cast<std::uint8_t>(t);
  }
  return p;
}

// None means the store could not be read, an empty list that no printer is configured.
// PrintQueue::pass relies on the difference: it keeps the published list in the first case and
// publishes an empty one in the second.
std::optional<std::vector<ImpressoraCadastrada>> load_printers() {
  RecordList rows;
  {
    DbGuard db = lock_db();
    auto listed = db.list_records(Collection::Impressoras);
    if (!listed) return std::nullopt;
    rows = std::move(*listed);
  }
  std::vector<ImpressoraCadastrada> out;
  out.reserve(rows.size());
  for (const auto& [id, json] : rows) {
    if (auto p = parse_printer(id, json)) out.push_back(std::move(*p));
  }
  return out;
}

// An element that is not an object gives a default line, and job_lines still adds it, so the
// number of lines stays that of the array.
Linha next_print_line(std::string_view element) {
  Linha line;
  if (!element.starts_with('{')) return line;
  if (auto t = json_get_string(element, "t")) line.text = std::move(*t);
  line.bold = json_get(element, "b") == std::optional<std::string_view>("true");
  line.large = json_get(element, "g") == std::optional<std::string_view>("true");
  const auto a = json_get_string(element, "a");
  // "c" gives 1 and "r" gives 2; a missing or other value gives 0.
  line.align = !a ? 0 : *a == "c" ? 1 : *a == "r" ? 2 : 0;
  return line;
}

std::vector<Linha> job_lines(std::string_view job_json) {
  std::vector<Linha> out;
  const auto raw = json_get(job_json, "lines");
  // A job with no "lines" array gives an empty list, not an error.
  if (!raw || !raw->starts_with('[')) return out;
  JsonArrayIter it(*raw);
  while (auto element = it.next()) out.push_back(next_print_line(*element));
  return out;
}

// The pointers lead into `printers`, which must outlive the result and stay unchanged while it is
// used.
std::vector<const ImpressoraCadastrada*> job_targets(const std::vector<ImpressoraCadastrada>& printers,
                                                     std::string_view job_json) {
  std::vector<const ImpressoraCadastrada*> out;
  const auto named = json_get_string(job_json, "impressora");
  // A printer named by the job decides alone: the sector is not looked at, and an inactive printer
  // is still chosen. If no printer has that id, the result is empty.
  if (named && !named->empty()) {
    for (const auto& p : printers) {
      if (p.id == *named) out.push_back(&p);
    }
    return out;
  }
  const std::string setor = json_get_string(job_json, "setor").value_or(std::string());
  for (const auto& p : printers) {
    if (!p.ativa) continue;
    for (const auto& s : p.setores) {
      if (s == setor) {
        out.push_back(&p);
        // One match is enough; without the break a sector listed twice would print the job twice
        // on that printer.
        break;
      }
    }
  }
  return out;
}

// "12.3" gives {12, 3} and "12" gives {12, 0}, so a whole order comes before its pieces; "abc.2"
// gives {kNoOrder, 2}. Comparing numbers puts order 9 before order 10.
std::pair<std::uint32_t, std::uint32_t> job_sort_key(std::string_view id) {
  const std::size_t dot = id.find('.');
  const std::string_view prefix = id.substr(0, dot);
  const std::uint32_t order = parse_u32_decimal(prefix).value_or(kNoOrder);
  const std::uint32_t piece = dot == std::string_view::npos ? 0 : parse_u32_decimal(id.substr(dot + 1)).value_or(0);
  return {order, piece};
}

bool ListaImpressoras::publish(std::vector<ImpressoraCadastrada> list) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // The first publication counts as a change even when the list is empty. The comparison has to
  // come before the move below.
  const bool changed = !published_ || list != list_;
  list_ = std::move(list);
  published_ = true;
  return changed;
}

bool ListaImpressoras::published() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return published_;
}

// Also clears the published mark, so the next publish reports a change whatever its list holds.
void ListaImpressoras::reset() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  published_ = false;
  list_.clear();
}

ListaImpressoras& printer_list() {
  static ListaImpressoras list;
  return list;
}

}  // namespace local_server
