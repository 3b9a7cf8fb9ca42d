// UTF-8 paths through std::filesystem: the text, the joined and split forms
// and the folders and files they name on disk, which the platform's own file
// calls must reach under the same name.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace local_server {
namespace {

namespace fs = std::filesystem;

// The same texts as UTF-8 code units, which std::filesystem decodes as UTF-8
// on every system.
struct Name {
  std::string utf8;
  std::u8string u8;
};

const std::vector<Name>& names() {
  static const std::vector<Name> list = {
      {"", u8""},
      {"tulko.db", u8"tulko.db"},
      {"dados-a\xc3\xa7\xc3\xa3o-\xc3\xbc", u8"dados-ação-ü"},
      {"Restaurante S\xc3\xa3o Jo\xc3\xa3o", u8"Restaurante São João"},
      {"\xe6\x9d\xb1\xe4\xba\xac", u8"東京"},
      // Outside the basic plane: a surrogate pair in UTF-16.
      {"caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8d\x95", u8"café ☕ 🍕"},
  };
  return list;
}

TEST(Paths, TextRoundTripAndNativeForm) {
  for (const Name& n : names()) {
    const fs::path p = platform::fs_path(n.utf8);
    EXPECT_EQ(p.native(), fs::path(n.u8).native()) << n.utf8;
    EXPECT_EQ(platform::path_utf8(p), n.utf8);
    EXPECT_EQ(platform::path_utf8(fs::path(n.u8)), n.utf8);
  }
}

TEST(Paths, JoinedAndSplit) {
  const std::string sep = platform::kWindows ? "\\" : "/";
  for (const Name& n : names()) {
    if (n.utf8.empty()) continue;
    const std::string folder = "base" + sep + n.utf8;
    const fs::path file = platform::fs_path(folder) / platform::fs_path("log.bin");
    EXPECT_EQ(platform::path_utf8(file), folder + sep + "log.bin");
    EXPECT_EQ(platform::path_utf8(file.parent_path()), folder);
    EXPECT_EQ(platform::path_utf8(file.parent_path().filename()), n.utf8);
  }
}

// Folders made by std::filesystem hold the files the platform calls write,
// and a listing gives the names back as they were.
TEST(Paths, FoldersAndFilesOnDisk) {
  std::string tmpl = platform::path_utf8(fs::temp_directory_path() / "tulko-paths-XXXXXX");
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = platform::fs_path(tmpl);
  std::vector<std::string> made;
  for (const Name& n : names()) {
    if (n.utf8.empty()) continue;
    const fs::path folder = root / platform::fs_path(n.utf8) / "sub";
    std::error_code ec;
    ASSERT_TRUE(fs::create_directories(folder, ec)) << n.utf8 << ": " << ec.message();
    const std::string file = platform::path_utf8(folder / "saida");
    ASSERT_TRUE(platform::write_file_synced(file, n.utf8.data(), n.utf8.size())) << file;
    EXPECT_TRUE(platform::path_exists(file)) << file;
    EXPECT_EQ(platform::read_file(file, 1024), n.utf8) << file;
    EXPECT_EQ(fs::file_size(platform::fs_path(file), ec), n.utf8.size()) << file;
    made.push_back(n.utf8);
  }
  std::vector<std::string> listed;
  for (const fs::directory_entry& e : fs::directory_iterator(root)) {
    listed.push_back(platform::path_utf8(e.path().filename()));
  }
  std::sort(listed.begin(), listed.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(listed, made);
  std::error_code ec;
  fs::remove_all(root, ec);
  EXPECT_FALSE(platform::path_exists(tmpl));
}

}  // namespace
}  // namespace local_server
