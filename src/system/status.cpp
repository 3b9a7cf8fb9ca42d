/*
 * Turns one facts structure into the status JSON by appending to a single string, section after
 * section, so the order of the calls is the order of the keys. Absent figures become 0, an empty
 * text or null on the way, and differences of sizes stop at zero instead of wrapping round.
 * Nothing is read from the machine here; the same facts give the same document. The path
 * comparison at the end serves the code that marks which drive holds the program.
 */
#include "system/status.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "json/json.h"
#include "platform/platform.h"
#include "system/version.h"

namespace local_server {

namespace {

// The operands are unsigned and sampled separately, so b can exceed a; a plain subtraction would
// then give a huge number.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void push_number(std::string& out, std::string_view key, std::uint64_t value) {
  json_push_key(out, key);
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// `raw` goes in unquoted and unescaped, so it must already be valid JSON, such as `null`.
void push_raw(std::string& out, std::string_view key, std::string_view raw) {
  json_push_key(out, key);
  out += raw;
}

void push_used_size(std::string& out, std::string_view key, std::uint64_t used, std::uint64_t size) {
  json_push_key(out, key);
  // Doubled braces print as single ones: used 3 and size 8 give {"used":3,"size":8}.
  fmt::format_to(std::back_inserter(out), "{{\"used\":{},\"size\":{}}}", used, size);
}

}  // namespace

std::string status_revision(const std::optional<std::string>& display_version,
                            const std::optional<std::string>& build_number) {
  const std::string_view build = build_number ? std::string_view(*build_number) : std::string_view{};
  if (display_version) return fmt::format("Windows {} (build {})", *display_version, build);
  return fmt::format("Windows (build {})", build);
}

void push_memory_region(std::string& out, std::string_view name, std::uint64_t used, std::uint64_t size) {
  json_push_separator(out);
  out += "{\"name\":";
  out += json_quote(name);
  // In the final `{}}}` the first pair is the placeholder; the other two braces print the one that
  // closes the object.
  fmt::format_to(std::back_inserter(out), ",\"used\":{},\"size\":{}}}", used, size);
}

namespace {

void push_board(std::string& out, const SystemFacts& f) {
  json_push_key(out, "board");
  out += '{';
  json_push_string(out, "module", "Windows");
  json_push_string(out, "chip", f.processor_name ? std::string_view(*f.processor_name) : std::string_view{});
  json_push_string(out, "revision", status_revision(f.display_version, f.build_number));
  push_number(out, "cpuMhz", f.cpu_mhz.value_or(0));
  json_push_string(out, "mac", "");
  json_push_string(out, "firmware", kVersion);
  push_number(out, "uptimeSecs", f.uptime_secs);
  out += '}';
}

void push_memory(std::string& out, const SystemFacts& f) {
  const MachineMemory mem = f.machine_memory.value_or(MachineMemory{});
  const ProcessMemory proc = f.process_memory.value_or(ProcessMemory{});
  const std::uint64_t phys_in_use = minus_or_zero(mem.total_phys, mem.avail_phys);
  const std::uint64_t swap_size = minus_or_zero(mem.total_page, mem.total_phys);
  // Swap is derived from the commit figures. With total_phys 16, avail_phys 10, total_page 20 and
  // avail_page 13, 6 of RAM is in use, the swap size is 4, and 7 committed less those 6 leaves 1
  // of swap used. The minimum keeps used from exceeding the size.
  const std::uint64_t swap_used =
      std::min(swap_size, minus_or_zero(minus_or_zero(mem.total_page, mem.avail_page), phys_in_use));

  json_push_key(out, "memory");
  out += '{';
  json_push_key(out, "mainSram");
  out += '{';
  push_number(out, "size", mem.total_phys);
  push_number(out, "ramCode", 0);
  push_number(out, "data", proc.private_bytes);
  push_number(out, "bss", 0);
  push_used_size(out, "stack", 0, kStatusStackSize);
  push_raw(out, "stackPeak", "null");
  // What remains of physical memory after the `data` and `stack` sizes shown above; zero if they
  // exceed it.
  push_number(out, "other", minus_or_zero(mem.total_phys, proc.private_bytes + kStatusStackSize));
  out += '}';
  json_push_key(out, "heap");
  out += '{';
  push_number(out, "used", phys_in_use);
  push_number(out, "size", mem.total_phys);
  push_number(out, "peak", proc.peak_working_set);
  json_push_key(out, "regions");
  out += '[';
  push_memory_region(out, "Processo tulko (residente)", proc.working_set, mem.total_phys);
  push_memory_region(out, "Swap", swap_used, swap_size);
  out += "]}";
  push_used_size(out, "rtcFast", 0, 0);
  push_used_size(out, "rtcSlow", 0, 0);
  // The cursor may pass the size of the log, so the used part is capped at that size.
  push_used_size(out, "logHistory", std::min(f.log_cursor, kStatusLogSize), kStatusLogSize);
  push_raw(out, "psram", "null");
  out += '}';
}

void push_flash(std::string& out, const SystemFacts& f) {
  const std::uint64_t chip_size = f.data_drive_total.value_or(0);
  json_push_key(out, "flash");
  out += '{';
  push_number(out, "chipSize", chip_size);
  if (f.program_size) {
    push_used_size(out, "firmware", *f.program_size, chip_size);
  } else {
    push_raw(out, "firmware", "null");
  }
  json_push_key(out, "partitions");
  out += '[';
  for (const auto& d : f.drives) {
    json_push_separator(out);
    out += '{';
    json_push_string(out, "label", d.root);
    json_push_string(out, "kind", "dados");
    push_number(out, "offset", 0);
    push_number(out, "size", d.total);
    json_push_bool(out, "running", d.running);
    out += '}';
  }
  out += "]}";
}

void push_database(std::string& out, const SystemFacts& f) {
  std::uint64_t records_size = 0;
  if (f.data_folder_space) {
    const auto& s = *f.data_folder_space;
    // The two subtractions amount to the available space, capped at the total: total 100 and
    // available 30 give 70, then 30; available 120 gives 0, then 100.
    records_size = minus_or_zero(s.total, minus_or_zero(s.total, s.available));
  }
  json_push_key(out, "database");
  out += '{';
  push_number(out, "recordsSize", records_size);
  push_used_size(out, "history", std::min(f.history_bytes, kStatusHistorySize), kStatusHistorySize);
  out += '}';
}

void push_network(std::string& out, const SystemFacts& f) {
  json_push_key(out, "network");
  out += '{';
  json_push_string(out, "hostname", "tulko.local");
  std::optional<std::string_view> ip;
  // Holds the text that the view passed to `json_push_string` points into, so it must live until
  // that call is done. `ip` needs no such copy, as it views a string owned by `f`.
  std::optional<std::string> gateway;
  if (f.route) {
    if (f.route_cidr) ip = *f.route_cidr;
    gateway = ipv4_text(f.route->gateway);
  }
  json_push_string(out, "ip", ip);
  json_push_string(out, "gateway", gateway ? std::optional<std::string_view>(*gateway) : std::nullopt);
  push_raw(out, "rssi", "null");
  out += '}';
}

}  // namespace

std::string system_status_json(const SystemFacts& f) {
  std::string out;
  // Only a starting capacity; a long list of drives makes the string grow.
  out.reserve(1024);
  out += '{';
  push_board(out, f);
  push_memory(out, f);
  push_flash(out, f);
  push_database(out, f);
  push_network(out, f);
  json_push_bool(out, "radio433", f.radio433);
  out += '}';
  return out;
}

// Comparing components rather than characters keeps /database from counting as under /data. A path
// equal to the root counts as under it. Links and `..` are not resolved, so both paths must be
// spelled alike.
bool path_under(std::string_view path, std::string_view root) {
  const std::filesystem::path p = platform::fs_path(path), r = platform::fs_path(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // the empty element after a trailing separator
    // The path ended before the root did, or they part at this component.
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  // An empty root has no components for the loop to reject, and would otherwise contain every
  // path.
  return !root.empty();
}

}  // namespace local_server
