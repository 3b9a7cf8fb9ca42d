// Printer discovery: the candidate hosts of the private /24 networks, the
// serial ports, and a real probe across two network namespaces joined by a
// veth pair (the other namespace holds the only printer; both addresses
// exist only inside the two namespaces).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "printer_peers.h"
#include "printers/descoberta.h"
#include "namespace_environment.h"
#include "test_support.h"
#include "text/query.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;

// The variable exists so that its initializer runs before main and registers the environment ahead
// of the tests. googletest takes ownership of the object and deletes it.
[[maybe_unused]] auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment(testing::enter_private_netns, [] {
      // No spooler in these tests: libcups finds nothing there.
      ::setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
    }));

// Addresses are in host byte order, and the mask is that of a /24. The parse result is used
// unchecked, so only valid literals may be passed.
InterfaceAddr iface(const char* address) { return {"eth0", *parse_ipv4(address), 0xFFFFFF00u}; }

TEST(DiscoveryCandidates, PrivateSlash24sWithoutOwnAddresses) {
  struct Case {
    std::vector<const char*> addresses;
    std::size_t count;
    const char* first;
  };
  const Case cases[] = {
      {{"192.168.0.10"}, 253, "192.168.0.1"},
      {{"192.168.0.10", "192.168.0.20"}, 252, "192.168.0.1"},
      {{"10.1.2.3", "192.168.0.20"}, 506, "10.1.2.1"},
      {{"169.254.10.1"}, 0, nullptr},
      {{"8.8.4.4", "100.64.0.1"}, 0, nullptr},
      {{"172.15.0.1", "172.32.0.1"}, 0, nullptr},
      {{"172.16.5.9"}, 253, "172.16.5.1"},
      {{"172.31.255.1"}, 253, "172.31.255.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.front());
    std::vector<InterfaceAddr> list;
    for (const char* a : c.addresses) list.push_back(iface(a));
    const auto candidates = discovery_candidates(list);
    EXPECT_EQ(candidates.size(), c.count);
    if (c.first) {
      ASSERT_FALSE(candidates.empty());
      EXPECT_EQ(ipv4_text(candidates.front()), c.first);
    }
    for (const auto& own : list) EXPECT_EQ(std::count(candidates.begin(), candidates.end(), own.address), 0);
  }
}

TEST(DiscoverySerial, ComPortsAndUsbPorts) {
  const std::string dev = testing::make_temp_dir("tulko-dev");
  const std::string sys = testing::make_temp_dir("tulko-sys");
  // A pseudo-terminal stands in for a serial port that can be opened. The master must stay open
  // until the probes are done, as its other side cannot be opened after that.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ::grantpt(master);
  ::unlockpt(master);
  // COM numbers are one above the ttyS numbers, so ttyS3 answers as COM4. The dangling ttyS5 makes
  // COM6 a port that has a name but cannot be opened.
  std::filesystem::create_symlink(::ptsname(master), dev + "/ttyS3");
  std::filesystem::create_symlink("/nonexistent", dev + "/ttyS5");
  // The names are out of order on purpose, and ttyS0, tty5, ttyUSB1234 and console must not be
  // listed.
  for (const char* name : {"rfcomm0", "ttyUSB10", "ttyACM1", "ttyUSB2", "ttyS0", "tty5", "ttyUSB1234", "console"}) {
    std::filesystem::create_directory(sys + "/" + name);
  }
  EXPECT_EQ(probe_com_port(4, dev), "COM4");
  EXPECT_EQ(probe_com_port(6, dev), std::nullopt);
  EXPECT_EQ(probe_com_port(33, "/dev"), std::nullopt);
  DiscoverySettings settings;
  settings.device_dir = dev;
  settings.tty_class_dir = sys;
  // With no interfaces there are no hosts to probe, so the result holds serial ports alone.
  settings.interfaces = [] { return std::vector<InterfaceAddr>{}; };
  // The text is compared exactly, so order counts: COM ports, then USB, ACM and rfcomm, with
  // ttyUSB2 before ttyUSB10 because the numbers are compared as numbers.
  EXPECT_EQ(discover_printers(settings),
            R"x([{"conexao":"serial","endereco":"COM4","nome":"Porta COM4 (serial ou Bluetooth)"},)x"
            R"x({"conexao":"serial","endereco":"ttyUSB2","nome":"Porta ttyUSB2 (serial ou Bluetooth)"},)x"
            R"x({"conexao":"serial","endereco":"ttyUSB10","nome":"Porta ttyUSB10 (serial ou Bluetooth)"},)x"
            R"x({"conexao":"serial","endereco":"ttyACM1","nome":"Porta ttyACM1 (serial ou Bluetooth)"},)x"
            R"x({"conexao":"serial","endereco":"rfcomm0","nome":"Porta rfcomm0 (serial ou Bluetooth)"}])x");
  settings.device_dir = "/nonexistent";
  settings.tty_class_dir = "/nonexistent";
  EXPECT_EQ(discover_printers(settings), "[]");
  ::close(master);
  std::filesystem::remove_all(dev);
  std::filesystem::remove_all(sys);
}

// A second namespace with a printer at 10.77.0.2:9100, joined to ours
// (10.77.0.1) by a veth pair. Stopped by its process id.
class OtherNamespace {
 public:
  // Parent and child take turns over two pipes. The child reports "u" once it has its own
  // namespace, the parent then moves one end of the pair there by process id and answers "g", and
  // the child reports "l" when it is listening. Moving the end before "u" would leave it in our
  // own namespace.
  OtherNamespace() {
    int to_child[2], to_parent[2];
    // The ASSERT macros return from the function and cannot be used in a constructor, so failures
    // are recorded with EXPECT and through ok.
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(to_parent), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      char c;
      // _exit ends the child without running the exit handlers or flushing the output buffers it
      // copied from the test process.
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      if (::write(to_parent[1], "u", 1) != 1) ::_exit(1);
      if (::read(to_child[0], &c, 1) != 1) ::_exit(1);  // our end of the pair has arrived
      if (::system("ip link set lo up && ip addr add 10.77.0.2/24 dev tulkoB && ip link set tulkoB up") != 0) {
        ::_exit(2);
      }
      // A socket belongs to the namespace it is created in, so this must come after unshare.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(9100);
      sa.sin_addr.s_addr = htonl(*parse_ipv4("10.77.0.2"));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) ::_exit(3);
      if (::write(to_parent[1], "l", 1) != 1) ::_exit(1);
      // The loop has no way out, which keeps the child from running on into the parent's code. The
      // destructor kills it.
      for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) ::close(client);
      }
    }
    char c;
    ok = ::read(to_parent[0], &c, 1) == 1;
    const std::string pid = std::to_string(pid_);
    ok = ok && ::system(("ip link add tulkoA type veth peer name tulkoB && ip link set tulkoB netns " + pid +
                         " && ip addr add 10.77.0.1/24 dev tulkoA && ip link set tulkoA up")
                            .c_str()) == 0;
    ok = ok && ::write(to_child[1], "g", 1) == 1 && ::read(to_parent[0], &c, 1) == 1;
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  }
  ~OtherNamespace() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    (void)::system("ip link del tulkoA 2>/dev/null");
  }
  // True only if the whole exchange succeeded. A test must check it before relying on the printer.
  bool ok = false;

 private:
  pid_t pid_ = -1;
};

TEST(DiscoveryNetwork, FindsThePrinterOfTheOtherNamespaceOnly) {
  OtherNamespace other;
  ASSERT_TRUE(other.ok);
  // A listener on our own address would show up if we probed ourselves.
  const int own = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9100);
  sa.sin_addr.s_addr = htonl(*parse_ipv4("10.77.0.1"));
  ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing accepts on this socket, but the kernel completes connections into the backlog, so a
  // probe of our own address would still succeed.
  ASSERT_EQ(::listen(own, 16), 0);

  // The interfaces are not replaced here, so the network searched comes from the real address on
  // tulkoA.
  DiscoverySettings settings;
  settings.device_dir = "/nonexistent";
  settings.tty_class_dir = "/nonexistent";
  const auto start = std::chrono::steady_clock::now();
  const std::string found = discover_printers(settings);
  // At 64 a time, 253 hosts take four rounds, about 1.2 s with 300 ms each. One after another they
  // would need over 75 s, so the limit below also shows that the probes overlap.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(found, R"x([{"conexao":"rede","endereco":"10.77.0.2","nome":"Impressora de rede em 10.77.0.2"}])x");
  // 253 hosts, 64 probes at a time, 300 ms each for the silent ones.
  EXPECT_LT(took, 5s);
  std::cout << "discovery of a /24: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ::close(own);
}

}  // namespace
}  // namespace local_server
