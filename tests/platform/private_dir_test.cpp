// A folder of keys that existed before the program (made by hand, or by a
// user before the first start) is closed to others once, and left alone
// afterwards. What is let in is read back with the system's own calls.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace local_server {
namespace {

namespace fs = std::filesystem;

class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = platform::path_utf8(fs::temp_directory_path() / "tulko-private-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(platform::fs_path(root_), ec);
  }
  std::string path(const std::string& name) const {
    return platform::path_utf8(platform::fs_path(root_) / platform::fs_path(name));
  }
  std::string root_;
};

#ifdef _WIN32

// A folder made with the given access (SDDL), as another user or an
// installer of old could have left it.
bool make_folder(const std::string& path, const wchar_t* sddl) {
  const std::wstring wide = platform::fs_path(path).native();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  SECURITY_ATTRIBUTES sa{static_cast<DWORD>(sizeof sa), sd, FALSE};
  bool made = CreateDirectoryW(wide.c_str(), &sa) != 0 &&
              SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, sd) != 0;
  LocalFree(sd);
  return made;
}

// Who owns the folder and whom its ACL lets in, each as a SID text.
struct Access {
  std::string owner;
  std::vector<std::string> allowed;
  bool null_acl = false;
};

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) out += static_cast<char>(*p);
  LocalFree(text);
  return out;
}

Access access_of(const std::string& path) {
  Access a;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = platform::fs_path(path).native();
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    a.owner = "unreadable";
    return a;
  }
  a.owner = owner != nullptr ? sid_text(owner) : "none";
  a.null_acl = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      a.allowed.push_back(sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
  }
  LocalFree(sd);
  return a;
}

std::string own_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  alignas(8) BYTE buf[256];
  DWORD size = 0;
  std::string out = "?";
  if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
    out = sid_text(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  }
  CloseHandle(token);
  return out;
}

// SYSTEM, the Administrators, and this process's user (which Wine, keeping
// only Unix permission bits, names as the owner of what it closed).
bool ours(const std::string& sid) { return sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == own_user(); }

TEST_F(PrivateDir, OpenFoldersAreClosedOnce) {
  struct Case {
    const char* name;
    const wchar_t* sddl;
  };
  const Case cases[] = {
      // Everyone is the one group Wine can show (as the Unix "other" bits).
      {"everyone", L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)"},
      {"everyone-reads", L"D:(A;OICI;FR;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
  };
  for (const Case& c : cases) {
    const std::string dir = path(c.name);
    ASSERT_TRUE(make_folder(dir, c.sddl)) << c.name;
    const Access before = access_of(dir);
    bool others_before = before.null_acl;
    for (const std::string& sid : before.allowed) others_before = others_before || !ours(sid);
    ASSERT_TRUE(others_before) << c.name << ": the fixture lets nobody else in";

    EXPECT_TRUE(platform::tighten_private_dir(dir)) << c.name;
    const Access after = access_of(dir);
    EXPECT_FALSE(after.null_acl) << c.name;
    EXPECT_TRUE(ours(after.owner)) << c.name << " owner " << after.owner;
    EXPECT_FALSE(after.allowed.empty()) << c.name;
    for (const std::string& sid : after.allowed) EXPECT_TRUE(ours(sid)) << c.name << " lets in " << sid;
    // Still ours to use.
    EXPECT_TRUE(platform::write_file_synced(path(std::string(c.name) + "\\f"), "x", 1)) << c.name;

    EXPECT_FALSE(platform::tighten_private_dir(dir)) << c.name << ": closed twice";
  }
}

#else

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(PrivateDir, OpenFoldersAreClosedOnce) {
  for (mode_t mode : {0755u, 0711u, 0770u, 0707u}) {
    const std::string dir = path("m" + std::to_string(mode));
    ASSERT_TRUE(fs::create_directory(dir));
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    EXPECT_TRUE(platform::tighten_private_dir(dir)) << std::oct << mode;
    EXPECT_EQ(mode_of(dir), 0700u) << std::oct << mode;
    EXPECT_FALSE(platform::tighten_private_dir(dir)) << std::oct << mode << ": closed twice";
  }
}

#endif

// A folder made private from the start, and what is no folder at all, are
// never changed.
TEST_F(PrivateDir, PrivateFoldersAndOtherPathsAreLeftAlone) {
  const std::string made = path("feita");
  platform::make_private_dir(made);
  ASSERT_TRUE(platform::path_exists(made));
  EXPECT_FALSE(platform::tighten_private_dir(made));
  const std::string file = path("arquivo");
  ASSERT_TRUE(platform::write_file_synced(file, "x", 1));
  for (const std::string& p : {file, path("ausente"), std::string()}) {
    EXPECT_FALSE(platform::tighten_private_dir(p)) << p;
  }
}

}  // namespace
}  // namespace local_server
