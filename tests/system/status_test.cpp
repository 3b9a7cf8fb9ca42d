// The system status document: key order against a golden text, the fallback
// of every figure, the clamps, the readers of the Linux sources and one
// gathering on this machine.
#include <gtest/gtest.h>

#include <functional>

#include "json/json.h"
#include "system/status.h"
#include "text/text.h"

namespace local_server {
namespace {

// Builds the fully populated facts that the golden test renders and the fallback test alters. The
// figures are picked so that the derived ones come out distinct. Changing a number here means
// recomputing the golden text, and also the fragments in the fallback table that show a figure
// left unchanged, such as the 30000000 bytes of the process region.
SystemFacts full_facts() {
  SystemFacts f;
  f.processor_name = "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz";
  f.display_version = "Debian GNU/Linux 12 (bookworm)";
  f.build_number = "6.1.0-18-amd64";
  f.cpu_mhz = 1800;
  f.uptime_secs = 3725;
  // Physical total and available, then the same pair with swap included. Memory in use is
  // 8000000000 - 5000000000 = 3000000000. Swap size is 10000000000 - 8000000000 = 2000000000, and
  // swap in use is (10000000000 - 6500000000) - 3000000000 = 500000000.
  f.machine_memory = MachineMemory{8000000000, 5000000000, 10000000000, 6500000000};
  // Private bytes, resident now, resident peak. They land in different places of the document:
  // "data", the process region's "used" and the heap's "peak".
  f.process_memory = ProcessMemory{40000000, 30000000, 35000000};
  f.log_cursor = 1234;
  f.data_drive_total = 500000000000;
  f.program_size = 9000000;
  // The quotes in the second name check that labels are escaped as JSON. The flag comes out as the
  // partition's "running".
  f.drives = {{"/", 500000000000, true}, {"/dados \"x\"", 200000000000, false}};
  f.data_folder_space = DiskSpace{500000000000, 120000000000};
  // The gateway is held with its first octet in the highest byte: 0xC0A80101 is printed as
  // 192.168.1.1.
  f.route = DefaultRoute{"eth0", 0xC0A80101};
  f.route_cidr = "192.168.1.20/24";
  f.history_bytes = 4096;
  f.radio433 = false;
  return f;
}

// Compares the whole text, so a moved key, an added space or a changed constant fails here. The
// "other" figure is what remains of memory after the private bytes and the fixed stack size:
// 8000000000 - 40000000 - 8388608 = 7951611392.
TEST(StatusDocument, GoldenText) {
  const std::string expected =
      R"({"board":{"module":"Windows","chip":"Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz",)"
      R"~("revision":"Windows Debian GNU/Linux 12 (bookworm) (build 6.1.0-18-amd64)","cpuMhz":1800,"mac":"",)~"
      R"("firmware":"0.2.151","uptimeSecs":3725},)"
      R"("memory":{"mainSram":{"size":8000000000,"ramCode":0,"data":40000000,"bss":0,)"
      R"("stack":{"used":0,"size":8388608},"stackPeak":null,"other":7951611392},)"
      R"("heap":{"used":3000000000,"size":8000000000,"peak":35000000,"regions":[)"
      R"~({"name":"Processo tulko (residente)","used":30000000,"size":8000000000},)~"
      R"({"name":"Swap","used":500000000,"size":2000000000}]},)"
      R"("rtcFast":{"used":0,"size":0},"rtcSlow":{"used":0,"size":0},"logHistory":{"used":1234,"size":65536},)"
      R"("psram":null},)"
      R"("flash":{"chipSize":500000000000,"firmware":{"used":9000000,"size":500000000000},"partitions":[)"
      R"({"label":"/","kind":"dados","offset":0,"size":500000000000,"running":true},)"
      R"({"label":"/dados \"x\"","kind":"dados","offset":0,"size":200000000000,"running":false}]},)"
      R"("database":{"recordsSize":120000000000,"history":{"used":4096,"size":512000}},)"
      R"("network":{"hostname":"tulko.local","ip":"192.168.1.20/24","gateway":"192.168.1.1","rssi":null},)"
      R"("radio433":false})";
  EXPECT_EQ(system_status_json(full_facts()), expected);
}

// Removes or distorts facts case by case and looks for the affected fragments. Differences that
// would go below zero must give 0: with 1000 bytes in total and 2000 available, the heap in use is
// 0. Swap in use is also capped at its size: {1000, 900, 1500, 0} gives a size of 500 and a raw
// use of 1500 - 100 = 1400, shown as 500.
TEST(StatusDocument, FallbacksAndClamps) {
  struct Case {
    const char* what;
    std::function<void(SystemFacts&)> change;
    // Each fragment carries enough neighbouring text to name its place, since pairs such as
    // "used":0 occur in several objects and the search accepts a match anywhere.
    std::vector<std::string> expect;  // fragments of the document
  } cases[] = {
      {"no processor name", [](SystemFacts& f) { f.processor_name.reset(); }, {R"("chip":"")"}},
      {"no display version",
       [](SystemFacts& f) { f.display_version.reset(); },
       {R"~("revision":"Windows (build 6.1.0-18-amd64)")~"}},
      {"neither version nor build",
       [](SystemFacts& f) {
         f.display_version.reset();
         f.build_number.reset();
       },
       {R"~("revision":"Windows (build )")~"}},
      {"version without build",
       [](SystemFacts& f) { f.build_number.reset(); },
       {R"~("revision":"Windows Debian GNU/Linux 12 (bookworm) (build )")~"}},
      {"no cpu speed", [](SystemFacts& f) { f.cpu_mhz.reset(); }, {R"("cpuMhz":0)"}},
      {"no machine memory",
       [](SystemFacts& f) { f.machine_memory.reset(); },
       {R"("mainSram":{"size":0,)", R"("other":0})", R"("heap":{"used":0,"size":0,)",
        R"({"name":"Swap","used":0,"size":0})", R"("used":30000000,"size":0})"}},
      {"no process memory",
       [](SystemFacts& f) { f.process_memory.reset(); },
       {R"("data":0,)", R"("other":7991611392})", R"("peak":0,)", R"("used":0,"size":8000000000})"}},
      {"private bytes above memory",
       [](SystemFacts& f) { f.process_memory->private_bytes = 7995000000; },
       {R"("other":0})"}},
      {"available above total",
       [](SystemFacts& f) { f.machine_memory = MachineMemory{1000, 2000, 500, 900}; },
       {R"("heap":{"used":0,)", R"({"name":"Swap","used":0,"size":0})"}},
      {"swap in use capped at its size",
       [](SystemFacts& f) { f.machine_memory = MachineMemory{1000, 900, 1500, 0}; },
       {R"({"name":"Swap","used":500,"size":500})"}},
      {"log past its buffer", [](SystemFacts& f) { f.log_cursor = 10000000; }, {R"("logHistory":{"used":65536,)"}},
      {"history past its budget",
       [](SystemFacts& f) { f.history_bytes = 600000; },
       {R"("history":{"used":512000,"size":512000})"}},
      {"no data disk",
       [](SystemFacts& f) {
         // Both have to go: the drive total feeds "chipSize" and the firmware's "size", while the
         // folder's space feeds "recordsSize".
         f.data_drive_total.reset();
         f.data_folder_space.reset();
       },
       {R"("chipSize":0,)", R"("firmware":{"used":9000000,"size":0})", R"("recordsSize":0,)"}},
      {"free above total",
       [](SystemFacts& f) { f.data_folder_space = DiskSpace{100, 300}; },
       {R"("recordsSize":100,)"}},
      {"no program file", [](SystemFacts& f) { f.program_size.reset(); }, {R"("firmware":null,"partitions")"}},
      {"no drives", [](SystemFacts& f) { f.drives.clear(); }, {R"("partitions":[]})"}},
      {"no default route",
       [](SystemFacts& f) { f.route.reset(); },
       {R"("ip":null,"gateway":null,"rssi":null)"}},
      {"route without an address",
       [](SystemFacts& f) { f.route_cidr.reset(); },
       {R"("ip":null,"gateway":"192.168.1.1")"}},
      {"radio heard", [](SystemFacts& f) { f.radio433 = true; }, {R"("radio433":true})"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for every case, so that one change does not leak into the next.
    SystemFacts f = full_facts();
    c.change(f);
    const std::string doc = system_status_json(f);
    for (const auto& fragment : c.expect) {
      EXPECT_NE(doc.find(fragment), std::string::npos) << c.what << ": " << fragment << "\n" << doc;
    }
    // The value that starts at byte 0 must end at the last byte, which catches a fallback that
    // leaves a brace open or text behind, even where the fragments match.
    EXPECT_EQ(json_value_end(doc, 0), doc.size()) << c.what;
  }
}

// With nothing known, the keys all stay and the values fall back in two ways: figures and names
// become 0 or "", while the program's firmware entry, the address and the gateway become null. A
// reader of the document can thus count on the same shape on every machine.
TEST(StatusDocument, EmptyFactsStillGiveTheWholeDocument) {
  const std::string doc = system_status_json(SystemFacts{});
  EXPECT_EQ(doc,
            R"~({"board":{"module":"Windows","chip":"","revision":"Windows (build )","cpuMhz":0,"mac":"",)~"
            R"("firmware":"0.2.151","uptimeSecs":0},"memory":{"mainSram":{"size":0,"ramCode":0,"data":0,"bss":0,)"
            R"("stack":{"used":0,"size":8388608},"stackPeak":null,"other":0},"heap":{"used":0,"size":0,"peak":0,)"
            R"~("regions":[{"name":"Processo tulko (residente)","used":0,"size":0},{"name":"Swap","used":0,"size":0}]},)~"
            R"("rtcFast":{"used":0,"size":0},"rtcSlow":{"used":0,"size":0},"logHistory":{"used":0,"size":65536},)"
            R"("psram":null},"flash":{"chipSize":0,"firmware":null,"partitions":[]},)"
            R"("database":{"recordsSize":0,"history":{"used":0,"size":512000}},)"
            R"("network":{"hostname":"tulko.local","ip":null,"gateway":null,"rssi":null},"radio433":false})");
}

#ifndef _WIN32
TEST(StatusSources, Readers) {
  const CpuInfo cpu = parse_cpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
      "cpu MHz\t\t: 2199.998\n\nprocessor\t: 1\nmodel name\t: outro\ncpu MHz\t\t: 1000.0\n");
  EXPECT_EQ(cpu.model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(cpu.mhz, 2199u);
  // A missing model line or a speed that is not a number leaves that field empty, which the
  // document then shows as "" or 0.
  EXPECT_FALSE(parse_cpuinfo("processor : 0\nBogoMIPS : 50.00\n").model);
  EXPECT_FALSE(parse_cpuinfo("cpu MHz : rapido\n").mhz);

  // The value may stand in double quotes, in single quotes or bare, and a backslash before a quote
  // is removed. NAME alone does not stand in for PRETTY_NAME.
  EXPECT_EQ(parse_os_release("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parse_os_release("PRETTY_NAME=Alpine\n"), "Alpine");
  EXPECT_EQ(parse_os_release("PRETTY_NAME='A \\\"b\\\"'\n"), "A \"b\"");
  EXPECT_FALSE(parse_os_release("NAME=x\n"));

  auto mem = parse_meminfo("MemTotal:       16000 kB\nMemFree:  1 kB\nMemAvailable:    4000 kB\n"
                           "SwapTotal:       2000 kB\nSwapFree:        1500 kB\n");
  // Stops the test here on failure, as the lines below dereference the optional.
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total_phys, 16000u * 1024);
  EXPECT_EQ(mem->avail_phys, 4000u * 1024);
  // The page figures are memory plus swap: 16000 + 2000 = 18000 kB in total and 4000 + 1500 = 5500
  // kB available. The document subtracts the physical part again, so both sides must keep this
  // convention.
  EXPECT_EQ(mem->total_page, 18000u * 1024);
  EXPECT_EQ(mem->avail_page, 5500u * 1024);
  // A total without the available figure gives no result at all, not a half-filled one.
  EXPECT_FALSE(parse_meminfo("MemTotal: 16000 kB\n"));
  // Swap in use as the document computes it: SwapTotal - SwapFree.
  SystemFacts f;
  // In kB, (18000 - 5500) - (16000 - 4000) = 500, or 512000 bytes, out of 2000 kB, or 2048000
  // bytes.
  f.machine_memory = mem;
  EXPECT_NE(system_status_json(f).find(R"({"name":"Swap","used":512000,"size":2048000})"), std::string::npos);

  auto proc = parse_proc_status("Name:\tlocal-server\nVmHWM:\t  5000 kB\nVmRSS:\t  4000 kB\nRssAnon:\t  3000 kB\n"
                                "VmSwap:\t  100 kB\n");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->working_set, 4000u * 1024);
  EXPECT_EQ(proc->peak_working_set, 5000u * 1024);
  // Private bytes are the anonymous resident pages plus what was swapped out: 3000 + 100 = 3100
  // kB.
  EXPECT_EQ(proc->private_bytes, 3100u * 1024);
  EXPECT_FALSE(parse_proc_status("Name:\tx\n"));

  auto mounts = parse_mounts("/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /media/meu\\040disco vfat rw 0 0\nproc /proc proc rw 0 0\n");
  // The parser keeps pseudo file systems such as proc, so a caller that wants real disks has to
  // filter them itself.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].device, "/dev/sdb1");
  // The mount table writes a space inside a path as the octal escape \040, because spaces separate
  // its fields.
  EXPECT_EQ(mounts[1].mount_point, "/media/meu disco");
}
#endif

// A root matches whole path components, not a bare string prefix: "/home2" begins with "/home" but
// is not under it. A trailing slash on the root makes no difference, and an empty root contains
// nothing.
TEST(StatusSources, PathUnder) {
  struct PathCase {
    const char* path;
    const char* root;
    bool under;
  } paths[] = {
      {"/usr/bin/local-server", "/", true},      {"/home/ana/local-server", "/home", true},
      {"/home2/local-server", "/home", false},   {"/home/local-server", "/home/", true},
      {"/opt/x", "/opt/x/y", false},             {"/opt/x", "", false},
#ifdef _WIN32
      {"C:\\Tulko\\local-server.exe", "C:\\", true}, {"D:\\local-server.exe", "C:\\", false},
      {"C:\\local-server.exe", "C:\\Tulko", false},
#endif
  };
  for (const auto& c : paths) EXPECT_EQ(path_under(c.path, c.root), c.under) << c.path << " " << c.root;
}

// The values vary by machine, so this checks relations between them instead of numbers. The ASSERT
// lines guard the optionals dereferenced right after them.
TEST(StatusSources, GatheredOnThisMachine) {
  SystemFacts f = gather_system_facts();
  ASSERT_TRUE(f.machine_memory);
  EXPECT_GT(f.machine_memory->total_phys, 0u);
  EXPECT_LE(f.machine_memory->avail_phys, f.machine_memory->total_phys);
  ASSERT_TRUE(f.process_memory);
  EXPECT_GT(f.process_memory->working_set, 0u);
  EXPECT_GE(f.process_memory->peak_working_set, f.process_memory->working_set);
  EXPECT_TRUE(f.build_number && !f.build_number->empty());
  ASSERT_TRUE(f.program_size);
  EXPECT_GT(*f.program_size, 0u);
  EXPECT_TRUE(f.data_folder_space);
  int running = 0;
  for (const auto& d : f.drives) running += d.running ? 1 : 0;
  // One drive at most may be marked as running. Zero is accepted too, so the test does not demand
  // that the program's drive be found.
  EXPECT_LE(running, 1);
  const std::string doc = system_status_json(f);
  EXPECT_EQ(json_value_end(doc, 0), doc.size());
  // Names and paths read from the machine go into the document, and the result must still be valid
  // UTF-8.
  EXPECT_TRUE(utf8_valid(doc));
}

}  // namespace
}  // namespace local_server
