// Files and temporary folders for the tests of the log, the exits and the
// server process (shared by the logger, system and main tests).
#pragma once

#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../test_files.h"

namespace local_server::testing {

// A new empty folder in the temporary folder named after `prefix`; empty on
// failure.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A temporary data folder named by TULKO_DATA for the test's lifetime.
class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A death test's child that is a new process (always on Windows) runs
    // the test again: it works in the folder of the parent, which checks it.
    const char* inherited = std::getenv("TULKO_DATA");
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && inherited != nullptr) {
      dir_ = inherited;
      owned_ = false;
      return;
    }
    dir_ = make_temp_dir("data_dir_test");
    ASSERT_FALSE(dir_.empty());
    setenv("TULKO_DATA", dir_.string().c_str(), 1);
  }
  void TearDown() override {
    if (!owned_) return;
    unsetenv("TULKO_DATA");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  bool owned_ = true;
};

}  // namespace local_server::testing
