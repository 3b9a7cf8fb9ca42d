/*
 * Checks the IPv4 text, netmask, CIDR and resolver file helpers by direct calls, then, outside
 * Windows, the route and address functions against real kernel state. For the second part each
 * test hands a shell script to the fixture, which runs it in fresh network and mount namespaces
 * after a common set-up. The script changes addresses and routes with ip and starts the probe
 * program, whose output and log come back as text and are compared with the expected lines. The
 * exit status is asserted first, since the output of a script that stopped early means little.
 * These tests need the right to create namespaces.
 */
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/net.h"
#include "text/query.h"
#include "../test_files.h"

using namespace local_server;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Throws on a bad literal, so a typing error in a test table fails that test instead of being
// compared as some other address.
std::uint32_t ip(const char* text) {
  auto v = parse_ipv4(text);
  if (!v) throw std::runtime_error(std::string("bad test address ") + text);
  return *v;
}

// ---- pure helpers ----

TEST(NetText, Ipv4TextAndNetmaskBits) {
  struct Case {
    const char* address;
    const char* text;
    int bits;  // when the address is read as a netmask
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 0},
      {"255.255.255.255", "255.255.255.255", 32},
      {"255.255.255.0", "255.255.255.0", 24},
      {"255.255.255.128", "255.255.255.128", 25},
      {"255.0.0.0", "255.0.0.0", 8},
      {"192.0.2.10", "192.0.2.10", 5},
      {"198.51.100.7", "198.51.100.7", 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv4_text(ip(c.address)), c.text);
    EXPECT_EQ(netmask_bits(ip(c.address)), c.bits) << c.address;
  }
}

TEST(NetText, InterfaceCidrTakesFirstEntryOfExactName) {
  // Ethernet appears twice with different masks, so the expected /24 proves that the first entry
  // wins over the later /16. The masks of all ones and all zeros cover both ends of the prefix
  // range, /32 and /0.
  const std::vector<InterfaceAddr> list = {
      {"Ethernet", ip("192.0.2.10"), ip("255.255.255.0")},
      {"Wi-Fi", ip("198.51.100.7"), ip("255.255.255.128")},
      {"Ethernet", ip("192.0.2.20"), ip("255.255.0.0")},
      {"ppp", ip("203.0.113.5"), ip("255.255.255.255")},
      {"any", ip("203.0.113.6"), 0},
  };
  EXPECT_EQ(interface_cidr_in(list, "Ethernet"), "192.0.2.10/24");
  EXPECT_EQ(interface_cidr_in(list, "Wi-Fi"), "198.51.100.7/25");
  EXPECT_EQ(interface_cidr_in(list, "ppp"), "203.0.113.5/32");
  EXPECT_EQ(interface_cidr_in(list, "any"), "203.0.113.6/0");
  // Names are compared byte for byte: another case or a trailing blank is another interface.
  EXPECT_EQ(interface_cidr_in(list, "ethernet"), std::nullopt);
  EXPECT_EQ(interface_cidr_in(list, "Ethernet "), std::nullopt);
  EXPECT_EQ(interface_cidr_in(list, ""), std::nullopt);
  EXPECT_EQ(interface_cidr_in({}, "Ethernet"), std::nullopt);
}

TEST(NetText, ResolvConfNameservers) {
  struct Case {
    std::string text;
    std::vector<std::string> servers;
  };
  // A line counts when it starts with the 11 bytes of the keyword and one blank; a leading blank,
  // a tab or a capital letter rules it out. Blanks and the carriage return around the rest are
  // trimmed. What remains is kept as text without being parsed, so an IPv6 server or an empty
  // string passes through.
  const Case cases[] = {
      {"nameserver 192.0.2.53\n", {"192.0.2.53"}},
      {"nameserver 192.0.2.53", {"192.0.2.53"}},
      {"nameserver ", {""}},                        // exactly the prefix: an empty server
      {"nameserver\t192.0.2.53\n", {}},             // a tab is not the blank of the prefix
      {"nameserver\n", {}},                         // 10 bytes
      {"nameserver  198.51.100.53 \r\n", {"198.51.100.53"}},
      {" nameserver 192.0.2.53\n", {}},
      {"# nameserver 192.0.2.53\nsearch example\n", {}},
      {"Nameserver 192.0.2.53\n", {}},
      {"nameserver 192.0.2.1\noptions ndots:1\nnameserver 192.0.2.2\n\nnameserver 192.0.2.3",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"nameserver 2001:db8::53\n", {"2001:db8::53"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolv_conf_nameservers(c.text), c.servers) << c.text;
}

// ---- inside a private network namespace ----
// The Linux side, driven by ip(8) in namespaces of its own.
#ifndef _WIN32

// Two veth pairs with TEST-NET addresses; routes are added by each test.
constexpr const char* kSetup = R"sh(
ip link set lo up
ip link add v0 type veth peer name v1
ip link add w0 type veth peer name w1
for l in v0 v1 w0 w1; do ip link set "$l" up; done
ip addr add 192.0.2.10/24 dev v0
ip addr add 198.51.100.7/24 dev w0
)sh";

constexpr const char* kResolvConf = "nameserver 192.0.2.53\n";

struct NetnsRun {
  // Stays -1 when the shell did not exit normally, which no expected status equals.
  int status = -1;
  std::string out;  // the script's standard output
  std::string err;  // the script's standard error
  std::vector<std::string> log;  // "LEVEL message" of the probe's log lines
};

using local_server::testing::read_file;

// "[    0.012] INFO  message" -> "INFO message"
std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto close = line.find("] ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || line.size() < close + 8) {
      out.push_back("?? " + line);
      continue;
    }
    // The level is padded to five characters and followed by a blank, so the message starts 8
    // after the bracket. In "[    0.012] INFO  message" the bracket is at 10, the level at 12 to
    // 16 and the message at 18.
    std::string level = line.substr(close + 2, 5);
    level.erase(level.find_last_not_of(' ') + 1);
    out.push_back(level + " " + line.substr(close + 8));
  }
  return out;
}

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/net_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the clean-up.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs `body` under `sh -e` in a new network and mount namespace after the
  // common set-up, with /etc/resolv.conf replaced there by `resolv`. The
  // script finds the probe in $PROBE and its folder in $D; the probe's log
  // is expected in $D/log.
  NetnsRun run(const std::string& body, const std::string& resolv = kResolvConf) {
    {
      // Binary mode passes carriage returns and a missing last newline through unchanged. This
      // stream closes at the end of the statement and the script's at the end of the block, so
      // both files are complete before the shell starts.
      std::ofstream(dir_ / "resolv.conf", std::ios::binary) << resolv;
      std::ofstream script(dir_ / "script.sh");
      // The order matters: the empty log must exist before wait_for greps it, and the set-up must
      // precede the body. PROBE is expanded unquoted, so it splits into timeout, 20 and the
      // program. wait_for gives up after about 1000 sleeps of 10 ms, and its exit 1 then shows up
      // as the run's status.
      script << "set -e\n"
             << "D='" << dir_.string() << "'\n"
             // a probe that hangs fails the test instead of stopping the suite
             << "PROBE='timeout 20 " << NET_PROBE << "'\n"
             << "export TULKO_DATA=\"$D/data\"\nmkdir -p \"$TULKO_DATA\"\n: > \"$D/log\"\n"
             << "mount --bind \"$D/resolv.conf\" /etc/resolv.conf\n"
             // wait_for PATTERN COUNT: until the probe's log has COUNT such lines
             << "wait_for() {\n  i=0\n"
             << "  while [ \"$(grep -c -- \"$1\" \"$D/log\")\" -lt \"$2\" ]; do\n"
             << "    i=$((i+1)); [ $i -lt 1000 ] || { echo \"no '$1' x$2 in log\" >&2; exit 1; }\n"
             << "    sleep 0.01\n  done\n}\n"
             << kSetup << body << "\n";
    }
    NetnsRun r;
    // The new mount namespace confines the bind mount over /etc/resolv.conf to this script, as the
    // new network namespace does its interfaces and routes.
    std::string cmd = "unshare -n -m sh '" + (dir_ / "script.sh").string() + "' >'" + (dir_ / "out").string() +
                      "' 2>'" + (dir_ / "err").string() + "'";
    int status = std::system(cmd.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(dir_ / "out");
    r.err = read_file(dir_ / "err");
    // Empty for tests whose script leaves the probe's standard error alone; in those the log lines
    // end up in `err`.
    r.log = log_messages(read_file(dir_ / "log"));
    return r;
  }

  std::filesystem::path dir_;
};

// The lines of one address report in the order they are logged: address, gateway, one line per DNS
// server, then the link.
std::vector<std::string> address_lines(const std::string& cidr, const std::string& name, const std::string& gateway,
                                       const std::vector<std::string>& dns) {
  std::vector<std::string> lines = {"INFO [net] IP: " + cidr + " (" + name + ")", "INFO [net] gateway: " + gateway};
  for (const auto& d : dns) lines.push_back("INFO [net] DNS: " + d);
  lines.push_back("INFO [net] acesse https://tulko.local/ (ou https://" + cidr.substr(0, cidr.find('/')) + "/)");
  return lines;
}

const std::string kWaiting = "INFO [net] aguardando um endereço na rede...";

TEST_F(Netns, ListsUsableAddressesWithoutLoopback) {
  auto r = run(R"sh(
ip addr add 192.0.2.129/25 dev v0
ip addr add 127.5.5.5/8 dev w0
ip addr add 198.51.100.8/24 dev w0 preferred_lft 0
ip addr add 2001:db8::1/64 dev v0 nodad
$PROBE list
$PROBE route
for n in v0 w0 V0 lo v1 "v0 "; do $PROBE cidr "$n"; done
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  // The second address of v0 is listed too, while the 127, deprecated and IPv6 ones are left out.
  // The four "none" lines belong to V0, lo, v1 (up but without an IPv4 address) and the name with
  // a trailing blank.
  EXPECT_EQ(r.out,
            "if v0 192.0.2.10 255.255.255.0\n"
            "if v0 192.0.2.129 255.255.255.128\n"
            "if w0 198.51.100.7 255.255.255.0\n"
            "route none\n"
            "cidr 192.0.2.10/24\n"
            "cidr 198.51.100.7/24\n"
            "cidr none\n"
            "cidr none\n"
            "cidr none\n"
            "cidr none\n");
}

TEST_F(Netns, DefaultRouteOnlyWhenTheProbeTakesADefaultRoute) {
  // Each step changes the table, then asks for the default route.
  auto r = run(R"sh(
step() { echo "$1: $($PROBE route)"; }
step "connected routes only"
ip route add 8.0.0.0/8 via 192.0.2.1
step "specific route only"
ip route add default via 192.0.2.1 dev v0
step "specific route beside the default"
ip route del 8.0.0.0/8
step "default via v0"
ip route add 8.8.0.0/16 via 198.51.100.1
step "more specific route wins"
ip route del 8.8.0.0/16
ip route replace default via 198.51.100.1 dev w0
step "default via w0"
ip route replace default dev v0
step "default without gateway"
ip route del default
ip route add unreachable default
step "unreachable default"
ip route del default
ip route add default via 198.51.100.1 dev w0
ip addr change 198.51.100.7/24 dev w0 preferred_lft 0
step "interface with deprecated address only"
ip addr del 198.51.100.7/24 dev w0
ip addr add 127.9.9.9/8 dev w0
ip route add default via 198.51.100.1 dev w0 onlink
step "interface with a 127 address only"
$PROBE cidr w0
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "connected routes only: route none\n"
            "specific route only: route none\n"
            "specific route beside the default: route none\n"
            "default via v0: route v0 192.0.2.1\n"
            "more specific route wins: route none\n"
            "default via w0: route w0 198.51.100.1\n"
            "default without gateway: route v0 0.0.0.0\n"
            "unreachable default: route none\n"
            "interface with deprecated address only: route none\n"
            "interface with a 127 address only: route w0 198.51.100.1\n"
            "cidr none\n");
}

TEST_F(Netns, WaitReturnsOnceADefaultRouteAppears) {
  auto r = run(R"sh(
ip route add 8.0.0.0/8 via 198.51.100.1
$PROBE wait 20 2>"$D/log" >"$D/probe.out" &
pid=$!
wait_for aguardando 1
sleep 0.3
kill -0 $pid
echo still waiting
ip route del 8.0.0.0/8
ip route add default via 192.0.2.1 dev v0
wait $pid
cat "$D/probe.out"
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  // One waiting line is expected although the 20 ms check runs many times during the wait.
  std::vector<std::string> expected = {kWaiting};
  for (auto& l : address_lines("192.0.2.10/24", "v0", "192.0.2.1", {"192.0.2.53"})) expected.push_back(l);
  EXPECT_THAT(r.log, ElementsAreArray(expected));
  ASSERT_THAT(r.out, ::testing::StartsWith("still waiting\nreturned "));
  // The probe takes its start time before it logs the waiting line, so the 0.3 s sleep after that
  // line lies wholly inside the measured time.
  EXPECT_GE(std::stoi(r.out.substr(std::string("still waiting\nreturned ").size())), 300);
}

// At the real one-second period: an existing route is reported at once.
TEST_F(Netns, WaitWithRouteAlreadyThereLogsAtOnce) {
  auto r = run(R"sh(
ip route add default via 198.51.100.1 dev w0
$PROBE wait 1000 2>"$D/log"
)sh",
               "# resolver\nnameserver 192.0.2.53\nnameserver \nnameserver\t192.0.2.54\n"
               "nameserver  198.51.100.53 \r\nnameserver");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected = {kWaiting};
  // Of the six nameserver lines, the one with a tab and the last, bare one are dropped, and the
  // one with nothing after its blank gives an empty DNS line.
  for (auto& l : address_lines("198.51.100.7/24", "w0", "198.51.100.1", {"192.0.2.53", "", "198.51.100.53"}))
    expected.push_back(l);
  EXPECT_THAT(r.log, ElementsAreArray(expected));
  ASSERT_THAT(r.out, ::testing::StartsWith("returned "));
  // Under half the 1000 ms period, so the first check must come before the first pause. The 9
  // skipped characters are "returned ".
  EXPECT_LT(std::stoi(r.out.substr(9)), 500);
}

TEST_F(Netns, WaitShowsAnEmptyAddressForAnInterfaceWithoutOne) {
  // The wait ends on the route, not on an address. `onlink` lets the route in although no
  // connected subnet holds the gateway any more; the missing address then leaves an empty text in
  // the IP line and in the link.
  auto r = run(R"sh(
ip addr del 198.51.100.7/24 dev w0
ip addr add 127.9.9.9/8 dev w0
ip route add default via 198.51.100.1 dev w0 onlink
$PROBE wait 20 2>"$D/log"
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.log, ElementsAre(kWaiting, "INFO [net] IP:  (w0)", "INFO [net] gateway: 198.51.100.1",
                                 "INFO [net] DNS: 192.0.2.53", "INFO [net] acesse https://tulko.local/ (ou https:///)"));
}

TEST_F(Netns, WatchWarnsOnceAndWaitsAgainWhenTheRouteIsLost) {
  // "acesse" is in the last line of a report, so waiting for it means the lines before it are
  // logged too. The second wait asks for a count of 2 because the first report stays in the log.
  // The 0.3 s sleeps span many 20 ms checks, so a repeated warning or report would show as an
  // extra line.
  auto r = run(R"sh(
ip route add default via 192.0.2.1 dev v0
$PROBE watch 20 2>>"$D/log" &
pid=$!
wait_for acesse 1
sleep 0.2
ip route del default
wait_for 'rota para a rede perdida' 1
sleep 0.3
ip route add default via 198.51.100.1 dev w0
wait_for acesse 2
sleep 0.3
kill $pid
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole log is compared, so this also fixes the order: report, a single warning, a new
  // waiting line, and a report for the other interface.
  std::vector<std::string> expected = {kWaiting};
  for (auto& l : address_lines("192.0.2.10/24", "v0", "192.0.2.1", {"192.0.2.53"})) expected.push_back(l);
  expected.push_back("WARN [net] rota para a rede perdida, aguardando...");
  expected.push_back(kWaiting);
  for (auto& l : address_lines("198.51.100.7/24", "w0", "198.51.100.1", {"192.0.2.53"})) expected.push_back(l);
  EXPECT_THAT(r.log, ElementsAreArray(expected));
}

#endif  // _WIN32

}  // namespace
