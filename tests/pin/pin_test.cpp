// PIN hashes: PBKDF2 against Python's hashlib, every stored form of the
// user record's PIN, and where the installation PIN comes from.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "db_test_util.h"
#include "pin/pin.h"
#include "util/hex.h"
#include "../test_files.h"

namespace local_server {
namespace {

// The reference: Python's own PBKDF2 and SHA-256, run as a separate program.
std::string python(const std::string& code, const std::vector<std::string>& args) {
  // The code and each argument sit between single quotes in the shell command with no escaping, so
  // none of them may contain a single quote. Double quotes pass through to Python unchanged, which
  // is why the snippets use them for their strings.
  std::string cmd = "/usr/bin/python3 -c '" + code + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result is the failure signal here. A missing interpreter also ends up empty, because
  // the shell starts but prints nothing to the pipe, so callers can detect both cases by the
  // length of the text.
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The salt goes in as text and is encoded as it stands, so a hex salt is not decoded to bytes
// first. With no length given, hashlib returns the full SHA-256 size, 32 bytes, printed as 64
// lowercase hex digits.
std::string py_pbkdf2(const std::string& pin, const std::string& salt, unsigned iterations) {
  return python(
      "import hashlib,sys; "
      "print(hashlib.pbkdf2_hmac(\"sha256\", sys.argv[1].encode(), sys.argv[2].encode(), int(sys.argv[3])).hex())",
      {pin, salt, std::to_string(iterations)});
}

// The view carries the length explicitly because a digest may contain zero bytes, which would cut
// a C string short.
std::string hex32(const std::array<unsigned char, 32>& d) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Pbkdf2, MatchesPythonHashlib) {
#ifdef _WIN32
  // The skip returns from the test at once, so everything below is still compiled for Windows but
  // does not run there.
  GTEST_SKIP() << "the build machine's Python cannot be started from Wine";
#endif
  struct Case {
    std::string password, salt;
    unsigned iterations;
  };
  // The first two salts have the shapes used by stored hashes, hex salt plus user and hex salt
  // plus organization and user. The others cover the edges: a single iteration, a one-character
  // salt and an empty one.
  const Case cases[] = {
      {"1234", "00112233445566778899aabbccddeeff:ana", 2000},
      {"12345678", "ffeeddccbbaa99887766554433221100:org-7:ze.1", 2000},
      {"0000", "x", 1},
      {"9876", "", 3},
      {"passwd", "salt", 1},
  };
  for (const auto& c : cases) {
    const std::string expected = py_pbkdf2(c.password, c.salt, c.iterations);
    // Stops at the first case if Python gave nothing, since comparing against an empty reference
    // would only report misleading mismatches.
    ASSERT_EQ(expected.size(), 64u) << "python3 unavailable?";
    EXPECT_EQ(hex32(pbkdf2_sha256(c.password, c.salt, c.iterations)), expected) << c.password << " " << c.salt;
  }
  // RFC 7914's PBKDF2-HMAC-SHA256 vector, first 32 bytes.
  EXPECT_EQ(hex32(pbkdf2_sha256("passwd", "salt", 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

TEST(PinHash, LegacyHashIsSha256OfTheTaggedText) {
#ifdef _WIN32
  GTEST_SKIP() << "the build machine's Python cannot be started from Wine";
#endif
  // The hashed text here is "tulko:ana:4321". It holds no random part, so the same user and PIN
  // give the same legacy hash every time.
  const std::string expected = python(
      "import hashlib,sys; print(hashlib.sha256((\"tulko:\"+sys.argv[1]+\":\"+sys.argv[2]).encode()).hexdigest())",
      {"ana", "4321"});
  EXPECT_EQ(legacy_pin_hash("ana", "4321"), expected);
}

TEST(PinHash, MadeHashesHaveTheCurrentFormAndVerify) {
#ifdef _WIN32
  GTEST_SKIP() << "the build machine's Python cannot be started from Wine";
#endif
  // The doubled backslashes make each dollar sign a literal separator instead of an end anchor.
  // regex_match must consume the whole string, so extra text before or after the four pieces fails
  // too.
  const std::regex plain("pbkdf2-sha256\\$2000\\$[0-9a-f]{32}\\$[0-9a-f]{64}");
  const std::regex org("pbkdf2-sha256-org\\$2000\\$[0-9a-f]{32}\\$[0-9a-f]{64}");
  const std::string a = make_pin_hash(std::nullopt, "ana", "1234");
  const std::string b = make_pin_hash(std::nullopt, "ana", "1234");
  EXPECT_TRUE(std::regex_match(a, plain)) << a;
  EXPECT_NE(a, b) << "every hash has its own salt";
  const std::string o = make_pin_hash(std::string_view("org-7"), "ana", "1234");
  EXPECT_TRUE(std::regex_match(o, org)) << o;

  // Checked independently: the salt text is the hex salt itself plus suffix.
  const std::string salt = a.substr(19, 32);
  // The prefix "pbkdf2-sha256$2000$" is 13 + 1 + 4 + 1 = 19 characters, so the salt fills 19 to
  // 50, its separator is at 51 and the hash starts at 52.
  EXPECT_EQ(a.substr(52), py_pbkdf2("1234", salt + ":ana", 2000));
  const std::string osalt = o.substr(23, 32);
  // The longer tag moves everything by four: the salt starts at 23 and the hash at 56. The
  // organization comes before the user in the derivation text.
  EXPECT_EQ(o.substr(56), py_pbkdf2("1234", osalt + ":org-7:ana", 2000));
}

// The count written in the record and the count used for the derivation are separate, so a record
// can carry text such as "+3" over a hash made with 3. For the text "0" the hash is made with 1,
// because hashlib refuses zero iterations.
std::string plain_hash(const std::string& user, const std::string& pin, const std::string& iter_text,
                       unsigned iterations, const std::string& salt = "0123456789abcdef0123456789abcdef") {
  return "pbkdf2-sha256$" + iter_text + "$" + salt + "$" + py_pbkdf2(pin, salt + ":" + user, iterations);
}

// The organization enters the derivation but is not written in the hash, so a checker has to be
// told which one applies.
std::string org_hash(const std::string& org, const std::string& user, const std::string& pin) {
  const std::string salt = "fedcba9876543210fedcba9876543210";
  return "pbkdf2-sha256-org$2000$" + salt + "$" + py_pbkdf2(pin, salt + ":" + org + ":" + user, 2000);
}

// The extra text is pasted in unchanged and must bring its own leading comma, as in
// ,"active":false.
std::string record_with_hash(const std::string& hash, const std::string& extra = "") {
  return "{\"nome\":\"Ana\"" + extra + ",\"pinHash\":\"" + hash + "\"}";
}

TEST(PinHash, EveryStoredFormChecksTheRightPin) {
#ifdef _WIN32
  GTEST_SKIP() << "the build machine's Python cannot be started from Wine";
#endif
  const std::optional<std::string> none;
  const std::optional<std::string> org = std::string("org-7");
  const std::string plain = plain_hash("ana", "1234", "2000", 2000);
  // Legacy hashes must match whatever the case of their hex digits, unlike the PBKDF2 forms tested
  // at the end of the table.
  std::string legacy_caps = legacy_pin_hash("ana", "1234");
  for (char& c : legacy_caps) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    std::string record;
    std::optional<std::string> org;
    bool match;
    // In this table a rehash is expected only after a match, when the record holds a legacy hash,
    // a clear PIN, or the plain form although an organization is known. An iteration count other
    // than 2000 does not ask for one.
    bool rehash;
  };
  const std::vector<Case> cases = {
      {"plain form, no organization", record_with_hash(plain), none, true, false},
      {"plain form, with an organization", record_with_hash(plain), org, true, true},
      {"organization form with its organization", record_with_hash(org_hash("org-7", "ana", "1234")), org, true,
       false},
      {"organization form, another organization", record_with_hash(org_hash("org-7", "ana", "1234")),
       std::string("org-8"), false, false},
      {"organization form without one", record_with_hash(org_hash("org-7", "ana", "1234")), none, false, false},
      {"legacy hash in capitals", record_with_hash(legacy_caps), none, true, true},
      {"legacy hash in capitals, with an organization", record_with_hash(legacy_caps), org, true, true},
      {"pin only", "{\"nome\":\"Ana\",\"pin\":\"1234\"}", none, true, true},
      {"pin beside a non-string pinHash", "{\"pinHash\":null,\"pin\":\"1234\"}", none, true, true},
      {"no pin at all", "{\"nome\":\"Ana\"}", none, false, false},
      {"pin that is a number", "{\"pin\":1234}", none, false, false},
      {"inactive user", record_with_hash(plain, ",\"active\":false"), none, false, false},
      {"active as the string false", record_with_hash(plain, ",\"active\":\"false\""), none, true, false},
      {"inactive user with pin only", "{\"active\":false,\"pin\":\"1234\"}", none, false, false},
      {"iterations 0", record_with_hash(plain_hash("ana", "1234", "0", 1)), none, false, false},
      {"iterations 100001", record_with_hash(plain_hash("ana", "1234", "100001", 1)), none, false, false},
      {"iterations 100000", record_with_hash(plain_hash("ana", "1234", "100000", 100000)), none, true, false},
      {"iterations with a plus", record_with_hash(plain_hash("ana", "1234", "+3", 3)), none, true, false},
      {"iterations not a number", record_with_hash(plain_hash("ana", "1234", "2e3", 2000)), none, false, false},
      {"a fourth piece", record_with_hash(plain + "$00"), none, false, false},
      {"hash in capitals (PBKDF2 forms are case-sensitive)", record_with_hash(plain.substr(0, 52) + [&] {
         // Only the part from position 52 on is raised, so the tag and salt stay valid and the
         // case of the hash alone causes the refusal.
         std::string h = plain.substr(52);
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       }()),
       none, false, false},
  };
  for (const auto& c : cases) {
    const UserPinCheck right = check_user_pin(c.record, "ana", "1234", c.org);
    EXPECT_EQ(right.match, c.match) << c.what;
    EXPECT_EQ(right.needs_rehash, c.rehash) << c.what;
    const UserPinCheck wrong = check_user_pin(c.record, "ana", "4321", c.org);
    EXPECT_FALSE(wrong.match) << c.what << " (wrong PIN)";
    const UserPinCheck other_user = check_user_pin(c.record, "bia", "1234", c.org);
    // A clear PIN does not depend on the user name, so those records are left out. The search text
    // ends its key with a quote and a colon, so "pinHash" does not count as "pin".
    if (c.record.find("\"pin\":") == std::string::npos) {
      EXPECT_FALSE(other_user.match) << c.what << " (the user name is part of the salt)";
    }
  }
}

TEST(PinHash, PinTextRule) {
  for (const char* ok : {"1234", "12345678", "0000"}) EXPECT_TRUE(valid_pin_text(ok)) << ok;
  // Three and nine digits lie just outside the range of four to eight. The last entry uses
  // full-width digits, which take three UTF-8 bytes each and are not ASCII digits, and the leading
  // space shows that nothing is trimmed.
  for (const char* bad : {"123", "123456789", "12a4", "", " 1234", "１２３４"}) EXPECT_FALSE(valid_pin_text(bad)) << bad;
}

// ---- installation PIN ----

using testing::read_file;

TEST(InstallationPin, FromTheEnvironmentWhenItHasFourDigits) {
  testing::TempDir dir;
  std::string error;
  const InstallationPin p = load_installation_pin(dir.path(), std::string_view("4821"), &error);
  EXPECT_EQ(p.pin, "4821");
  EXPECT_TRUE(p.from_environment);
  EXPECT_FALSE(p.file);
  EXPECT_TRUE(error.empty());
  struct stat st;
  // The folder is new, so a file found here could only have been written by the call above.
  EXPECT_NE(::stat((dir.path() + "/instalacao").c_str(), &st), 0) << "no file when the environment gives it";
}

TEST(InstallationPin, DrawnOnceIntoAPrivateFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/instalacao";
  const InstallationPin first = load_installation_pin(dir.path(), std::nullopt);
  ASSERT_EQ(first.pin.size(), 4u);
  EXPECT_TRUE(valid_pin_text(first.pin));
  ASSERT_TRUE(first.file);
  EXPECT_EQ(*first.file, path);
  EXPECT_EQ(read_file(path), first.pin + "\n");
#ifndef _WIN32  // on Windows the data folder's ACL keeps it private
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // Kept: the next start reads the same PIN.
  EXPECT_EQ(load_installation_pin(dir.path(), std::nullopt).pin, first.pin);

#ifndef _WIN32
  // A looser mode is tightened.
  ::chmod(path.c_str(), 0644);
  // Loading is what resets the mode, so it has to come before the second stat. The PIN must
  // survive, which shows that a loose mode does not cause a new draw.
  EXPECT_EQ(load_installation_pin(dir.path(), std::nullopt).pin, first.pin);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(InstallationPin, BadEnvironmentOrFileFallsBackToANewDrawnPin) {
  testing::TempDir dir;
  // Five digits are refused here although valid_pin_text accepts them: an installation PIN from
  // the environment has exactly four. An empty value is also an error, unlike std::nullopt, which
  // means no value was given.
  for (const char* bad : {"12345", "12a4", "", "123"}) {
    std::string error;
    const InstallationPin p = load_installation_pin(dir.path(), std::string_view(bad), &error);
    EXPECT_FALSE(p.from_environment) << bad;
    EXPECT_EQ(p.pin.size(), 4u) << bad;
    EXPECT_NE(p.pin, bad);
    EXPECT_FALSE(error.empty()) << bad;
    // An empty string is found at position 0 of any text, so for the empty case a control
    // character is searched for instead.
    EXPECT_EQ(error.find(bad[0] ? bad : "\x01"), std::string::npos) << "the value is not repeated";
  }
  {
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the next load. It replaces the PIN file the loop left behind.
    std::ofstream(dir.path() + "/instalacao") << "abc\n";
  }
  const InstallationPin p = load_installation_pin(dir.path(), std::nullopt);
  EXPECT_TRUE(valid_pin_text(p.pin));
  // The unusable text must be overwritten, otherwise each start would draw a different PIN.
  EXPECT_EQ(read_file(dir.path() + "/instalacao"), p.pin + "\n");
}

TEST(InstallationPin, DrawsAreSpread) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Each round needs its own folder, because a PIN already on file would be read back instead of
    // drawn.
    testing::TempDir dir;
    seen.insert(load_installation_pin(dir.path(), std::nullopt).pin);
  }
  // Among 10,000 four-digit values, 20 even draws rarely repeat, so asking for at least 11
  // different ones leaves ample room for chance.
  EXPECT_GT(seen.size(), 10u) << "the PIN is drawn at random, not fixed";
}

}  // namespace
}  // namespace local_server
