// The peripherals' token check on a real store: each refusal text, the
// digest kept once loaded, and a failed load not remembered.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "db_test_util.h"
#include "http/auth/peripheral.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {
namespace {

// Gives the spelling the config record uses: the SHA-256 of the token as hex, 64 characters for
// its 32 bytes. The cast only lets hex_encode read the raw bytes as text.
std::string digest_hex(std::string_view token) {
  const Digest32 d = sha256(token);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

class PeripheralTokenTest : public testing::StoreTest {
 protected:
  // The loaded digest belongs to the process, not to the store, so a fresh store alone would leave
  // an earlier test's digest answering here.
  void SetUp() override {
    StoreTest::SetUp();
    reset_peripheral_token_for_tests();
  }
};

TEST_F(PeripheralTokenTest, RefusalTexts) {
  const std::string good = digest_hex("segredo");
  struct Case {
    const char* record;  // config `impressora`, or null for none
    const char* token;
    const char* refusal; // null: accepted
  } cases[] = {
      {nullptr, "segredo", "perifericos nao configurados: o token vem da nuvem com a organizacao"},
      {"{}", "segredo", "config/impressora invalido"},
      {"{\"hash\":5}", "segredo", "config/impressora invalido"},
      {"{\"hash\":\"abcd\"}", "segredo", "config/impressora invalido"},
      {"{\"hash\":\"zz\"}", "segredo", "config/impressora invalido"},
      {"GOOD", "segredo", nullptr},
      {"GOOD", "segredO", "token invalido"},
      {"GOOD", "", "token invalido"},
  };
  for (const auto& c : cases) {
    fresh_store();
    // A GOOD case leaves its digest loaded, and without this reset the next case would be judged
    // against that digest instead of its own record.
    reset_peripheral_token_for_tests();
    if (c.record) {
      // GOOD stands in the table for a record that can only be built at run time, once the digest
      // is computed.
      const std::string rec = std::string(c.record) == "GOOD" ? "{\"hash\":\"" + good + "\"}" : c.record;
      put(Collection::Config, "impressora", rec);
    }
    const std::uint64_t from = testing::log_cursor();
    auto refusal = check_peripheral_token(c.token);
    SCOPED_TRACE(std::string(c.record ? c.record : "(none)") + " / " + c.token);
    if (c.refusal) {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(*refusal, c.refusal);
    } else {
      EXPECT_FALSE(refusal.has_value());
    }
    const bool warned = testing::log_since(from).find("[perifericos] token recusado") != std::string::npos;
    // Only a wrong token against a readable record is logged as refused. The configuration
    // refusals must leave no such line.
    EXPECT_EQ(warned, c.refusal && std::string(c.refusal) == "token invalido");
  }
}

TEST_F(PeripheralTokenTest, ABadTokenFloodLogsTenLinesPerTenSeconds) {
  put(Collection::Config, "impressora", "{\"hash\":\"" + digest_hex("segredo") + "\"}");
  // The log's window runs on real time: these come well within 10 s.
  const std::uint64_t from = testing::log_cursor();
  // The limit is on the log alone: all 25 calls still get their refusal.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(check_peripheral_token("errado").value_or(""), "token invalido");
  const std::string text = testing::log_since(from);
  // One line per newline, so 10 of the 25 refusals were written and the other 15 left nothing in
  // this window.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
  EXPECT_NE(text.find("WARN  [perifericos] token recusado\n"), std::string::npos) << text;
}

TEST_F(PeripheralTokenTest, DigestLoadedOnceAndFailedLoadRetried) {
  EXPECT_TRUE(check_peripheral_token("um").has_value()) << "no record yet";
  put(Collection::Config, "impressora", "{\"hash\":\"" + digest_hex("um") + "\"}");
  EXPECT_FALSE(check_peripheral_token("um").has_value()) << "the next check loads the new record";
  put(Collection::Config, "impressora", "{\"hash\":\"" + digest_hex("dois") + "\"}");
  // The record now holds the digest of "dois", but the one loaded for "um" still decides, so "um"
  // passes and "dois" is refused below.
  EXPECT_FALSE(check_peripheral_token("um").has_value()) << "the old token works until a restart";
  EXPECT_EQ(check_peripheral_token("dois").value_or(""), "token invalido");
}

}  // namespace
}  // namespace local_server
