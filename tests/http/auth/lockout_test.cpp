// The log-in lockout on an injected clock: per-name lock periods, the global
// window, the quiet-day reset and the table's eviction.
#include <algorithm>
#include <atomic>
#include <string>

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
  AuthError fail(const std::string& name) { return table.register_failure(name); }
};

TEST_F(LockoutTest, FifthWrongPinLocksForSixtySeconds) {
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(fail("ana"), AuthError::Invalid) << i;
    EXPECT_FALSE(table.is_locked_out("ana")) << i;
  }
  EXPECT_EQ(fail("ana"), AuthError::Locked);
  EXPECT_TRUE(table.is_locked_out("ana"));
  EXPECT_FALSE(table.is_locked_out("bia")) << "one name's lock is its own";
  advance(60 * kSecond - 1);
  EXPECT_TRUE(table.is_locked_out("ana"));
  advance(1);
  EXPECT_FALSE(table.is_locked_out("ana"));
  // A successful log-in clears the name: five more failures to lock again.
  table.clear("ana");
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
    EXPECT_TRUE(table.is_locked_out("ana")) << s.failure;
    advance(1);
    EXPECT_FALSE(table.is_locked_out("ana")) << s.failure;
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

TEST_F(LockoutTest, TwentyFailuresInAMinuteLockEverybody) {
  const std::uint64_t start = now;
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(fail("u" + std::to_string(i)), AuthError::Invalid) << i;
    advance(kSecond);
  }
  EXPECT_FALSE(table.is_locked_out("outro"));
  EXPECT_EQ(fail("u19"), AuthError::Locked);
  EXPECT_TRUE(table.is_locked_out("outro"));
  EXPECT_TRUE(table.is_locked_out("instalacao"));
  // Until 60 s after the first failure of the window, not after the last.
  now = start + 60 * kSecond - 1;
  EXPECT_TRUE(table.is_locked_out("outro"));
  now = start + 60 * kSecond;
  EXPECT_FALSE(table.is_locked_out("outro"));
  // The next failure opens a new window with count 1.
  EXPECT_EQ(fail("u0"), AuthError::Invalid);
  EXPECT_FALSE(table.is_locked_out("outro"));
}

TEST_F(LockoutTest, ThirtyThirdNameEvictsTheOldest) {
  for (int i = 0; i < 32; ++i) {
    fail("n" + std::to_string(i));
    advance(4 * kSecond);  // stays below 20 failures a minute
  }
  EXPECT_EQ(table.size(), 32u);
  fail("n3");  // now the oldest is n0, then n1
  advance(4 * kSecond);
  fail("novo");
  EXPECT_EQ(table.size(), 32u);
  EXPECT_FALSE(table.contains("n0"));
  EXPECT_TRUE(table.contains("n1"));
  EXPECT_TRUE(table.contains("n3"));
  EXPECT_TRUE(table.contains("novo"));
  advance(4 * kSecond);
  fail("mais");
  EXPECT_FALSE(table.contains("n1"));
  EXPECT_TRUE(table.contains("n2"));
}

TEST_F(LockoutTest, NamesDifferingInCaseCountApart) {
  for (int i = 0; i < 4; ++i) fail("Ana");
  EXPECT_EQ(fail("ana"), AuthError::Invalid);
  EXPECT_FALSE(table.is_locked_out("ana"));
  EXPECT_EQ(fail("Ana"), AuthError::Locked);
  EXPECT_FALSE(table.is_locked_out("ana"));
}

TEST_F(LockoutTest, InstantsAfterNowCountAsNow) {
  for (int i = 0; i < 5; ++i) fail("ana");
  now -= 10 * kSecond;  // a clock read earlier than the failures
  EXPECT_TRUE(table.is_locked_out("ana"));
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
