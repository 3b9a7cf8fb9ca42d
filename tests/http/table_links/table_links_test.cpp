// Table codes: the refusals, the id and count limits, trimming, skipped
// items, determinism, and every code read back by the cloud's reader.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/labels.h"
#include "db_test_util.h"
#include "http/table_links/table_links.h"
#include "json/json.h"
#include "util/hex.h"

namespace local_server {
namespace {

constexpr std::string_view kKey = "chave-das-mesas-da-organizacao";
// The labels the program hands the route, which the cloud's reader reads too.
constexpr TableCodeLabels kLabels{kLabelTableTag, kLabelTableStream};

// What the fake cloud's reader makes of the codes under `key`: one id per
// code, "-" for a code that does not check out.
std::vector<std::string> cloud_reads(std::string_view key, const std::vector<std::string>& codes) {
  // The key goes through hex so that its bytes need no quoting in the shell command.
  std::string cmd = fmt::format("/usr/bin/python3 {}/tests/cloud/fake/mesas.py {}/src/cloud/labels.json {}",
                                TULKO_SOURCE_DIR, TULKO_BINARY_DIR, hex_encode(key));
  // Codes are appended unquoted, which works because their alphabet is letters, digits, "-" and
  // "_", as CodesReadBackByTheCloud checks.
  for (const auto& c : codes) cmd += " " + c;
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A command that can't be started gives an empty list, so a caller expecting at least one id
  // fails its comparison.
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    // The newline has to go because callers compare each line with the exact id. An id of 64 bytes
    // fits the 512-byte buffer; a line longer than the buffer would come back as several entries.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  ::pclose(p);
  return out;
}

std::string ids_body(const std::vector<std::string>& ids) {
  std::string body = "[";
  for (const auto& id : ids) {
    json_push_separator(body);
    body += json_quote(id);
  }
  return body + "]";
}

class TableLinksTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_mesas_key(kKey);
    // The URL ends in two slashes on purpose: codes() expects the base to have just one before the
    // organization. A false result from config_put means the value was stored.
    ASSERT_FALSE(config_put("nuvem", R"({"url":"https://nuvem.example//","org":"org-1","token":"x"})"));
  }
  // The codes of a successful reply (fails the test otherwise).
  std::vector<std::string> codes(std::string_view body) {
    auto reply = table_links(body, kLabels);
    if (!std::holds_alternative<std::string>(reply)) {
      ADD_FAILURE() << "refused: " << std::get<TableLinksError>(reply).text;
      return {};
    }
    const std::string& json = std::get<std::string>(reply);
    EXPECT_EQ(json_get_string(json, "base"), "https://nuvem.example/org-1/");
    return json_string_list(*json_get(json, "chaves"));
  }
};

TEST_F(TableLinksTest, CodesReadBackByTheCloud) {
  // The lengths cover one byte, two bytes in a single character ("ç"), both sides of 32, and the
  // longest id accepted, 64.
  const std::vector<std::string> ids = {"1", "2", "Varanda 3", "ç", std::string(32, 'a'), std::string(33, 'b'),
                                        std::string(64, 'z')};
  const std::vector<std::string> got = codes(ids_body(ids));
  ASSERT_EQ(got.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // This is the length of unpadded base64 over 8 bytes plus the id, rounded up. Id "1" gives (9
    // * 4 + 2) / 3 = 12 characters, and the 64-byte id gives (72 * 4 + 2) / 3 = 96. The size is in
    // bytes, so "ç" counts as 2.
    EXPECT_EQ(got[i].size(), ((8 + ids[i].size()) * 4 + 2) / 3) << ids[i];
    EXPECT_EQ(got[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_EQ(got[0].size(), 12u);
  EXPECT_EQ(cloud_reads(kKey, got), ids);
  // Another key reads none of them.
  EXPECT_EQ(cloud_reads("outra-chave", {got[0], got[6]}), (std::vector<std::string>{"-", "-"}));
}

TEST_F(TableLinksTest, BodiesAndLimits) {
  struct Case {
    std::string body;
    int status;                        // 200 or the refusal
    std::vector<std::string> decoded;  // for 200
  };
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(fmt::format("m{}", i));
  std::vector<std::string> hundred_one = hundred;
  hundred_one.push_back("m100");
  // Items that are not strings are skipped and repeated ids keep one code each, but one blank or
  // overlong id, or a 101st id, refuses the whole body. An empty body, or one that is not an
  // array, succeeds with no codes.
  const Case cases[] = {
      {R"([" 12 ","12"])", 200, {"12", "12"}},
      {R"(["a",5,null,{"x":1},"b"])", 200, {"a", "b"}},
      {ids_body({std::string(64, 'x')}), 200, {std::string(64, 'x')}},
      {ids_body({std::string(65, 'x')}), 400, {}},
      {ids_body({" \t "}), 400, {}},
      {ids_body({""}), 400, {}},
      {ids_body(hundred), 200, hundred},
      {ids_body(hundred_one), 400, {}},
      {"", 200, {}},
      {R"({"mesas":["1"]})", 200, {}},
      {"  \n[\"7\"]", 200, {"7"}},
      {"[\"\xff\"]", 200, {}},  // not UTF-8: handled as an empty body
  };
  for (const Case& c : cases) {
    auto reply = table_links(c.body, kLabels);
    if (c.status != 200) {
      ASSERT_TRUE(std::holds_alternative<TableLinksError>(reply)) << c.body;
      EXPECT_EQ(static_cast<int>(std::get<TableLinksError>(reply).status), c.status);
      // Bad ids and too many ids share one refusal text.
      EXPECT_EQ(std::get<TableLinksError>(reply).text, "identificacao de mesa invalida ou mesas demais");
      continue;
    }
    const std::vector<std::string> got = codes(c.body);
    EXPECT_EQ(got.size(), c.decoded.size()) << c.body;
    // With no codes there is nothing to read back, so the size check above settles the case.
    if (!got.empty()) {
      EXPECT_EQ(cloud_reads(kKey, got), c.decoded) << c.body;
    }
  }
}

TEST_F(TableLinksTest, SameKeySameCodesNewKeyOthers) {
  const auto first = codes(R"(["1","2"])");
  EXPECT_EQ(codes(R"(["1","2"])"), first);
  EXPECT_NE(first[0], first[1]);
  // The result tells whether the key changed: setting the same key again gives false, a different
  // one true.
  EXPECT_FALSE(set_mesas_key(kKey));  // unchanged
  EXPECT_TRUE(set_mesas_key("outra"));
  const auto second = codes(R"(["1","2"])");
  EXPECT_NE(second[0], first[0]);
  EXPECT_NE(second[1], first[1]);
  EXPECT_EQ(cloud_reads("outra", second), (std::vector<std::string>{"1", "2"}));
  set_mesas_key(kKey);
}

TEST_F(TableLinksTest, UnavailableBeforeKeyOrCloud) {
  struct Case {
    std::string_view key;
    std::optional<std::string> nuvem;
    std::string_view text;
  };
  // Each row breaks one thing: the key is empty with the cloud configured, or the key is set and
  // the configuration is absent, has a numeric url, or lacks org.
  const Case cases[] = {
      {"", R"({"url":"https://n","org":"o"})", "aguardando a primeira sincronizacao com a nuvem"},
      {kKey, std::nullopt, "nuvem nao configurada"},
      {kKey, R"({"url":5,"org":"o"})", "nuvem nao configurada"},
      {kKey, R"({"url":"https://n"})", "nuvem nao configurada"},
  };
  for (const Case& c : cases) {
    // SetUp has already stored a valid "nuvem", so each row needs a new store; otherwise the row
    // without one would find that configuration and get codes.
    fresh_store();
    set_mesas_key(c.key);
    if (c.nuvem) {
      ASSERT_FALSE(config_put("nuvem", *c.nuvem));
    }
    auto reply = table_links(R"(["1"])", kLabels);
    ASSERT_TRUE(std::holds_alternative<TableLinksError>(reply)) << c.text;
    EXPECT_EQ(std::get<TableLinksError>(reply).status, HttpStatus::ServiceUnavailable);
    EXPECT_EQ(std::get<TableLinksError>(reply).text, c.text);
  }
  set_mesas_key(kKey);
}

}  // namespace
}  // namespace local_server
