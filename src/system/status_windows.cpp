// The status figures as Windows gives them: the registry, the memory and
// version calls and the fixed drives. A figure that cannot be read stays
// absent, and the document shows its fallback.
#include <windows.h>
#include <psapi.h>

#include <filesystem>

#include "logger/logger.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "system/status.h"
#include "text/text.h"

extern "C" NTSYSAPI LONG NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

namespace local_server {

namespace {

constexpr wchar_t kProcessorKey[] = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr char kProcessorKeyText[] = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr char kVersionKeyText[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

using platform::narrow;
using platform::widen;

std::optional<std::uint32_t> registry_dword(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

std::optional<DiskSpace> disk_space(const std::wstring& path) {
  ULARGE_INTEGER available{}, total{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, &total, nullptr)) return std::nullopt;
  return DiskSpace{total.QuadPart, available.QuadPart};
}

// The data folder may not exist yet: its nearest existing ancestor stands
// on the same disk.
std::optional<DiskSpace> data_folder_space() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(platform::fs_path(data_dir()), ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (auto s = disk_space(p.wstring())) return s;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

// The fixed drives in the system's order (A: to Z:); the one whose root
// begins the program's path is marked running.
std::vector<DriveFacts> fixed_drives(const std::optional<std::string>& program) {
  std::vector<DriveFacts> out;
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
    DriveFacts d;
    d.root = narrow(root);
    d.total = disk_space(root).value_or(DiskSpace{}).total;
    d.running = program && path_under(*program, d.root);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

SystemFacts gather_system_facts() {
  SystemFacts f;
  if (auto name = platform::read_registry_string(kProcessorKeyText, "ProcessorNameString")) {
    f.processor_name = std::string(trim_unicode(*name));
  }
  f.cpu_mhz = registry_dword(kProcessorKey, L"~MHz");
  f.display_version = platform::read_registry_string(kVersionKeyText, "DisplayVersion");
  f.build_number = platform::read_registry_string(kVersionKeyText, "CurrentBuildNumber");
  if (!f.build_number) {
    // The registry value is the usual source; the kernel's own answer stands
    // in when it is missing.
    RTL_OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (RtlGetVersion(&v) == 0) f.build_number = std::to_string(v.dwBuildNumber);
  }

  f.uptime_secs = uptime_ms() / 1000;
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (GlobalMemoryStatusEx(&m)) f.machine_memory = MachineMemory{m.ullTotalPhys, m.ullAvailPhys, m.ullTotalPageFile,
                                                                 m.ullAvailPageFile};
  PROCESS_MEMORY_COUNTERS_EX pm{};
  pm.cb = sizeof pm;
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pm), sizeof pm)) {
    f.process_memory = ProcessMemory{pm.PrivateUsage, pm.WorkingSetSize, pm.PeakWorkingSetSize};
  }
  f.log_cursor = log_buffer().cursor();

  f.data_folder_space = data_folder_space();
  if (f.data_folder_space) f.data_drive_total = f.data_folder_space->total;
  const std::optional<std::string>& program = platform::program_path();
  if (program) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (GetFileAttributesExW(widen(*program).c_str(), GetFileExInfoStandard, &a)) {
      f.program_size = (static_cast<std::uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    }
  }
  f.drives = fixed_drives(program);

  f.route = default_route();
  if (f.route) f.route_cidr = interface_cidr(f.route->interface_name);
  return f;
}

}  // namespace local_server
