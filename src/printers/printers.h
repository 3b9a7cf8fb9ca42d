// Receipt printers: the configured printers and the fixed model table, print
// jobs and their lines, which printers serve a job and in which order jobs
// go, the ESC/POS and Star Line Mode rendering, one job printed on one
// printer, and the last outcome of every printer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <array>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace local_server {

// ---- records ----

struct ModeloImpressora {
  std::string_view id;
  std::string_view nome;
  std::string_view papel;  // "58" or "80"
  std::uint8_t pagina = 0;  // 0: page 850, 1: page 860, 2: ASCII folds, no code-page command
  bool star = false;        // Star Line Mode instead of ESC/POS
  bool corte = true;
};

inline constexpr std::size_t kModelCount = 43;

// The whole table, row 0 first (the default).
const std::vector<ModeloImpressora>& printer_models();
// The row whose id equals `id` byte for byte, else row 0.
const ModeloImpressora& model_by_id(std::string_view id);
// [{"id":..,"nome":..,"papel":"80","corte":true},...] in table order.
std::string printer_models_json();

struct ImpressoraCadastrada {
  std::string id;
  std::string nome;
  std::string conexao;
  std::string endereco;  // untrimmed
  std::string modelo;
  std::string papel;
  std::vector<std::string> setores;
  std::string reserva;
  bool bipe = false;
  bool corte = true;
  bool ativa = true;
  std::uint8_t vias = 1;
  bool operator==(const ImpressoraCadastrada&) const = default;
};

// None for a record marked deleted or whose bytes are not UTF-8.
std::optional<ImpressoraCadastrada> parse_printer(std::string_view id, std::string_view json);

// Collection `impressoras` read afresh under the database lock (which the
// caller must not hold), in the store's listing order. None on a store error.
std::optional<std::vector<ImpressoraCadastrada>> load_printers();

struct Linha {
  std::string text;
  bool bold = false;
  bool large = false;
  std::uint8_t align = 0;  // 0 left, 1 centre, 2 right
  bool operator==(const Linha&) const = default;
};

// One element of a job's "lines".
Linha next_print_line(std::string_view element);
// Every element of the job's "lines" (none when absent or not an array).
std::vector<Linha> job_lines(std::string_view job_json);

// The printers that serve a job: those named by a non-empty "impressora"
// (active or not), else the active printers whose sectors hold "setor".
std::vector<const ImpressoraCadastrada*> job_targets(const std::vector<ImpressoraCadastrada>& printers,
                                                     std::string_view job_json);

// (order number, piece) of a job id; non-numeric prefixes share 4294967295.
std::pair<std::uint32_t, std::uint32_t> job_sort_key(std::string_view id);

// The printer list the queue publishes at every pass and the print-station
// routes read. Not published at all before the queue's first good load.
class ListaImpressoras {
 public:
  // Replaces the list; true when it differs from the one it replaces (or is
  // the first).
  bool publish(std::vector<ImpressoraCadastrada> list);
  bool published() const;
  // Runs f(list) under the read lock.
  template <typename F>
  auto with_list(F&& f) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return f(list_);
  }
  // Tests only: back to the unpublished state.
  void reset();

 private:
  mutable std::shared_mutex mu_;
  bool published_ = false;
  std::vector<ImpressoraCadastrada> list_;
};

ListaImpressoras& printer_list();

// The first `n` characters (code points) of a UTF-8 text: error texts are
// stored and shown cut to 120 characters.
std::string cut_chars(std::string_view text, std::size_t n);

// ---- rendering ----

struct RenderConfig {
  std::size_t colunas = 48;
  const ModeloImpressora* modelo = nullptr;  // null: row 0
  bool bipe = false;
  bool corte = true;
  bool cont = false;
};

std::string render_escpos(const std::vector<Linha>& lines, const RenderConfig& config);

// Characters per line for a printer's paper.
std::size_t printer_columns(const ImpressoraCadastrada& printer);

// Renders the lines (behind the reserve banner when `failed_name` is given),
// sends the copies and notes the outcome. The connection's error text, or
// nothing.
std::optional<std::string> print_job(const ImpressoraCadastrada& printer, const std::vector<Linha>& lines,
                                     bool cont, bool has_pieces,
                                     std::optional<std::string_view> failed_name = std::nullopt);

// ---- printer status ----

struct EstadoImpressora {
  bool ok = true;
  std::string erro;
  std::chrono::steady_clock::time_point quando;
};

void set_printer_status(std::string_view printer_id, std::optional<std::string_view> error);
// A copy of the map, ordered by printer id.
std::map<std::string, EstadoImpressora> printer_status_snapshot();
// Runs f(map) under the map's mutex (which may take the database lock inside).
void with_printer_status(const std::function<void(const std::map<std::string, EstadoImpressora>&)>& f);
// Tests only.
void clear_printer_status();

// ---- connections ----

// Deadlines of one send; tests shorten them.
struct ConnectionTimings {
  std::chrono::milliseconds tcp_connect{5000};
  std::chrono::milliseconds write{20000};     // TCP send time-out; serial and Bluetooth whole send
  std::chrono::milliseconds tcp_linger{200};  // pause before the TCP socket is closed
  std::chrono::milliseconds bt_linger{500};
  std::string device_dir = "/dev";  // where serial port names are looked up
};
ConnectionTimings& connection_timings();

// Delivers one finished stream over the printer's connection. The error
// text, or nothing.
std::optional<std::string> send_to_printer(const ImpressoraCadastrada& printer, std::string_view bytes);

// The number of a serial port name COM1..COM32 (no leading zero); none for
// anything else.
std::optional<unsigned> com_port_number(std::string_view port);

// The device path of an allowed serial port name (COM1..COM32 or a bare
// ttyS/ttyUSB/ttyACM/rfcomm name with 1 to 3 digits) under `dir`; none for
// anything else.
std::optional<std::string> serial_device_path(std::string_view port, std::string_view dir);

// The six bytes of a Bluetooth address, most significant first, and its
// channel; or the error text.
struct BluetoothTarget {
  std::array<std::uint8_t, 6> address{};
  std::uint8_t channel = 1;
};
std::variant<BluetoothTarget, std::string> parse_bluetooth_address(std::string_view address);

// "<system text> (os error N)".
std::string os_error_text(int err);

}  // namespace local_server
