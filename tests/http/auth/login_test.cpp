// The PIN check and the re-hash of older hash forms on a real store,
// including a user record changed between the check and the re-hash.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "db/changes.h"
#include "db/db.h"
#include "db_test_util.h"
#include "http/auth/auth.h"
#include "http/auth/login.h"
#include "json/json.h"
#include "pin/pin.h"

namespace local_server {
namespace {

// Before anything asks for the installation PIN.
[[maybe_unused]] const int g_pin_env = ::setenv("TULKO_INSTALL_PIN", "4821", 1);

class LoginTest : public testing::StoreTest {
 protected:
  std::string stored_user(const std::string& id) { return get(Collection::Usuarios, id).value_or(""); }
  bool resolves(const std::string& token) {
    return std::holds_alternative<SessionIdentity>(resolve_session(token));
  }
};

TEST_F(LoginTest, OnlyTheInstallationPinBeforeInit) {
  put(Collection::Usuarios, "ana", "{\"pin\":\"1234\"}");
  LoginCheck c = check_login_pin("qualquer", "4821");
  EXPECT_TRUE(c.match);
  EXPECT_TRUE(c.installation);
  EXPECT_EQ(c.fingerprint, 0u);
  EXPECT_FALSE(check_login_pin("ana", "1234").match) << "users do not log in before init";
  EXPECT_FALSE(check_login_pin("qualquer", "4822").match);
  EXPECT_FALSE(check_login_pin("qualquer", "48210").match);

  put(Collection::Config, "init", "{}");
  EXPECT_FALSE(check_login_pin("qualquer", "4821").match) << "the installation PIN ends with init";
  c = check_login_pin("ana", "1234");
  EXPECT_TRUE(c.match);
  EXPECT_FALSE(c.installation);
}

TEST_F(LoginTest, PlainHashMovesToTheOrganizationFormAndKeepsSessions) {
  put(Collection::Config, "init", "{}");
  put(Collection::Config, "nuvem", "{\"url\":\"https://nuvem.example\",\"org\":\"org-7\",\"token\":\"t\"}");
  const std::string plain = make_pin_hash(std::nullopt, "ana", "1234");
  put(Collection::Usuarios, "ana", "{\"nome\":\"Ana\",\"pinHash\":\"" + plain + "\",\"perms\":[\"caixa\"]}");

  const LoginCheck c = check_login_pin("ana", "1234");
  ASSERT_TRUE(c.match);
  ASSERT_TRUE(c.needs_rehash);
  const std::string earlier = session_table().create("ana", c.fingerprint, false);
  ASSERT_TRUE(resolves(earlier));

  const std::uint64_t fp = rehash_after_login("ana", "1234", c);
  const std::string now = stored_user("ana");
  auto hash = json_get_string(now, "pinHash");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("pbkdf2-sha256-org$2000$")) << *hash;
  EXPECT_EQ(json_get(now, "pin"), std::nullopt);
  EXPECT_EQ(json_get(now, "perms").value_or(""), "[\"caixa\"]");
  EXPECT_EQ(now.rfind("\"pinHash\""), now.find("\"pinHash\"")) << "one pinHash";
  EXPECT_EQ(fp, pin_fingerprint(now).value());
  EXPECT_NE(fp, c.fingerprint);
  EXPECT_TRUE(resolves(earlier)) << "the user's other sessions follow the new hash";
  EXPECT_TRUE(check_login_pin("ana", "1234").match);
  EXPECT_FALSE(check_login_pin("ana", "1234").needs_rehash);
}

TEST_F(LoginTest, LegacyFormsAreReplacedWithoutAPlainPin) {
  put(Collection::Config, "init", "{}");
  put(Collection::Usuarios, "ana", "{\"nome\":\"Ana\",\"pin\":\"1234\"}");
  std::string caps = legacy_pin_hash("bia", "5678");
  for (char& ch : caps) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  put(Collection::Usuarios, "bia", "{\"pinHash\":\"" + caps + "\",\"pin\":\"0000\"}");
  for (auto [user, pin] : {std::pair{"ana", "1234"}, std::pair{"bia", "5678"}}) {
    const LoginCheck c = check_login_pin(user, pin);
    ASSERT_TRUE(c.match) << user;
    ASSERT_TRUE(c.needs_rehash) << user;
    rehash_after_login(user, pin, c);
    const std::string now = stored_user(user);
    EXPECT_TRUE(json_get_string(now, "pinHash").value_or("").starts_with("pbkdf2-sha256$2000$")) << now;
    EXPECT_EQ(json_get(now, "pin"), std::nullopt) << now;
    EXPECT_FALSE(check_login_pin(user, pin).needs_rehash);
  }
}

// The fault this guards against: the re-hash rewrote the record as it was
// read before the check, undoing a change stored in between.
TEST_F(LoginTest, ReHashNeverUndoesAConcurrentChange) {
  put(Collection::Config, "init", "{}");
  const std::string legacy = "{\"nome\":\"Ana\",\"pin\":\"1234\",\"perms\":[]}";
  struct Case {
    const char* what;
    std::string concurrent;
    bool session_survives;
  };
  const std::string new_hash = make_pin_hash(std::nullopt, "ana", "9999");
  const std::vector<Case> cases = {
      {"deactivation", "{\"nome\":\"Ana\",\"pin\":\"1234\",\"perms\":[],\"active\":false}", false},
      {"new PIN", "{\"nome\":\"Ana\",\"pinHash\":\"" + new_hash + "\",\"perms\":[]}", false},
      {"new permissions", "{\"nome\":\"Ana\",\"pin\":\"1234\",\"perms\":[\"admin\"]}", true},
  };
  for (const auto& c : cases) {
    put(Collection::Usuarios, "ana", legacy);
    const LoginCheck check = check_login_pin("ana", "1234");
    ASSERT_TRUE(check.match && check.needs_rehash) << c.what;
    put(Collection::Usuarios, "ana", c.concurrent);  // an app's write lands here

    const std::uint64_t fp = rehash_after_login("ana", "1234", check);
    EXPECT_EQ(stored_user("ana"), c.concurrent) << c.what << ": the concurrent write stays";
    EXPECT_EQ(fp, check.fingerprint) << c.what << ": the session keeps the verified fingerprint";
    const std::string token = session_table().create("ana", fp, false);
    auto resolved = resolve_session(token);
    EXPECT_EQ(std::holds_alternative<SessionIdentity>(resolved), c.session_survives) << c.what;
    if (auto* id = std::get_if<SessionIdentity>(&resolved)) {
      EXPECT_EQ(id->perms, std::vector<std::string>{"admin"}) << "the new rights apply";
    }
  }
}

// Two devices log the same legacy user in at once: both verify the old
// record, the first re-hashes it. The fault: the second session kept the old
// fingerprint and was refused at its first use.
TEST_F(LoginTest, TwoLogInsReHashingAtOnceBothKeepTheirSessions) {
  put(Collection::Config, "init", "{}");
  put(Collection::Config, "nuvem", "{\"url\":\"https://nuvem.example\",\"org\":\"org-7\",\"token\":\"t\"}");
  put(Collection::Usuarios, "ana", "{\"nome\":\"Ana\",\"pin\":\"1234\"}");
  const LoginCheck first = check_login_pin("ana", "1234");
  const LoginCheck second = check_login_pin("ana", "1234");
  ASSERT_TRUE(first.match && first.needs_rehash && second.match && second.needs_rehash);

  const std::string a = session_table().create("ana", rehash_after_login("ana", "1234", first), false);
  const std::string rewritten = stored_user("ana");
  const std::string b = session_table().create("ana", rehash_after_login("ana", "1234", second), false);
  EXPECT_EQ(stored_user("ana"), rewritten) << "the second re-hash writes nothing";
  EXPECT_TRUE(resolves(a));
  EXPECT_TRUE(resolves(b)) << "the second device's session follows the record as re-hashed";
}

std::function<void()>* g_at_user_change = nullptr;  // armed by a test

// Runs while a write of a user record holds the database lock, after its
// commit: for a log-in's re-hash, between the record's write and the move of
// the user's sessions.
void at_user_change(Collection col, std::string_view, bool) {
  if (col == Collection::Usuarios && g_at_user_change) (*g_at_user_change)();
}

// Another request of the user is checked while a log-in re-hashes the PIN:
// it reads the re-hashed record before the user's sessions were moved. The
// fault: that check took the new fingerprint for a PIN change and removed
// its own session.
TEST_F(LoginTest, ASessionCheckedDuringAReHashKeepsItsSession) {
  put(Collection::Config, "init", "{}");
  put(Collection::Config, "nuvem", "{\"url\":\"https://nuvem.example\",\"org\":\"org-7\",\"token\":\"t\"}");
  put(Collection::Usuarios, "ana", "{\"nome\":\"Ana\",\"pin\":\"1234\"}");
  const LoginCheck check = check_login_pin("ana", "1234");
  ASSERT_TRUE(check.match && check.needs_rehash);
  const std::string earlier = session_table().create("ana", check.fingerprint, false);
  // Also makes the session check's own listener run before this test's.
  ASSERT_TRUE(resolves(earlier));
  static const bool listening = (add_change_listener(&at_user_change), true);
  (void)listening;

  bool paused = false;
  bool read_new = false;
  bool kept_during = false;
  std::function<void()> pause = [&] {
    if (paused) return;
    paused = true;
    read_new = pin_fingerprint(get_usuario("ana").value_or("")) != check.fingerprint;
    kept_during = resolves(earlier);
  };
  g_at_user_change = &pause;
  const std::uint64_t fp = rehash_after_login("ana", "1234", check);
  g_at_user_change = nullptr;

  ASSERT_TRUE(paused);
  ASSERT_TRUE(read_new) << "the check ran on the re-hashed record";
  EXPECT_NE(fp, check.fingerprint);
  EXPECT_TRUE(kept_during) << "the request checked during the re-hash";
  EXPECT_TRUE(resolves(earlier)) << "the session after the re-hash";
  EXPECT_TRUE(resolves(session_table().create("ana", fp, false))) << "the new log-in's session";
}

TEST_F(LoginTest, AFailedReHashWriteStillLogsIn) {
  put(Collection::Config, "init", "{}");
  // Big enough that the longer hash pushes the record over 3072 bytes.
  const std::string record = "{\"nome\":\"" + std::string(3040, 'a') + "\",\"pin\":\"1234\"}";
  put(Collection::Usuarios, "ana", record);
  const LoginCheck check = check_login_pin("ana", "1234");
  ASSERT_TRUE(check.match);
  const std::uint64_t fp = rehash_after_login("ana", "1234", check);
  EXPECT_EQ(stored_user("ana"), record);
  EXPECT_EQ(fp, check.fingerprint);
  EXPECT_TRUE(resolves(session_table().create("ana", fp, false)));
}

TEST_F(LoginTest, MissingOrInactiveUsersNeverMatch) {
  put(Collection::Config, "init", "{}");
  put(Collection::Usuarios, "ana", "{\"pin\":\"1234\",\"active\":false}");
  EXPECT_FALSE(check_login_pin("ana", "1234").match);
  EXPECT_FALSE(check_login_pin("ninguem", "1234").match);
  put(Collection::Usuarios, "bia", "{\"pin\":\"1234\",\"active\":\"false\"}");
  EXPECT_TRUE(check_login_pin("bia", "1234").match);
}

// A refusal takes a derivation's time whatever the name: a name without a
// record, an inactive user or an older form answered at once before, so the
// time of a wrong PIN told which names exist. Real time, the fastest of a
// few tries of each (the machine's load only ever adds to it).
TEST_F(LoginTest, EveryRefusalTakesAHashCheckTime) {
  put(Collection::Config, "init", "{}");
  put(Collection::Usuarios, "atual", "{\"pinHash\":\"" + make_pin_hash(std::nullopt, "atual", "1234") + "\"}");
  put(Collection::Usuarios, "inativo",
      "{\"active\":false,\"pinHash\":\"" + make_pin_hash(std::nullopt, "inativo", "1234") + "\"}");
  put(Collection::Usuarios, "orgsem",
      "{\"pinHash\":\"" + make_pin_hash(std::string_view("org-7"), "orgsem", "1234") + "\"}");
  put(Collection::Usuarios, "legado", "{\"pinHash\":\"" + legacy_pin_hash("legado", "1234") + "\"}");
  put(Collection::Usuarios, "simples", "{\"pin\":\"1234\"}");
  put(Collection::Usuarios, "vazio", "{\"nome\":\"V\"}");
  put(Collection::Usuarios, "iter0", "{\"pinHash\":\"pbkdf2-sha256$0$00$00\"}");

  // Each try takes every name in turn, so a change in the machine's load
  // falls on all of them alike.
  const std::vector<const char*> users = {"atual",  "ninguem", "inativo", "orgsem",
                                          "legado", "simples", "vazio",   "iter0"};
  std::vector<std::chrono::nanoseconds> fastest(users.size(), std::chrono::nanoseconds::max());
  for (int round = 0; round < 15; ++round) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(check_login_pin(users[i], "9999").match) << users[i];
      const auto took = std::chrono::steady_clock::now() - start;
      fastest[i] = std::min(fastest[i], std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    }
  }
  const auto wrong_pin = fastest[0];  // a wrong PIN against a current hash
  for (std::size_t i = 1; i < users.size(); ++i) {
    EXPECT_GE(fastest[i] * 2, wrong_pin) << users[i] << ": " << fastest[i].count() << " ns against "
                                         << wrong_pin.count() << " ns for a wrong PIN";
  }
}

}  // namespace
}  // namespace local_server
