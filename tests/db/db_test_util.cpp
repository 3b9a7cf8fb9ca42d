#include "db_test_util.h"

#include <cstdlib>
#include <stdexcept>

#include "logger/logger.h"

namespace local_server::testing {

namespace {

// The logger writes into the LogBuffer only once installed: install it once
// per test program, with its data folder in a temporary place.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The folder goes right away: the lines are read from memory, and the
    // log's own saves are best effort (a death test's child aborts without
    // running destructors, so nothing may be left for them to clean).
    TempDir data;
    ::setenv("TULKO_DATA", data.path().c_str(), 1);
    init_logging();
  }
};

[[maybe_unused]] ::testing::Environment* const g_log_env =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tulko-db-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

SideConnection::SideConnection(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &c_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw std::runtime_error("side connection");
  sqlite3_busy_timeout(c_, 5000);
}

SideConnection::~SideConnection() { sqlite3_close_v2(c_); }

void SideConnection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(c_, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

std::int64_t SideConnection::query_i64(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(c_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  else
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(c_);
  sqlite3_finalize(s);
  return v;
}

void StoreTest::fresh_store() {
  auto next = std::make_unique<TempDir>();
  auto err = open_database(next->path());
  dir_ = std::move(next);  // the old folder goes once its store is replaced
  ASSERT_FALSE(err) << *err;
  change_log().reset();
}

void StoreTest::put(Collection col, const std::string& id, const std::string& json) {
  auto r = lock_db().put_record(col, id, json);
  ASSERT_TRUE(r.ok()) << db_error_text(r.error());
}

std::optional<std::string> StoreTest::get(Collection col, const std::string& id) {
  auto r = lock_db().get_record(col, id);
  EXPECT_TRUE(r.ok());
  return r ? *r : std::nullopt;
}

std::vector<std::string> StoreTest::ids(Collection col) {
  auto r = lock_db().list_ids(col);
  EXPECT_TRUE(r.ok());
  return r ? *r : std::vector<std::string>{};
}

std::uint64_t log_cursor() { return log_buffer().cursor(); }

std::string log_since(std::uint64_t from) {
  return log_buffer().with_lock([&](const std::vector<char>& text, std::uint64_t cursor) {
    std::string out;
    if (text.empty()) return out;
    for (std::uint64_t p = from; p < cursor; ++p) out += text[p % kLogTextSize];
    return out;
  });
}

}  // namespace local_server::testing
