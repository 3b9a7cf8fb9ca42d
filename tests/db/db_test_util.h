// Shared by the store tests: a fresh store in a temporary folder, a second
// connection to the same file for fault injection, and the captured log.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "db/changes.h"
#include "db/db.h"

namespace local_server::testing {

// A temporary folder on disk, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Another connection to the store's file, as a second process would have.
class SideConnection {
 public:
  explicit SideConnection(const std::string& path);
  ~SideConnection();
  // Runs SQL; fails the test on an error.
  void exec(const std::string& sql);
  // First column of the first row as an integer.
  std::int64_t query_i64(const std::string& sql);
  sqlite3* get() { return c_; }

 private:
  sqlite3* c_ = nullptr;
};

// Opens a fresh store in its own folder and starts the change log anew.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_store(); }
  // A new folder with a new, empty store in it.
  void fresh_store();
  const TempDir& dir() const { return *dir_; }
  std::string db_file() const { return dir_->path() + "/tulko.db"; }
  SideConnection side() { return SideConnection(db_file()); }
  void put(Collection col, const std::string& id, const std::string& json);
  std::optional<std::string> get(Collection col, const std::string& id);
  std::vector<std::string> ids(Collection col);

  std::unique_ptr<TempDir> dir_;
};

// Log text written since `from` (a LogBuffer cursor).
std::uint64_t log_cursor();
std::string log_since(std::uint64_t from);

}  // namespace local_server::testing
