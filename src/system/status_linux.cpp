// The status figures as Linux gives them. Each source is read on its own; a
// source that cannot be read leaves its figures absent, and the document
// shows their fallbacks.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "logger/logger.h"
#include "platform/platform.h"
#include "system/status.h"
#include "text/text.h"

namespace local_server {

namespace {

std::optional<std::string> read_text_file(const char* path) { return platform::read_file(path, 1 << 20); }

// Calls f(line) for every line of the text.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  // Blank lines inside the text are passed on, but a final newline adds no empty line after it.
  // The loop cannot be stopped by `f`: a `return` in the callback only moves on to the next line.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "key<blanks>: value" lines of /proc/cpuinfo and the "Key: value" lines of
// /proc/meminfo and /proc/self/status.
std::optional<std::string_view> colon_value(std::string_view line, std::string_view key) {
  // After the key only blanks may stand before the colon, so a longer key that merely begins with
  // this one is refused. "cpu MHz", two tabs and ": 2400.000" give "2400.000". The first colon
  // splits the line; later ones stay in the value.
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !trim_ascii(rest.substr(0, colon)).empty()) return std::nullopt;
  return trim_ascii(rest.substr(colon + 1));
}

// "12345 kB" in bytes.
std::optional<std::uint64_t> kib_value(std::string_view value) {
  // Parsing stops at the first character that is no digit, so the unit is left unread and
  // unchecked. Leading blanks would fail, which is why callers pass the trimmed result of
  // `colon_value`. "16 kB" gives 16384.
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  // Checked before multiplying, since the product would wrap; such a value becomes the largest one
  // instead.
  if (n > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
  return n * 1024;
}

std::optional<DiskSpace> disk_space(const std::string& path) {
  struct statvfs s{};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  // `f_blocks` and `f_bavail` count units of `f_frsize`; the block size stands in only when that
  // is zero.
  const std::uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(s.f_blocks) * unit, static_cast<std::uint64_t>(s.f_bavail) * unit};
}

// The data folder may not exist yet: its nearest existing ancestor stands
// on the same disk.
std::optional<DiskSpace> data_folder_space() {
  std::error_code ec;
  // Made absolute so that the climb below passes through real parents up to the root.
  std::filesystem::path p = std::filesystem::absolute(data_dir(), ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (auto s = disk_space(p.string())) return s;
    // The root has no relative part and is its own parent, so without this check the loop would
    // never end when even the root cannot be queried.
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

// Removable devices (USB sticks, card readers) are no local disks. A
// partition carries the flag on its parent disk.
bool removable_device(const std::string& device) {
  const std::string name = std::filesystem::path(device).filename().string();
  if (name.empty()) return false;
  std::error_code ec;
  // The entry in /sys/class/block is a link. Resolved, it shows a partition's directory inside
  // that of its disk, so for sda1 the parent is sda, where the `removable` flag is read. A device
  // that has no entry here counts as not removable.
  std::filesystem::path sys = std::filesystem::canonical("/sys/class/block/" + name, ec);
  if (ec) return false;
  if (std::filesystem::exists(sys / "partition", ec)) sys = sys.parent_path();
  auto flag = read_text_file((sys / "removable").c_str());
  return flag && trim_ascii(*flag) == "1";
}

// Mounted local block devices, each device once (bind mounts repeat it), in
// the order of the mount table. Only the disk that holds the program (the
// deepest mount point above it) is marked running.
std::vector<DriveFacts> local_drives(const std::optional<std::string>& program) {
  std::vector<DriveFacts> out;
  auto table = read_text_file("/proc/self/mounts");
  if (!table) return out;
  std::vector<std::string> seen;
  for (auto& m : parse_mounts(*table)) {
    // Keeps real block devices: entries such as proc or tmpfs do not start with /dev/, and loop
    // devices are backed by files.
    if (!m.device.starts_with("/dev/") || m.device.starts_with("/dev/loop")) continue;
    if (std::find(seen.begin(), seen.end(), m.device) != seen.end()) continue;
    if (removable_device(m.device)) continue;
    seen.push_back(m.device);
    DriveFacts d;
    // The size must be read before the next line moves the mount point away. A failed query leaves
    // the total at 0 but keeps the drive in the list.
    d.total = disk_space(m.mount_point).value_or(DiskSpace{}).total;
    d.root = std::move(m.mount_point);
    out.push_back(std::move(d));
  }
  if (program) {
    DriveFacts* best = nullptr;
    for (auto& d : out) {
      // All candidates are ancestors of the same path, so the longer root is the deeper one. For
      // /home/a/prog with mounts / and /home, both match and /home wins. `best` points into `out`,
      // which must not grow from here on.
      if (path_under(*program, d.root) && (best == nullptr || d.root.size() > best->root.size())) best = &d;
    }
    if (best != nullptr) best->running = true;
  }
  return out;
}

}  // namespace

// The first usable value of each field wins, and later processors are ignored. A clock line that
// does not parse leaves `mhz` unset, so the next processor's line gets a try.
CpuInfo parse_cpuinfo(std::string_view text) {
  CpuInfo out;
  for_each_line(text, [&](std::string_view line) {
    if (!out.model) {
      if (auto v = colon_value(line, "model name")) out.model = std::string(*v);
    }
    if (!out.mhz) {
      if (auto v = colon_value(line, "cpu MHz")) {
        double mhz = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), mhz);
        if (ec == std::errc() && end != v->data() && mhz >= 0) {
          // Bounded before the cast because converting a double outside the target's range is
          // undefined. The fraction is dropped: 2399.998 becomes 2399.
          out.mhz = mhz >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                        : static_cast<std::uint32_t>(mhz);
        }
      }
    }
  });
  return out;
}

std::optional<std::string> parse_os_release(std::string_view text) {
  std::optional<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    if (out || !line.starts_with("PRETTY_NAME=")) return;
    std::string_view v = trim_ascii(line.substr(12));
    // Quotes are removed only as a matching pair, and the size check keeps a lone quote from
    // counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string value;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it kept as it is; one at the very end has
      // nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value += v[i];
    }
    out = std::move(value);
  });
  return out;
}

std::optional<MachineMemory> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, avail, swap_total, swap_free;
  for_each_line(text, [&](std::string_view line) {
    if (auto v = colon_value(line, "MemTotal")) total = kib_value(*v);
    else if (auto v2 = colon_value(line, "MemAvailable")) avail = kib_value(*v2);
    else if (auto v3 = colon_value(line, "SwapTotal")) swap_total = kib_value(*v3);
    else if (auto v4 = colon_value(line, "SwapFree")) swap_free = kib_value(*v4);
  });
  if (!total || !avail) return std::nullopt;
  // The commit limit of the document's model: memory plus swap.
  MachineMemory m;
  m.total_phys = *total;
  m.avail_phys = *avail;
  // Swap is added here so that the document can subtract it out again: 16 GiB of memory and 4 GiB
  // of swap give 20, from which `push_memory` recovers a swap size of 4. Missing swap lines count
  // as none.
  m.total_page = *total + swap_total.value_or(0);
  m.avail_page = *avail + swap_free.value_or(0);
  return m;
}

std::optional<ProcessMemory> parse_proc_status(std::string_view text) {
  std::optional<std::uint64_t> rss, hwm, anon, swap;
  for_each_line(text, [&](std::string_view line) {
    if (auto v = colon_value(line, "VmRSS")) rss = kib_value(*v);
    else if (auto v2 = colon_value(line, "VmHWM")) hwm = kib_value(*v2);
    else if (auto v3 = colon_value(line, "RssAnon")) anon = kib_value(*v3);
    else if (auto v4 = colon_value(line, "VmSwap")) swap = kib_value(*v4);
  });
  if (!rss) return std::nullopt;
  ProcessMemory p;
  p.working_set = *rss;
  // Without a recorded peak, the current size is the best lower bound for it.
  p.peak_working_set = hwm.value_or(*rss);
  // Private memory in use, resident or swapped out.
  p.private_bytes = anon.value_or(0) + swap.value_or(0);
  return p;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  auto unescape = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The first digit stops at 3 so that the code fits in one byte (\377 is 255). "\040" gives
      // 0*64 + 4*8 + 0 = 32, a space. A backslash without three such digits is copied as it
      // stands.
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
          s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<MountEntry> out;
  for_each_line(text, [&](std::string_view line) {
    // The line is split before the escapes are decoded; the other way round, a blank within a
    // mount point would look like the end of the field.
    const std::size_t a = line.find(' ');
    if (a == std::string_view::npos) return;
    const std::size_t b = line.find(' ', a + 1);
    const std::string_view point = line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    if (a == 0 || point.empty()) return;
    out.push_back(MountEntry{unescape(line.substr(0, a)), unescape(point)});
  });
  return out;
}

// Fills the facts source by source, and a failed read leaves only its own fields absent. The
// program path serves both the file size and the running mark of the drives, and the address is
// looked up only once a route has named its interface.
SystemFacts gather_system_facts() {
  SystemFacts f;
  if (auto cpu = read_text_file("/proc/cpuinfo")) {
    CpuInfo info = parse_cpuinfo(*cpu);
    if (info.model) f.processor_name = std::string(trim_unicode(*info.model));
    f.cpu_mhz = info.mhz;
  }
  auto os = read_text_file("/etc/os-release");
  // The second location is tried only if the first cannot be read, not if it lacks a name.
  if (!os) os = read_text_file("/usr/lib/os-release");
  if (os) f.display_version = parse_os_release(*os);
  struct utsname u{};
  if (::uname(&u) == 0) f.build_number = std::string(u.release);

  f.uptime_secs = uptime_ms() / 1000;
  if (auto text = read_text_file("/proc/meminfo")) f.machine_memory = parse_meminfo(*text);
  if (auto text = read_text_file("/proc/self/status")) f.process_memory = parse_proc_status(*text);
  f.log_cursor = log_buffer().cursor();

  f.data_folder_space = data_folder_space();
  // The size shown for the flash chip is that of the file system holding the data folder, not a
  // sum over the drives.
  if (f.data_folder_space) f.data_drive_total = f.data_folder_space->total;
  const std::optional<std::string>& program = platform::program_path();
  if (program) {
    struct stat st{};
    if (::stat(program->c_str(), &st) == 0) f.program_size = static_cast<std::uint64_t>(st.st_size);
  }
  f.drives = local_drives(program);

  f.route = default_route();
  if (f.route) f.route_cidr = interface_cidr(f.route->interface_name);
  return f;
}

}  // namespace local_server
