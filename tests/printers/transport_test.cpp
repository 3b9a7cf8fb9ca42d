// The printer connections against real peers inside the test's private
// network namespace: TCP listeners on loopback, a pseudo-terminal standing
// in for a serial port, the missing Bluetooth family, and a CUPS spooler of
// the test's own.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "printer_peers.h"
#include "printers/descoberta.h"
#include "printers/printers.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using testing::CupsServer;
using testing::TcpPrinter;

// Sends data with send_to_printer over TCP, serial, Bluetooth and CUPS, and checks both the
// returned value and what the peer received. An empty optional means success; otherwise it holds
// the error text, which mostly starts with the address. The tests share the settings behind
// connection_timings(), which they shorten or redirect and which the Transport fixture puts back.
// The environment is registered while statics are initialised, before the tests run, and
// googletest owns and deletes it; the variable exists only for that side effect.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

// Only the connection kind and the address differ between tests. The expected errors are built
// from the address, never from the name P1.
ImpressoraCadastrada printer(std::string conexao, std::string endereco) {
  ImpressoraCadastrada p;
  p.id = "p1";
  p.nome = "P1";
  p.conexao = std::move(conexao);
  p.endereco = std::move(endereco);
  return p;
}

// 131 is odd, so the values run through all 256 bytes before repeating: 07, 8A, 0D and so on. Long
// data therefore holds NUL, line ends and control bytes, and a transport that translates or drops
// one of them is caught.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// connection_timings() returns a reference to settings that outlive a test, so a changed timeout
// or device folder would leak into the next one. googletest calls TearDown even after a failed
// ASSERT, so the copy is restored then too.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = connection_timings(); }
  void TearDown() override { connection_timings() = saved_; }
  ConnectionTimings saved_;
};

TEST_F(Transport, TcpDeliversExactBytesAndDefaultsToPort9100) {
  connection_timings().tcp_linger = 0ms;
  TcpPrinter any;
  ASSERT_TRUE(any.ok);
  const std::string data = pattern(300000);
  // The blanks around the address are deliberate: they must be trimmed before host and port are
  // read.
  EXPECT_EQ(send_to_printer(printer("rede", " " + any.address() + " "), data), std::nullopt);
  // The send can return before the peer has read everything, so received() is looked at only after
  // this wait.
  ASSERT_TRUE(any.wait_count(1, 2s));
  EXPECT_EQ(any.received()[0], data);

  // A fixed port can be bound here because the private network namespace keeps the host's own
  // listeners out.
  TcpPrinter standard(9100);
  ASSERT_TRUE(standard.ok);
  EXPECT_EQ(send_to_printer(printer("rede", "127.0.0.1"), "\x1b@ok"), std::nullopt);
  ASSERT_TRUE(standard.wait_count(1, 2s));
  EXPECT_EQ(standard.received()[0], "\x1b@ok");
}

TEST_F(Transport, TcpFailuresNameTheAddress) {
  connection_timings().tcp_connect = 300ms;
  std::uint16_t closed_port;
  {
    // The inner scope destroys the listener, which leaves a port number that was just valid but on
    // which nobody listens. Connecting to it is then refused at once instead of timing out.
    TcpPrinter gone;
    closed_port = gone.port;
  }
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port);
  EXPECT_EQ(send_to_printer(printer("rede", refused), "x"), refused + ": Connection refused (os error 111)");
  EXPECT_EQ(send_to_printer(printer("rede", "127.0.0.1:abc"), "x"), "127.0.0.1:abc: invalid port value");
  // 70000 is numeric but above 65535, the highest port, so it fails in the same way as letters do.
  EXPECT_EQ(send_to_printer(printer("rede", "127.0.0.1:70000"), "x"), "127.0.0.1:70000: invalid port value");
  // The .invalid domain is reserved and never resolves. The reason comes from the resolver and
  // varies by system, so only the prefix is checked, which also shows the default port 9100 being
  // added.
  const auto unresolved = send_to_printer(printer("rede", "impressora.invalid"), "x");
  ASSERT_TRUE(unresolved);
  EXPECT_TRUE(unresolved->starts_with("impressora.invalid:9100: ")) << *unresolved;
}

TEST_F(Transport, TcpConnectTimesOutOnAFullBacklog) {
  connection_timings().tcp_connect = 300ms;
  // A listener that never accepts, with its queue filled.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  // The bind left the port at 0, so the kernel chose one; getsockname reads it back for the
  // address below.
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  // Even a backlog of 0 lets Linux queue a connection, so several are opened to fill it. They are
  // non-blocking because those that find no room would otherwise hang the test here.
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  // Gives the handshakes time to fill the queue; without it the send below might still find a
  // place and connect.
  std::this_thread::sleep_for(50ms);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_to_printer(printer("rede", address), "x"), address + ": Connection timed out (os error 110)");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the 300 ms limit was really waited for, with 10 ms of slack. The
  // upper one shows that the kernel's own, much longer connect timeout was not what ended it.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  for (int c : fillers) ::close(c);
  ::close(lfd);
}

TEST_F(Transport, TcpPeerClosingOrStallingMidSendFails) {
  connection_timings().write = 300ms;
  // 64 << 20 is 67,108,864 bytes, more than the socket buffers take, so the send cannot finish
  // before the peer closes or stalls.
  const std::string big = pattern(64 << 20);
  {
    TcpPrinter closer(0, 4096);
    const auto error = send_to_printer(printer("rede", closer.address()), big);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(closer.address() + ": ")) << *error;
    // Depending on timing, the closed peer shows up as a reset or as a broken pipe, so the test
    // asks for some system error and not for a particular one.
    EXPECT_NE(error->find("(os error "), std::string::npos) << *error;
  }
  {
    TcpPrinter staller(0, SIZE_MAX, true);
    const auto start = std::chrono::steady_clock::now();
    // A stalled peer leaves the connection open, so only the write timeout of 300 ms can end the
    // send. It surfaces as error 11, not as the 110 of a connect timeout.
    EXPECT_EQ(send_to_printer(printer("rede", staller.address()), big),
              staller.address() + ": Resource temporarily unavailable (os error 11)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A loopback listener that the test itself accepts from and reads.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 4) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~Listener() { ::close(fd); }
  // Everything a connection delivers until its end (or reset), waiting at
  // most `quiet` for each piece.
  static std::string read_to_end(int c, std::chrono::milliseconds quiet) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      // Zero means the quiet time ran out. A reset also wakes poll, and the read after it then
      // returns -1 and ends the loop.
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fd = -1;
  bool ok = false;
  std::string address;
};

TEST_F(Transport, AGivenUpTcpSendDeliversNothingMoreLater) {
  connection_timings().write = 300ms;
  Listener printer_side;
  ASSERT_TRUE(printer_side.ok);
  // The printer reads nothing until the send has been given up.
  const std::string big = pattern(8 << 20);
  EXPECT_EQ(send_to_printer(printer("rede", printer_side.address), big),
            printer_side.address + ": Resource temporarily unavailable (os error 11)");
  // The connection still waits in the backlog although the sender has given up, so it can be
  // accepted now with the bytes that had arrived.
  const int c = ::accept4(printer_side.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  int held = 0;
  // This has to be counted before the first read: reading frees buffer space, which would let a
  // sender that still had data queued push more of it through.
  ASSERT_EQ(::ioctl(c, FIONREAD, &held), 0);
  // What it already held is all it gets: the rest of the abandoned stream,
  // queued on the sending side, would print a second partial ticket.
  const std::string got = Listener::read_to_end(c, 1s);
  ::close(c);
  // An upper bound, because a connection that ends in a reset may yield less than it held. The
  // next check makes sure that what did arrive is an unbroken start of the data.
  EXPECT_LE(got.size(), static_cast<std::size_t>(held));
  EXPECT_EQ(got, big.substr(0, got.size()));
}

TEST_F(Transport, APrinterThatResetsDuringThePauseFailsTheSend) {
  // Room for a loaded machine: the printer must act within the pause.
  connection_timings().tcp_linger = 1000ms;
  struct Case {
    std::size_t reads;
    bool reset;
    std::string error;  // after the address
  };
  const Case cases[] = {
      {10, true, ": Connection reset by peer (os error 104)"},
      {38, false, ""},  // read all and closed: printed
  };
  // The cut command ends in a NUL, so its length of 4 is given explicitly; otherwise the string
  // would stop before it. The total is 2 + 32 + 4 = 38, the number of bytes the second case reads.
  const std::string ticket = "\x1b@" + std::string(32, 'x') + std::string("\x1dVB\0", 4);
  ASSERT_EQ(ticket.size(), 38u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reads);
    Listener printer_side;
    ASSERT_TRUE(printer_side.ok);
    std::string got;
    std::thread device([&] {
      const int s = ::accept4(printer_side.fd, nullptr, nullptr, SOCK_CLOEXEC);
      got.resize(c.reads);
      // MSG_WAITALL blocks until c.reads bytes are there, even if they come in pieces. A failed
      // recv returns -1, which max turns into an empty string instead of a huge size.
      got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::recv(s, got.data(), c.reads, MSG_WAITALL))));
      if (c.reset) {
        // Linger switched on with a time of 0 makes close send a reset instead of an orderly end.
        // That is what separates a printer that broke off after 10 bytes from one that took all 38
        // and hung up.
        const linger abort{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(s);
    });
    const auto error = send_to_printer(printer("rede", printer_side.address), ticket);
    // The thread writes got and uses locals of this loop by reference, so it must end before got
    // is compared and before they go out of scope.
    device.join();
    EXPECT_EQ(got, ticket.substr(0, c.reads));
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, printer_side.address + c.error);
    }
  }
}

// A pseudo-terminal pair; the device folder holds `name` linked to its
// terminal side, as /dev holds a real port.
struct SerialPair {
  // Redirects the shared device_dir to a temporary folder, so it belongs in tests of the Transport
  // fixture, which restores the setting. The destructor removes the folder.
  explicit SerialPair(const std::string& name) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    slave_path = ::ptsname(master);
    dir = testing::make_temp_dir("tulko-serial");
    std::filesystem::create_symlink(slave_path, dir + "/" + name);
    connection_timings().device_dir = dir;
  }
  ~SerialPair() {
    ::close(master);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Returns once at least `want` bytes are in or the time is up, so the result can be shorter, or
  // longer by part of one read. Failed reads count as "nothing yet" and are retried, since the
  // sender may not have opened its side.
  std::string read_all(std::size_t want, std::chrono::milliseconds within) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + within;
    char buf[4096];
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return out;
  }
  // The settings of a pseudo-terminal last while its master is open, so the speed can still be
  // read after the sender has closed the port.
  speed_t speed() {
    const int fd = ::open(slave_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::close(fd);
    return ::cfgetospeed(&tio);
  }
  int master = -1;
  std::string slave_path;
  std::string dir;
};

TEST_F(Transport, SerialWritesExactBytesAtTheGivenSpeed) {
  struct Case {
    const char* endereco;
    speed_t speed;
  };
  // A speed that is missing, empty or not a number falls back to 115200, while a leading plus is
  // accepted. The cases share one terminal, so going from 9600 to 115200 also proves that the
  // default is set and not just left as found.
  const Case cases[] = {
      {"ttyUSB0@9600", B9600}, {"ttyUSB0", B115200}, {"ttyUSB0@fast", B115200}, {"ttyUSB0@", B115200},
      {"ttyUSB0@+19200", B19200},
  };
  SerialPair pair("ttyUSB0");
  const std::string data = std::string("linha 1\nlinha 2\r\n\x1b@") + pattern(2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endereco);
    std::string got;
    // Reads alongside the send, because a terminal buffers little and a writer without a reader
    // can stall until its deadline.
    std::thread reader([&] { got = pair.read_all(data.size(), 3s); });
    EXPECT_EQ(send_to_printer(printer("serial", c.endereco), data), std::nullopt);
    reader.join();
    EXPECT_EQ(got, data);  // raw: no CR added, nothing translated
    EXPECT_EQ(pair.speed(), c.speed);
  }
}

TEST_F(Transport, SerialNamesThatAreNotPortsOpenNothing) {
  SerialPair pair("ttyS2");
  connection_timings().write = 300ms;
  // COM3 is ttyS2 of the device folder.
  std::string got;
  std::thread reader([&] { got = pair.read_all(3, 2s); });
  EXPECT_EQ(send_to_printer(printer("serial", "COM3"), "abc"), std::nullopt);
  reader.join();
  EXPECT_EQ(got, "abc");

  // A regular file and a character device that is no terminal, under port names.
  std::ofstream(pair.dir + "/ttyUSB3") << "dados";
  // /dev/null passes as a character device, so only asking it for terminal settings reveals that
  // it is no port.
  std::filesystem::create_symlink("/dev/null", pair.dir + "/ttyACM1");
  EXPECT_EQ(send_to_printer(printer("serial", "ttyUSB3"), "x"), "ttyUSB3: Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(send_to_printer(printer("serial", "ttyACM1"), "x"), "ttyACM1: Inappropriate ioctl for device (os error 25)");
  std::ifstream in(pair.dir + "/ttyUSB3");
  // The contents must be unchanged: the rejected send may neither truncate the file nor write its
  // "x" into it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dados");
  EXPECT_EQ(send_to_printer(printer("serial", "ttyUSB9"), "x"), "ttyUSB9: No such file or directory (os error 2)");
  // Not on the list at all, although the file is there.
  std::ofstream(pair.dir + "/tulko.db") << "db";
  EXPECT_EQ(send_to_printer(printer("serial", "tulko.db"), "x"), "tulko.db: No such file or directory (os error 2)");
}

TEST_F(Transport, SerialStalledReaderEndsAtTheDeadline) {
  SerialPair pair("ttyACM0");
  connection_timings().write = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // Nobody reads the master side, so the 1,048,576 bytes soon fill the terminal's buffer. The
  // expired deadline is reported as error 110 here, where a stalled TCP send gives 11.
  EXPECT_EQ(send_to_printer(printer("serial", "ttyACM0"), pattern(1 << 20)),
            "ttyACM0: Connection timed out (os error 110)");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST_F(Transport, BluetoothWithoutTheAddressFamily) {
  // Bluetooth sockets exist only in the machine's first network namespace.
  EXPECT_EQ(send_to_printer(printer("bluetooth", "00:11:22:33:44:55#2"), "x"),
            "00:11:22:33:44:55#2: Bluetooth indisponível neste computador (Address family not supported by protocol "
            "(os error 97))");
  // The bad channel is reported even though this namespace has no Bluetooth, so it must be checked
  // before a socket is opened.
  EXPECT_EQ(send_to_printer(printer("bluetooth", "00:11:22:33:44:55#300"), "x"),
            "canal inválido em 00:11:22:33:44:55#300");
}

TEST_F(Transport, CupsQueueDeliversRawBytesAndIsDiscovered) {
  // Plays the device behind the queue: the data goes to the spooler first, and the spooler then
  // connects to this listener.
  TcpPrinter device;
  ASSERT_TRUE(device.ok);
  CupsServer cups(testing::make_temp_dir("tulko-cups"));
  ASSERT_TRUE(cups.ok) << cups.error_log();
  ASSERT_TRUE(cups.add_raw_queue("tulko-raw", device.address())) << cups.error_log();

  const std::string data = std::string("\x1b@\x1bt\x02Ol\xa0\n") + pattern(5000);
  EXPECT_EQ(send_to_printer(printer("usb", "tulko-raw"), data), std::nullopt);
  // Success above means only that the spooler took the job. It prints on its own schedule, hence
  // the long wait, with its log shown if nothing arrives.
  ASSERT_TRUE(device.wait_count(1, 20s)) << cups.error_log();
  EXPECT_EQ(device.received()[0], data);

  const auto missing = send_to_printer(printer("usb", "nao-existe"), "x");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("impressora \"nao-existe\" não encontrada no Windows (")) << *missing;

  // The other sources are pointed at missing folders and an empty interface list, so the result
  // holds the CUPS queue alone and does not depend on the machine's ports or network.
  DiscoverySettings settings;
  settings.device_dir = "/nonexistent";
  settings.tty_class_dir = "/nonexistent";
  settings.interfaces = [] { return std::vector<InterfaceAddr>{}; };
  EXPECT_EQ(discover_printers(settings),
            R"x([{"conexao":"usb","endereco":"tulko-raw","nome":"tulko-raw (instalada no Windows)"}])x");
}

}  // namespace
}  // namespace local_server
