// The last outcome of every printer, by id: set by every print and every
// test page, read for the printers' status document.
#include <mutex>

#include "printers/printers.h"

namespace local_server {

namespace {

struct StatusMap {
  std::mutex mu;
  std::map<std::string, EstadoImpressora> entries;
};

StatusMap& status_map() {
  static StatusMap map;
  return map;
}

}  // namespace

void set_printer_status(std::string_view printer_id, std::optional<std::string_view> error) {
  auto& map = status_map();
  std::lock_guard<std::mutex> lock(map.mu);
  map.entries[std::string(printer_id)] =
      EstadoImpressora{!error, error ? std::string(*error) : std::string(), std::chrono::steady_clock::now()};
}

std::map<std::string, EstadoImpressora> printer_status_snapshot() {
  auto& map = status_map();
  std::lock_guard<std::mutex> lock(map.mu);
  return map.entries;
}

void with_printer_status(const std::function<void(const std::map<std::string, EstadoImpressora>&)>& f) {
  auto& map = status_map();
  std::lock_guard<std::mutex> lock(map.mu);
  f(map.entries);
}

void clear_printer_status() {
  auto& map = status_map();
  std::lock_guard<std::mutex> lock(map.mu);
  map.entries.clear();
}

}  // namespace local_server
