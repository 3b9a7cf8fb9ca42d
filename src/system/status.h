// The system status document the app shows to administrators: the machine's
// and the process's figures under the keys of a small board (main RAM, heap,
// flash partitions, radio). The document is built from a plain facts
// structure, so every fallback is decided in one place; the Linux gathering
// fills the structure from /proc, os-release, uname, the mount table and the
// network module. The figures that belong to the store (history bytes) and
// to the radio receivers are filled by their owners (see http/routes.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

namespace local_server {

inline constexpr std::uint64_t kStatusStackSize = 8388608;
inline constexpr std::uint64_t kStatusLogSize = 65536;
inline constexpr std::uint64_t kStatusHistorySize = 512000;

// The machine's memory in the form the document was designed for: physical
// memory, and the commit limit ("page file") with what is still available of it.
struct MachineMemory {
  std::uint64_t total_phys = 0;
  std::uint64_t avail_phys = 0;
  std::uint64_t total_page = 0;
  std::uint64_t avail_page = 0;
};

struct ProcessMemory {
  std::uint64_t private_bytes = 0;  // memory the process holds for itself
  std::uint64_t working_set = 0;
  std::uint64_t peak_working_set = 0;
};

// One local disk (a mounted block device that is not removable).
struct DriveFacts {
  std::string root;  // where it is mounted
  std::uint64_t total = 0;
  bool running = false;  // holds the running program
};

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // free bytes this process may use
};

// Everything the document shows; each absent figure takes its fallback.
struct SystemFacts {
  std::optional<std::string> processor_name;   // board.chip ("" when absent)
  std::optional<std::string> display_version;  // the system's display name
  std::optional<std::string> build_number;     // the system's build
  std::optional<std::uint32_t> cpu_mhz;        // 0 when absent
  std::uint64_t uptime_secs = 0;
  std::optional<MachineMemory> machine_memory;  // all figures 0 when absent
  std::optional<ProcessMemory> process_memory;  // all figures 0 when absent
  std::uint64_t log_cursor = 0;
  std::optional<std::uint64_t> data_drive_total;  // flash.chipSize, 0 when absent
  std::optional<std::uint64_t> program_size;      // flash.firmware, null when absent
  std::vector<DriveFacts> drives;
  std::optional<DiskSpace> data_folder_space;     // database.recordsSize, 0 when absent
  std::optional<DefaultRoute> route;
  std::optional<std::string> route_cidr;          // of the route's interface
  std::uint64_t history_bytes = 0;
  bool radio433 = false;
};

// The document: compact JSON with every key in its fixed order.
std::string system_status_json(const SystemFacts& facts);

// board.revision: "Windows {} (build {})" with the display version, or
// "Windows (build {})" without it; a missing build gives an empty text.
std::string status_revision(const std::optional<std::string>& display_version,
                            const std::optional<std::string>& build_number);

// Appends {"name":…,"used":…,"size":…}, with a comma before it when needed.
void push_memory_region(std::string& out, std::string_view name, std::uint64_t used, std::uint64_t size);

// Everything but the history bytes and the radio flag, read now from the
// machine: /proc/cpuinfo, /etc/os-release, uname, /proc/meminfo,
// /proc/self/status, the mount table with statvfs, the program file and the
// default route. Never fails.
SystemFacts gather_system_facts();

// ---- readers of the Linux sources (pure, for tests) ----

// "model name" and "cpu MHz" of the first processor.
struct CpuInfo {
  std::optional<std::string> model;
  std::optional<std::uint32_t> mhz;
};
CpuInfo parse_cpuinfo(std::string_view text);
// PRETTY_NAME, unquoted.
std::optional<std::string> parse_os_release(std::string_view text);
// MemTotal, MemAvailable, SwapTotal, SwapFree; none without the first two.
std::optional<MachineMemory> parse_meminfo(std::string_view text);
// VmRSS, VmHWM, RssAnon + VmSwap; none without VmRSS.
std::optional<ProcessMemory> parse_proc_status(std::string_view text);

struct MountEntry {
  std::string device;
  std::string mount_point;  // octal escapes (\040) decoded
};
std::vector<MountEntry> parse_mounts(std::string_view text);

// Whether `path` lies under `root`, compared component by component.
bool path_under(std::string_view path, std::string_view root);

}  // namespace local_server
