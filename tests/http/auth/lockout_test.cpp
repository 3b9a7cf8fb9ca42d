// The log-in lockout on an injected clock: per-user lock periods, the
// per-address window, the installation key, the quiet-day reset, the table's
// eviction, and names without a user, which lock no one.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/auth/lockout.h"
#include "db_test_util.h"

namespace local_server {
namespace {

constexpr std::uint64_t kSecond = 1000;

class LockoutTest : public ::testing::Test {
 protected:
  // Starts well after 0 so "ago" never saturates by accident.
  std::atomic<std::uint64_t> now{1'000'000};
  LockoutTable table{[this] { return now.load(); }};

  void advance(std::uint64_t ms) { now += ms; }
  // `name` is a user's; the *_unknown forms are for a name without one.
  AuthError fail(const std::string& name, const std::string& address = "10.0.0.1") {
    return table.register_failure({name, address, false, true});
  }
  bool locked(const std::string& name, const std::string& address = "10.0.0.1") const {
    return table.is_locked_out({name, address, false, true});
  }
  AuthError fail_unknown(const std::string& name, const std::string& address) {
    return table.register_failure({name, address});
  }
  bool locked_unknown(const std::string& name, const std::string& address) const {
    return table.is_locked_out({name, address});
  }
  AuthError fail_installation(const std::string& name, const std::string& address = "10.0.0.1") {
    return table.register_failure({name, address, true});
  }
  bool installation_locked(const std::string& address = "10.0.0.1") const {
    return table.is_locked_out({"qualquer", address, true});
  }
};

TEST_F(LockoutTest, FifthWrongPinLocksForSixtySeconds) {
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(fail("ana"), AuthError::Invalid) << i;
    EXPECT_FALSE(locked("ana")) << i;
  }
  EXPECT_EQ(fail("ana"), AuthError::Locked);
  EXPECT_TRUE(locked("ana"));
  EXPECT_FALSE(locked("bia")) << "one name's lock is its own";
  advance(60 * kSecond - 1);
  EXPECT_TRUE(locked("ana"));
  advance(1);
  EXPECT_FALSE(locked("ana"));
  // A successful log-in clears the name: five more failures to lock again.
  table.clear({"ana", "10.0.0.1"});
  EXPECT_FALSE(table.contains("ana"));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(fail("ana"), AuthError::Invalid) << i;
}

TEST_F(LockoutTest, LockPeriodsGrowWithFailures) {
  for (int i = 1; i <= 4; ++i) fail("ana");
  struct Step {
    int failure;
    std::uint64_t period_s;
  };
  // After each lock has passed, every further failure locks again for the
  // period of its count.
  const Step steps[] = {{5, 60}, {6, 60}, {9, 60}, {10, 300}, {14, 300}, {15, 900}, {20, 900}};
  int done = 4;
  for (const Step& s : steps) {
    while (done < s.failure - 1) {
      fail("ana");
      ++done;
      advance(900 * kSecond);
    }
    EXPECT_EQ(fail("ana"), AuthError::Locked) << s.failure;
    ++done;
    advance(s.period_s * kSecond - 1);
    EXPECT_TRUE(locked("ana")) << s.failure;
    advance(1);
    EXPECT_FALSE(locked("ana")) << s.failure;
  }
  EXPECT_EQ(lockout_period_ms(4), 0u);
  EXPECT_EQ(lockout_period_ms(255), 900 * kSecond);
}

TEST_F(LockoutTest, QuietDayStartsTheCountAgain) {
  for (int i = 1; i <= 4; ++i) fail("ana");
  advance(86400 * kSecond);
  // The count restarts at 1, so four more failures still lock nothing.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(fail("ana"), AuthError::Invalid) << i;
  EXPECT_EQ(fail("ana"), AuthError::Locked);

  // Less than a day keeps counting.
  for (int i = 1; i <= 4; ++i) fail("bia");
  advance(86400 * kSecond - 1);
  EXPECT_EQ(fail("bia"), AuthError::Locked);
}

TEST_F(LockoutTest, TwentyFailuresInAMinuteLockTheirAddress) {
  const std::uint64_t start = now;
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(fail("u" + std::to_string(i), "10.0.0.66"), AuthError::Invalid) << i;
    advance(kSecond);
  }
  EXPECT_FALSE(locked("outro", "10.0.0.66"));
  EXPECT_EQ(fail("u19", "10.0.0.66"), AuthError::Locked);
  EXPECT_TRUE(locked("outro", "10.0.0.66"));
  EXPECT_TRUE(installation_locked("10.0.0.66"));
  // The flood locks its own address, not the staff on theirs.
  EXPECT_FALSE(locked("outro", "10.0.0.7"));
  EXPECT_FALSE(locked("u0", "10.0.0.7"));
  EXPECT_FALSE(installation_locked("10.0.0.7"));
  // Until 60 s after the first failure of the window, not after the last.
  now = start + 60 * kSecond - 1;
  EXPECT_TRUE(locked("outro", "10.0.0.66"));
  now = start + 60 * kSecond;
  EXPECT_FALSE(locked("outro", "10.0.0.66"));
  // The next failure opens a new window with count 1.
  EXPECT_EQ(fail("u0", "10.0.0.66"), AuthError::Invalid);
  EXPECT_FALSE(locked("outro", "10.0.0.66"));
}

// A table full of open windows: the addresses beyond it share one window,
// whose lock falls only on those that failed in it. An address that has not
// failed logs in whatever the others did (every new address was locked once
// the shared window held 20).
TEST_F(LockoutTest, AddressesBeyondTheTableShareOneWindowThatLocksOnlyThem) {
  auto addr = [](std::size_t i) { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                         "." + std::to_string(i % 256); };
  // One name throughout: only the windows are under test here.
  for (std::size_t i = 0; i < kLockoutCapacity; ++i) fail_unknown("x", addr(i));
  for (std::size_t i = 0; i < 19; ++i) {
    EXPECT_EQ(fail_unknown("x", addr(kLockoutCapacity + i)), AuthError::Invalid) << i;
  }
  EXPECT_EQ(fail_unknown("x", addr(kLockoutCapacity + 19)), AuthError::Locked) << "the shared window's 20th";
  struct Case {
    std::size_t address;
    bool locked;
  } cases[] = {
      {kLockoutCapacity, true},            // failed in the shared window
      {kLockoutCapacity + 19, true},
      {kLockoutCapacity + 20, false},      // has not failed
      {kLockoutCapacity + 5000, false},
      {5, false},                          // an address with its own window keeps it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locked("staff", addr(c.address)), c.locked) << addr(c.address);
    EXPECT_EQ(locked_unknown("y", addr(c.address)), c.locked) << addr(c.address);
  }
  // Once the windows have closed their places are free again.
  advance(60 * kSecond);
  EXPECT_FALSE(locked("staff", addr(kLockoutCapacity)));
  EXPECT_EQ(fail_unknown("y", addr(kLockoutCapacity + 20)), AuthError::Invalid);
  EXPECT_FALSE(locked("staff", addr(kLockoutCapacity + 21)));
}

// Failures on names without a user count against their address alone: they
// never lock a user, however many names and addresses (a flood of 32 made-up
// names once filled the table, and then every user shared one entry that
// five more failures locked).
TEST_F(LockoutTest, FailuresOnUnknownNamesLockNoUser) {
  const std::uint64_t start = now;
  // 300 addresses, 19 made-up names each in under a minute: none is locked.
  for (int a = 0; a < 300; ++a) {
    for (int n = 0; n < 19; ++n) {
      const std::string name = "n" + std::to_string(a) + "x" + std::to_string(n);
      ASSERT_EQ(fail_unknown(name, "10.1." + std::to_string(a / 256) + "." + std::to_string(a % 256)),
                AuthError::Invalid) << a << " " << n;
    }
  }
  EXPECT_EQ(table.size(), 0u) << "no entry for a name without a user";
  // A further made-up name locks its address, and only it.
  EXPECT_EQ(fail_unknown("mais", "10.1.0.0"), AuthError::Locked);
  struct Case {
    std::string what;
    bool user;
    std::string address;
    bool locked;
  } cases[] = {
      {"a user from an address that has not failed", true, "10.0.0.7", false},
      {"a made-up name from such an address", false, "10.0.0.7", false},
      {"a user from an address with 19 failures", true, "10.1.0.1", false},
      {"a user from the address with 20", true, "10.1.0.0", true},
      {"a made-up name from it", false, "10.1.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.user ? locked("ana", c.address) : locked_unknown("nada", c.address), c.locked) << c.what;
  }
  now = start + 60 * kSecond;
  EXPECT_FALSE(locked("ana", "10.1.0.0"));
  EXPECT_FALSE(locked_unknown("nada", "10.1.0.0"));
}

// Five wrong PINs for a user lock that user whatever the addresses they came
// from, and only that user.
TEST_F(LockoutTest, FiveFailuresLockAUserFromAnyMixOfAddresses) {
  const std::vector<std::vector<std::string>> mixes = {
      {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
      {"10.0.0.9", "10.0.0.9", "10.0.0.8", "10.0.0.9", "10.0.0.7"},
  };
  int n = 0;
  for (const auto& mix : mixes) {
    const std::string user = "u" + std::to_string(n++);
    for (std::size_t i = 0; i + 1 < mix.size(); ++i) {
      // Made-up names in between change nothing.
      fail_unknown(user + "x", mix[i]);
      EXPECT_EQ(fail(user, mix[i]), AuthError::Invalid) << user << " " << i;
    }
    EXPECT_EQ(fail(user, mix.back()), AuthError::Locked) << user;
    EXPECT_TRUE(locked(user, "10.0.0.200")) << user << " from an address that has not failed";
    EXPECT_FALSE(locked("outra", "10.0.0.200")) << user;
    EXPECT_FALSE(locked_unknown(user + "x", "10.0.0.200")) << user;
    advance(60 * kSecond);
  }
}

// An attempt refused by a lock counts in its address's window (not against
// the name), so an address that keeps trying locked names is locked itself;
// the lock's end stays 60 s after the window's start.
TEST_F(LockoutTest, RefusedAttemptsCountInTheirAddressWindow) {
  for (int i = 0; i < 5; ++i) fail("ana", "10.0.0.2");
  const std::uint64_t start = now;
  fail("bia", "10.0.0.66");  // opens the address's window
  for (int i = 0; i < 18; ++i) {
    EXPECT_TRUE(table.refuse_if_locked({"ana", "10.0.0.66", false, true})) << i;
  }
  EXPECT_FALSE(locked("bia", "10.0.0.66")) << "19 in the window";
  EXPECT_TRUE(table.refuse_if_locked({"ana", "10.0.0.66", false, true}));
  EXPECT_TRUE(locked("bia", "10.0.0.66")) << "the 20th, a refused one, locks the address";
  EXPECT_FALSE(locked("bia", "10.0.0.3"));
  EXPECT_FALSE(table.refuse_if_locked({"bia", "10.0.0.3", false, true})) << "not locked: not counted";
  // Refusals go on counting, and the lock ends at its time all the same.
  for (int i = 0; i < 30; ++i) table.refuse_if_locked({"bia", "10.0.0.66", false, true});
  now = start + 60 * kSecond;
  EXPECT_FALSE(locked("bia", "10.0.0.66"));
  EXPECT_FALSE(locked("ana", "10.0.0.2")) << "ana's own lock has passed, and the refusals did not count for it";
  EXPECT_EQ(fail("ana", "10.0.0.2"), AuthError::Locked) << "her sixth failure";
}

// Before the installation is done every name tries the same PIN: the
// failures count under one key, whatever the name and address, and each lock
// after the fourth failure lasts twice the one before, up to a day.
TEST_F(LockoutTest, InstallationFailuresShareOneKeyWithDoublingLocks) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fail_installation("n" + std::to_string(i), "10.0.0." + std::to_string(i)), AuthError::Invalid) << i;
  }
  EXPECT_FALSE(installation_locked());
  EXPECT_EQ(fail_installation("n4", "10.0.0.4"), AuthError::Locked);
  EXPECT_TRUE(installation_locked("10.0.0.99"));
  EXPECT_FALSE(table.contains("n0")) << "no name is counted";
  EXPECT_FALSE(locked("n0")) << "nor locked once the installation is done";

  struct Step {
    int failure;
    std::uint64_t period_s;
  };
  const Step steps[] = {{5, 60},     {6, 120},    {7, 240},    {8, 480},     {9, 960},     {10, 1920},
                        {11, 3840},  {12, 7680},  {13, 15360}, {14, 30720},  {15, 61440},  {16, 86400},
                        {17, 86400}, {40, 86400}};
  int done = 5;
  for (const Step& s : steps) {
    while (done < s.failure) {
      advance(86400 * kSecond);
      fail_installation("n", "10.0.9." + std::to_string(done % 200));
      ++done;
    }
    advance(s.period_s * kSecond - 1);
    EXPECT_TRUE(installation_locked()) << s.failure;
    advance(1);
    EXPECT_FALSE(installation_locked()) << s.failure;
    EXPECT_EQ(installation_lockout_period_ms(static_cast<std::uint8_t>(s.failure)), s.period_s * kSecond);
  }
  EXPECT_EQ(installation_lockout_period_ms(4), 0u);
  EXPECT_EQ(installation_lockout_period_ms(255), 86400 * kSecond);

  // The right installation PIN clears the key; names were never touched.
  table.clear({"n", "10.0.0.1", true});
  EXPECT_EQ(fail_installation("n"), AuthError::Invalid);
}

// A full table never drops a name that still counts: a flood of other names
// goes to the one overflow entry, which locks like any other, and only a name
// whose last failure is a day old may make room.
TEST_F(LockoutTest, ANameThatStillCountsIsNeverEvicted) {
  auto spaced = [&](const std::string& name) {
    advance(4 * kSecond);  // below 20 failures a minute from the one address
    return fail(name);
  };
  for (int i = 0; i < 4; ++i) spaced("vitima");
  const std::uint64_t n0_at = now + 4 * kSecond;
  for (std::size_t i = 0; i + 1 < kLockoutCapacity; ++i) spaced("n" + std::to_string(i));
  EXPECT_EQ(table.size(), kLockoutCapacity);

  EXPECT_EQ(spaced("novo"), AuthError::Invalid);
  EXPECT_FALSE(table.contains("novo"));
  EXPECT_TRUE(table.contains("vitima"));
  EXPECT_EQ(spaced("vitima"), AuthError::Locked) << "the victim's count went on";

  // "novo" made the overflow's first failure; three more names, then a fifth locks it.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(spaced("x" + std::to_string(i)), AuthError::Invalid) << i;
  EXPECT_FALSE(locked("staff"));
  EXPECT_EQ(spaced("x4"), AuthError::Locked);
  EXPECT_TRUE(locked("staff")) << "a name without an entry is judged by the overflow";
  EXPECT_FALSE(locked("n0")) << "names with their own entry keep it";
  EXPECT_EQ(table.size(), kLockoutCapacity);

  // A day after n0's failure, and only n0's, a new name takes its place.
  now = n0_at + 86400 * kSecond;
  EXPECT_FALSE(locked("neu"));
  EXPECT_EQ(fail("neu"), AuthError::Invalid);
  EXPECT_TRUE(table.contains("neu"));
  EXPECT_FALSE(table.contains("n0"));
  EXPECT_TRUE(table.contains("n1"));
  // The overflow's count goes on within the day: every further failure locks.
  EXPECT_EQ(fail("outro"), AuthError::Locked);
  EXPECT_FALSE(table.contains("outro"));
  EXPECT_TRUE(table.contains("n1"));
}

TEST_F(LockoutTest, NamesDifferingInCaseCountApart) {
  for (int i = 0; i < 4; ++i) fail("Ana");
  EXPECT_EQ(fail("ana"), AuthError::Invalid);
  EXPECT_FALSE(locked("ana"));
  EXPECT_EQ(fail("Ana"), AuthError::Locked);
  EXPECT_FALSE(locked("ana"));
}

TEST_F(LockoutTest, InstantsAfterNowCountAsNow) {
  for (int i = 0; i < 5; ++i) fail("ana");
  now -= 10 * kSecond;  // a clock read earlier than the failures
  EXPECT_TRUE(locked("ana"));
}

TEST_F(LockoutTest, EveryFailureIsLogged) {
  const std::uint64_t from = testing::log_cursor();
  fail("ze.1");
  const std::string text = testing::log_since(from);
  EXPECT_NE(text.find("WARN  [auth] PIN incorreto para ze.1"), std::string::npos) << text;
}

TEST_F(LockoutTest, AGuessingFloodLogsTenLinesPerTenSeconds) {
  // The log's window runs on real time: these come well within 10 s.
  const std::uint64_t from = testing::log_cursor();
  for (int i = 0; i < 25; ++i) fail("n" + std::to_string(i));
  const std::string text = testing::log_since(from);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
  EXPECT_NE(text.find("WARN  [auth] PIN incorreto para n9\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("n10"), std::string::npos) << text;
}

}  // namespace
}  // namespace local_server
