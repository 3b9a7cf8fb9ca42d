// The server binary as a process, in a private network namespace, with a
// temporary data folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../logger/data_dir_fixture.h"
#include "db/db.h"
#include "logger/logger.h"
#include "system/service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using local_server::testing::read_file;
using local_server::testing::write_file;

const std::string kServer = TULKO_BINARY_DIR "/src/main/local-server";
const std::string kTool = TULKO_BINARY_DIR "/tests/main/log_tool";
// Compared as a whole line after the 12-byte time prefix, so the version and the bracketed word
// must be exactly what the built server prints. Most tests also wait for it as the sign that
// start-up has begun.
const std::string kStarting = "INFO  [boot] local-server 0.2.151 (windows) iniciando";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives 0 when stat fails, so a missing path can never pass a check for 0600 or 0700. The mask
// keeps only the rwx bits: a folder set to 01777 reads back as 0777.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The image comes from the real LogBuffer, so the server under test accepts it as a log of its
// own, and tests can damage a copy in one chosen way.
std::string valid_log_image(std::string_view content) {
  local_server::LogBuffer b;
  b.allocate();
  b.append(content);
  auto img = b.take_image();
  return std::string(img.begin(), img.end());
}

// One child process, from fork to reaping. A process can be reaped only once, so its wait status
// is kept in status_, and both exited() and the destructor look there before they touch the pid
// again.
class Proc {
 public:
  // Starts `program` with TULKO_DATA=data and standard error into `err`;
  // the server runs in its own network namespace with loopback up.
  Proc(const std::string& program, const std::string& arg, const fs::path& data, const fs::path& err, bool server)
      : err_(err) {
    // unshare, the shell and the server replace one another by exec, so pid_ names each in turn
    // and finally the server itself. Signals sent to it then need no forwarding, but one sent too
    // early reaches the shell.
    pid_ = fork();
    if (pid_ == 0) {
      // The limit survives exec. Without it, the tests that end in SIGABRT could leave core files
      // behind.
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      // Opening a FIFO for writing blocks here until someone has it open for reading, so a test
      // that passes one must open the reading end first.
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      setenv("TULKO_DATA", data.c_str(), 1);
      // Nothing of the machine's own: the settings file and the device seed
      // live in the test's folder, beside the error file.
      setenv("TULKO_ENV", (err.parent_path() / "tulko.env").c_str(), 1);
      setenv("TULKO_SEED_FILE", (err.parent_path() / "device-seed").c_str(), 1);
      if (server) {
        // A veth pair gives the namespace a default route whose traffic
        // never leaves it.
        execl("/usr/bin/unshare", "unshare", "-n", "sh", "-c",
              "ip link set lo up && ip link add v0 type veth peer name v1 && "
              "ip addr add 192.0.2.2/24 dev v0 && ip link set v1 up && ip link set v0 up && "
              "ip route add default via 192.0.2.1 dev v0 && exec \"$0\"",
              program.c_str(), static_cast<char*>(nullptr));
      } else {
        execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      }
      // Reached only when exec fails. _exit, unlike exit, does not run the exit handlers or flush
      // the stdio buffers that the child copied from the test process.
      _exit(127);
    }
  }
  // A status already collected means the pid is free for reuse by the system, so the kill is
  // skipped then. Otherwise a test that fails halfway still leaves no child running.
  ~Proc() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(err_); }

  // Returns early when the process ends, after reading the file once more: the text may have been
  // written between the first search and the exit.
  bool wait_text(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (err().find(text) != std::string::npos) return true;
      if (exited(0ms)) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Whether the process has a handler for `sig` (from /proc/<pid>/status).
  bool catches(int sig) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      // SigCgt is a hexadecimal mask in which signal n has bit n-1. With 4002, SIGINT (2) shifts
      // by 1 and gives 2001, whose lowest bit is 1, so it is caught; SIGQUIT (3) gives 1000, so it
      // is not.
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
  }

  // Returns the raw wait status, to be read with WIFEXITED and its relatives, or nothing if the
  // time runs out. The body runs before the clock is checked, so a limit of 0 ms still polls once.
  std::optional<int> exited(std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    do {
      if (status_) return status_;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        return status_;
      }
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < end);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  fs::path err_;
  std::optional<int> status_;
};

// Each test gets its own root_, with error files, settings and seed in it and data_ below. Keeping
// the error files outside data_ lets a test wipe the data between runs.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = local_server::testing::make_temp_dir("main_test");
    ASSERT_FALSE(root_.empty());
    data_ = root_ / "dados";
    fs::create_directories(data_);
    // Without cloud settings a server waits in provisioning, retrying this
    // incomplete settings file: the boot goes no further and nothing is sent.
    write_file(root_ / "tulko.env", "# sem configuração\n");
  }
  // Proc objects local to a test body are destroyed before this runs, so no child is still writing
  // in the folder when it is removed.
  void TearDown() override { fs::remove_all(root_); }

  // Uses the value data_ has at the call, so a test may point it elsewhere first. A new name for
  // each run matters because the error file is truncated on opening.
  std::unique_ptr<Proc> server(const std::string& name) {
    return std::make_unique<Proc>(kServer, "", data_, root_ / name, true);
  }

  // Stops a running server with SIGTERM and checks the orderly end.
  void stop_with_sigterm(Proc& p) {
    kill(p.pid(), SIGTERM);
    auto st = p.exited();
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    EXPECT_EQ(read_file(data_ / "saida"), "desligado");
    EXPECT_NE(p.err().find("INFO  [boot] parando o serviço\n"), std::string::npos);
  }

  fs::path root_, data_;
};

}  // namespace

TEST_F(ProcessTest, CtrlCThenRestartNamesTheStop) {
  data_ = root_ / "novo" / "dados";  // created by the server, parents too
  // A leftover beside the binary, which the server's start is expected to delete.
  const std::string novo = kServer + ".novo";
  write_file(novo, "imagem velha");

  // Ctrl+C while the boot waits in provisioning.
  auto p = server("1.err");
  const std::string waiting = "ERROR [inicio] defina TULKO_CLOUD_URL em " + (root_ / "tulko.env").string() +
                              "; nova tentativa em 30 s";
  ASSERT_TRUE(p->wait_text(waiting)) << p->err();
  // Without a handler in place, SIGINT would kill the process by default, and the check for a
  // normal exit with code 0 would fail.
  ASSERT_TRUE(p->catches(SIGINT));
  auto t0 = Clock::now();
  kill(p->pid(), SIGINT);
  auto st = p->exited();
  auto took = Clock::now() - t0;
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);

  auto lines = lines_of(p->err());
  ASSERT_GE(lines.size(), 3u);
  // The prefix is 12 bytes: a bracket, five places for seconds padded with spaces, a point, three
  // digits, a bracket and a space, as in "[    0.012] ". That is why the comparison below starts
  // at 12.
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, 12), std::regex(R"(\[[ \d]{4}\d\.\d{3}\] )"))) << lines[0];
  EXPECT_EQ(lines[0].substr(12), kStarting);
  EXPECT_NE(p->err().find("INFO  [atualização] versão 0.2.151 em " + fs::canonical(kServer).string() + "\n"),
            std::string::npos);
  EXPECT_NE(p->err().find("] INFO  [boot] parando o serviço\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(novo));

  EXPECT_EQ(mode_of(root_ / "novo"), 0700u);
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(mode_of(data_ / "log.bin"), 0600u);
  EXPECT_EQ(mode_of(data_ / "saida"), 0600u);
  EXPECT_EQ(read_file(data_ / "saida"), "desligado");
  std::string image = read_file(data_ / "log.bin");
  EXPECT_EQ(image.size(), local_server::kLogFileSize);
  EXPECT_NE(image.find("[boot] parando o serviço"), std::string::npos);

  // Provisioned this time: Ctrl+C once the boot has passed its HTTPS step.
  ASSERT_FALSE(local_server::open_database(data_.string()));
  // The settings file still has no cloud address, so this stored entry is what gets the second run
  // past provisioning. The later check that no "[inicio]" line appears depends on it.
  ASSERT_FALSE(local_server::config_put("nuvem", R"({"url":"https://127.0.0.1:9","org":"teste","token":"t"})"));
  auto q = server("2.err");
  ASSERT_TRUE(q->wait_text("[https] sem certificado")) << q->err();
  lines = lines_of(q->err());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] INFO  [boot] ======== reinício: serviço parado ========")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(kStarting)) << lines[1];
  // The reason is used up at start. If it stayed, a later kill or power cut would be reported as
  // an orderly stop.
  EXPECT_FALSE(fs::exists(data_ / "saida"));
  EXPECT_EQ(q->err().find("[inicio]"), std::string::npos);
  kill(q->pid(), SIGINT);
  st = q->exited();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  EXPECT_EQ(read_file(data_ / "saida"), "desligado");
  image = read_file(data_ / "log.bin");
  // The restored lines of the first run come before the second run's.
  auto first = image.find("[boot] parando o serviço");
  auto second = image.find("reinício: serviço parado");
  ASSERT_NE(second, std::string::npos);
  // This also fails if the first run's line is missing, since find then gives npos, which is
  // larger than any position.
  EXPECT_LT(first, second);

  auto r = server("3.err");
  ASSERT_TRUE(r->wait_text(kStarting)) << r->err();
  EXPECT_TRUE(lines_of(r->err())[0].ends_with("] INFO  [boot] ======== reinício: serviço parado ========"));
  stop_with_sigterm(*r);
}

// A stop whose own work is stuck (here its log line, on a standard error
// that takes no more bytes) still ends the process at its deadline.
TEST_F(ProcessTest, CtrlCEndsTheProcessEvenWhenTheStopIsStuck) {
  const fs::path fifo = root_ / "err.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reading end comes first because a non-blocking open for writing fails on a FIFO with no
  // reader. It stays open, unread, until the server has ended; closing it sooner would make the
  // server's writes fail instead of block.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  // A small pipe fills quickly. The loop below stops when a non-blocking write finds no room and
  // returns -1.
  fcntl(reader, F_SETPIPE_SZ, 4096);
  const std::string block(4096, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);

  // The server opens the FIFO itself, without O_NONBLOCK, so its writes block. Do not call err()
  // or wait_text() on this process: reading would drain the pipe and unstick the stop.
  auto p = server("err.fifo");
  // The server itself, past the shell that sets up its namespace.
  auto serving = [&] {
    std::ifstream comm("/proc/" + std::to_string(p->pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    // Both conditions are needed: the name rules out unshare and the shell, which share this pid
    // earlier, and the handler shows the server is ready for the signal.
    return name == "local-server" && p->catches(SIGINT);
  };
  auto until = Clock::now() + 10s;
  while (!serving() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(serving());
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  kill(p->pid(), SIGINT);
  auto st = p->exited(15s);
  auto took = Clock::now() - t0;
  close(reader);
  ASSERT_TRUE(st) << "still running 15 s after Ctrl+C";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  // An end well before the deadline would mean that the stop was never stuck and the test had
  // proved nothing.
  EXPECT_GE(took, local_server::kStopDeadline - 100ms);
  EXPECT_LT(took, local_server::kStopDeadline + 2s);
}

TEST_F(ProcessTest, UnopenableDatabaseEndsWithFalha) {
  fs::create_directories(data_ / "tulko.db");  // a folder where the file should be
  auto p = server("falha.err");
  ASSERT_TRUE(p->wait_text("] ERROR [db] " + (data_ / "tulko.db").string() + ": ")) << p->err();
  // Timed from the appearance of the error line, so the limit covers only the way from the failure
  // to the exit.
  auto t0 = Clock::now();
  auto st = p->exited();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st;
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(read_file(data_ / "saida"), "falha");
  std::string image = read_file(data_ / "log.bin");
  EXPECT_EQ(image.size(), local_server::kLogFileSize);
  EXPECT_NE(image.find("ERROR [db] "), std::string::npos);
  // Nothing after the database step ran.
  EXPECT_EQ(p->err().find("[atualização]"), std::string::npos);
  EXPECT_EQ(p->err().find("[https]"), std::string::npos);

  fs::remove_all(data_ / "tulko.db");
  auto q = server("depois.err");
  ASSERT_TRUE(q->wait_text(kStarting)) << q->err();
  EXPECT_TRUE(lines_of(q->err())[0].ends_with("] INFO  [boot] ======== reinício: falha no início ========"));
  stop_with_sigterm(*q);
}

TEST_F(ProcessTest, FilesLeftByTheLastRun) {
  const std::string valid = valid_log_image("[    9.000] INFO  linha velha\n");
  std::string wrong_magic = valid;
  // The size stays right, so only the first byte can cause rejection. The cases one byte short and
  // one byte long do the reverse, with a correct start and a wrong size.
  wrong_magic[0] = 'X';
  struct Case {
    std::optional<std::string> log_bin;
    std::string saida;
    std::optional<std::string> restart;  // the "reinício" text, none when no such line
  } cases[] = {
      {valid, " pedido\n", "pedido (certificado novo)"},
      {valid, "falha", "falha no início"},
      {valid, "\xff", "outro motivo (queda de energia ou travamento)"},
      {std::nullopt, "desligado", std::nullopt},
      {valid.substr(0, valid.size() - 1), "desligado", std::nullopt},
      {valid + "x", "desligado", std::nullopt},
      {wrong_magic, "desligado", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saida + " / " + std::to_string(c.log_bin ? c.log_bin->size() : 0));
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (c.log_bin) write_file(data_ / "log.bin", *c.log_bin);
    write_file(data_ / "saida", c.saida);

    auto p = server(std::to_string(n++) + ".err");
    ASSERT_TRUE(p->wait_text(kStarting)) << p->err();
    auto lines = lines_of(p->err());
    if (c.restart) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_TRUE(lines[0].ends_with("] INFO  [boot] ======== reinício: " + *c.restart + " ========")) << lines[0];
    } else {
      EXPECT_EQ(p->err().find("reinício"), std::string::npos);
      EXPECT_TRUE(lines[0].ends_with(kStarting)) << lines[0];
    }
    EXPECT_FALSE(fs::exists(data_ / "saida"));
    stop_with_sigterm(*p);
    // Read after the stop has saved the log again, so the old line can be there only if the start
    // restored it into the new buffer.
    bool kept_old = read_file(data_ / "log.bin").find("linha velha") != std::string::npos;
    EXPECT_EQ(kept_old, c.restart.has_value());
  }
}

// Folders of keys that others may enter are closed at start, with one warning
// each; the installation PIN's file goes once the installation is done.
TEST_F(ProcessTest, StartClosesOpenFoldersAndDropsAnUnusedInstallationPin) {
  ASSERT_FALSE(local_server::open_database(data_.string()));
  ASSERT_FALSE(local_server::config_put("init", "{}"));
  write_file(data_ / "instalacao", "1234\n");
  ASSERT_EQ(chmod(data_.c_str(), 0755), 0);
  // 0711 lets others pass through the folder but not list it, and that alone must count as open.
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);  // the seed's folder
  const fs::path shared = root_ / "partilhada";
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // sticky, like /tmp: not ours to close

  auto p = server("1.err");
  ASSERT_TRUE(p->wait_text("[atualização] versão")) << p->err();
  EXPECT_NE(p->err().find("WARN  [boot] a pasta " + data_.string() + " estava aberta a outros usuários: agora 0700"),
            std::string::npos)
      << p->err();
  EXPECT_NE(p->err().find("WARN  [boot] a pasta " + root_.string() + " estava aberta a outros usuários: agora 0700"),
            std::string::npos)
      << p->err();
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_FALSE(fs::exists(data_ / "instalacao"));
  stop_with_sigterm(*p);

  // Once closed, nothing more to say.
  auto again = server("2.err");
  ASSERT_TRUE(again->wait_text("[atualização] versão")) << again->err();
  EXPECT_EQ(again->err().find("estava aberta"), std::string::npos) << again->err();
  stop_with_sigterm(*again);

  // Unit cases: what is left alone.
  EXPECT_FALSE(local_server::make_folder_private(shared.string()));
  // The sticky bit is outside what mode_of returns, hence 0777 here for a folder set to 01777.
  EXPECT_EQ(mode_of(shared), 0777u);
  EXPECT_FALSE(local_server::make_folder_private(""));
  EXPECT_FALSE(local_server::make_folder_private((data_ / "log.bin").string()));
  const fs::path other = root_ / "de-outro";
  fs::create_directories(other);
  ASSERT_EQ(chmod(other.c_str(), 0755), 0);
  // Giving a folder to another user needs root, so the test has to run with that privilege.
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(local_server::make_folder_private(other.string()));
  EXPECT_EQ(mode_of(other), 0755u);
}

// A stop while the log is starting must not save an empty log over the one
// that explains why the last run ended.
TEST_F(ProcessTest, StopWhileTheLogStartsKeepsTheLastLog) {
  const std::string valid = valid_log_image("[teste] linha velha\n");
  write_file(data_ / "log.bin", valid);
  Proc tool(kTool, "early-stop", data_, root_ / "tool.err", false);
  auto st = tool.exited();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st << "\n" << tool.err();
  // The whole image is compared, byte for byte. The stop reason is still written; only the log
  // must be left as it was.
  EXPECT_EQ(read_file(data_ / "log.bin"), valid);
  EXPECT_EQ(read_file(data_ / "saida"), "desligado");
}

TEST_F(ProcessTest, KilledAfterAFlushIsAnotherReason) {
  Proc tool(kTool, "flush", data_, root_ / "tool.err", false);
  auto end = Clock::now() + 20s;
  // Polls log.bin and not the error output, because the line must have reached the disk before the
  // kill. SIGKILL cannot be handled, so only the periodic flush can have put it there.
  while (read_file(data_ / "log.bin").find("[teste] antes") == std::string::npos && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(read_file(data_ / "log.bin").find("[teste] antes"), std::string::npos) << tool.err();
  kill(tool.pid(), SIGKILL);
  ASSERT_TRUE(tool.exited());
  // DEBUG and TRACE leave no trace anywhere.
  EXPECT_EQ(tool.err().find("depuração"), std::string::npos);
  EXPECT_EQ(tool.err().find("rastro"), std::string::npos);
  EXPECT_EQ(read_file(data_ / "log.bin").find("depuração"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ / "saida"));

  auto p = server("server.err");
  ASSERT_TRUE(p->wait_text(kStarting)) << p->err();
  auto lines = lines_of(p->err());
  EXPECT_TRUE(lines[0].ends_with("] INFO  [boot] ======== reinício: outro motivo (queda de energia ou travamento) ========"))
      << lines[0];
  stop_with_sigterm(*p);
}

TEST_F(ProcessTest, PanicsAbortAfterSavingTheLog) {
  struct Case {
    std::string mode;
    std::string message;
  } cases[] = {
      {"panic", "tests/main/log_tool.cpp:"},
      {"panic", "falha de teste"},
      {"terminate", "exceção solta"},
      {"task", "erro na tarefa"},
      {"segv", "sinal SIGSEGV"},
      {"abort", "sinal SIGABRT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Wiped for each case, so the reason and the log found afterwards come from this run and not
    // from the previous panic.
    fs::remove_all(data_);
    fs::create_directories(data_);
    Proc tool(kTool, c.mode, data_, root_ / (c.mode + ".err"), false);
    auto st = tool.exited();
    ASSERT_TRUE(st);
    // The segv case must also end in SIGABRT: whatever started the panic, the process finishes by
    // aborting once the log is saved.
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGABRT) << *st << "\n" << tool.err();
    EXPECT_EQ(read_file(data_ / "saida"), "pane");
    std::string image = read_file(data_ / "log.bin");
    EXPECT_EQ(image.size(), local_server::kLogFileSize);
    for (const std::string& text : std::vector<std::string>{"[teste] antes", "ERROR [pane] ", c.message, "ERROR [pane] backtrace: "}) {
      EXPECT_NE(image.find(text), std::string::npos) << text;
      EXPECT_NE(tool.err().find(text), std::string::npos) << text;
    }
  }

  // The next start names the panic.
  auto p = server("server.err");
  ASSERT_TRUE(p->wait_text(kStarting)) << p->err();
  EXPECT_TRUE(lines_of(p->err())[0].ends_with("] INFO  [boot] ======== reinício: pane ========"));
  stop_with_sigterm(*p);
}
