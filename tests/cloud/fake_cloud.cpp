/*
 * Forks a Python server and talks to it through files in one temporary folder: the child writes
 * its port to "ready" and a line per request to "requests.jsonl", and the test replaces
 * "script.json" to choose the replies. The constructor waits for the port, which the URL and the
 * endpoint are built from, so both depend on a start that worked. The request readers parse the
 * record file afresh on every call and hold no state. Two further helpers run a coroutine to its
 * end on a private io_context and put a scripted answer in place of the cloud name look-up.
 */
#include "fake_cloud.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.h"
#include "../test_files.h"

namespace local_server::testing {

namespace {

const std::string kFakeScript = TULKO_SOURCE_DIR "/tests/cloud/fake/fake_cloud.py";
const std::string kLabels = TULKO_BINARY_DIR "/src/cloud/labels.json";

// mkdtemp writes the final name over the X's in place, hence the mutable string. An empty result
// means the folder could not be made.
std::string temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tulko-nuvem.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

// "headers" is a list of [name, value] pairs. The name must match exactly, case included, and the
// first match wins.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  auto headers = json_get(json, "headers");
  if (!headers) return std::nullopt;
  JsonArrayIter pairs(*headers);
  while (auto pair = pairs.next()) {
    auto fields = json_string_list(*pair);
    if (fields.size() == 2 && fields[0] == name) return fields[1];
  }
  return std::nullopt;
}

FakeCloud::FakeCloud(FakeCloudOptions options) : options_(std::move(options)), dir_(temp_folder()) {
  // Built before the fork, so the child has nothing left to do but exec.
  const std::string port = std::to_string(options_.port);
  pid_ = fork();
  if (pid_ == 0) {
    execl("/usr/bin/python3", "/usr/bin/python3", kFakeScript.c_str(), "--dir", dir_.c_str(), "--ca-dir",
          kTestCaDir.c_str(), "--labels", kLabels.c_str(), "--org", options_.org.c_str(), "--token",
          options_.token.c_str(), "--prefix", options_.prefix.c_str(), "--host", options_.host.c_str(), "--leaf",
          options_.leaf.c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
    // Reached when exec fails. _exit skips the exit handlers and stream flushes the child
    // inherited from the test process.
    _exit(127);
  }
  // An absent or still empty "ready" file means another try after 20 ms, for up to 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const std::string ready = read_file(dir_ + "/ready");
    if (!ready.empty()) {
      port_ = static_cast<std::uint16_t>(std::stoi(ready));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A non-fatal check: the test goes on with port 0, and running() then returns false.
  EXPECT_NE(port_, 0) << "the fake cloud did not start";
}

FakeCloud::~FakeCloud() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process it may. Waiting for
  // the child reaps it and ends its use of the folder before that is removed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeCloud::url() const { return "https://127.0.0.1:" + std::to_string(port_) + options_.prefix; }

CloudEndpoint FakeCloud::endpoint() const { return *parse_cloud_url(url(), options_.org, options_.token); }

void FakeCloud::script(std::string_view json) {
  // Written beside the target and renamed over it, so a reader finds the old script or the new
  // one, never half of one. The inner block closes the stream before the rename.
  const std::string tmp = dir_ + "/script.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json;
  }
  std::filesystem::rename(tmp, dir_ + "/script.json");
}

std::vector<FakeRequest> FakeCloud::requests() const {
  std::vector<FakeRequest> out;
  std::istringstream in(read_file(dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    FakeRequest r;
    r.json = line;
    r.method = json_get_string(line, "method").value_or("");
    r.path = json_get_string(line, "path").value_or("");
    r.target = json_get_string(line, "target").value_or("");
    r.body = json_get_string(line, "body").value_or("");
    r.body_len = static_cast<std::uint64_t>(std::stoll(std::string(json_get(line, "body_len").value_or("0"))));
    r.conn = std::stoi(std::string(json_get(line, "conn").value_or("0")));
    r.status = std::stoi(std::string(json_get(line, "status").value_or("0")));
    r.counter = std::stoll(std::string(json_get(line, "counter").value_or("-1")));
    r.time_ms = std::stoll(std::string(json_get(line, "time_ms").value_or("0")));
    r.violations = std::string(json_get(line, "violations").value_or("[]"));
    out.push_back(std::move(r));
  }
  return out;
}

// On a timeout this returns the shorter list without failing, so callers check the size
// themselves.
std::vector<FakeRequest> FakeCloud::wait_requests(std::size_t n, std::chrono::milliseconds within) const {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto all = requests();
    if (all.size() >= n || std::chrono::steady_clock::now() >= until) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FakeCloud::violations() const {
  std::string out;
  for (const auto& r : requests()) {
    if (r.violations != "[]") out += r.method + " " + r.path + ": " + r.violations + "\n";
  }
  return out;
}

namespace {
// The flag stays false if the task throws or never finishes, which is how run_io tells a finished
// task from an io_context that ran out of work.
asio::awaitable<void> mark_done(asio::awaitable<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}
}  // namespace

void run_io(asio::awaitable<void> task) {
  asio::io_context io;
  bool done = false;
  // Rethrowing in the completion handler brings the task's exception out of io.run() and into the
  // calling test.
  asio::co_spawn(io, mark_done(std::move(task), &done), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(done);
}

// Shared with the installed look-up function, so a copy of that function still has valid names and
// a valid counter after the object is gone. The counter is atomic because look-ups may run on
// other threads.
struct LoopbackNames::State {
  std::vector<std::string> names;
  std::atomic<int> calls{0};
};

LoopbackNames::LoopbackNames(std::vector<std::string> names) : state_(std::make_shared<State>()) {
  state_->names = std::move(names);
  set_cloud_lookup([state = state_](const std::string& host, std::uint16_t) -> std::optional<Ipv4Address> {
    state->calls.fetch_add(1);
    for (const auto& n : state->names) {
      if (n == host) return Ipv4Address{127, 0, 0, 1};
    }
    return std::nullopt;
  });
}

LoopbackNames::~LoopbackNames() { set_cloud_lookup(nullptr); }

int LoopbackNames::calls() const { return state_->calls.load(); }

}  // namespace local_server::testing
