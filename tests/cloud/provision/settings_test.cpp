// Settings file lines, the settings map's precedence and the rules of the
// provisioning settings.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "cloud/provision/settings.h"

namespace local_server {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// TULKO_ENV names the file outright and wins; without it the path is built from ProgramData plus
// Tulko and tulko.env. Names with accented letters, written as UTF-8 bytes, must come through
// unchanged.
TEST(SettingsFile, PathFromEnvironment) {
  // A null tulko_env means the variable is unset for that case.
  struct Case {
    const char* tulko_env;
    const char* program_data;
    std::string path;
  } cases[] = {
#ifdef _WIN32
      {"D:\\x.env", "C:\\ignored", "D:\\x.env"},
      {nullptr, "D:\\pd", "D:\\pd\\Tulko\\tulko.env"},
      {nullptr, "D:\\Restaurante S\xc3\xa3o Jo\xc3\xa3o",
       "D:\\Restaurante S\xc3\xa3o Jo\xc3\xa3o\\Tulko\\tulko.env"},
      {"D:\\a\xc3\xa7\xc3\xa3o.env", "C:\\ignored", "D:\\a\xc3\xa7\xc3\xa3o.env"},
#else
      {"/srv/x.env", "/ignored", "/srv/x.env"},
      {nullptr, "/opt/pd", "/opt/pd/Tulko/tulko.env"},
      {nullptr, "/srv/S\xc3\xa3o Jo\xc3\xa3o", "/srv/S\xc3\xa3o Jo\xc3\xa3o/Tulko/tulko.env"},
      {"/srv/a\xc3\xa7\xc3\xa3o.env", "/ignored", "/srv/a\xc3\xa7\xc3\xa3o.env"},
#endif
  };
  for (const Case& c : cases) {
    // Has to be unset explicitly, or the value from the case before would still win.
    if (c.tulko_env) setenv("TULKO_ENV", c.tulko_env, 1); else unsetenv("TULKO_ENV");
    setenv("ProgramData", c.program_data, 1);
    EXPECT_EQ(settings_file_path(), c.path);
  }
  // Later tests in the same process must not inherit these paths.
  unsetenv("TULKO_ENV");
  unsetenv("ProgramData");
}

TEST(EnvFile, Lines) {
  // An empty `expected` means the line yields no entry, which differs from an entry with an empty
  // key, as "=v" gives. The line splits at its first '=', so "K=a=b" keeps "a=b". Blanks are
  // trimmed from both parts, including the Unicode ones U+00A0 and U+2003. Quotes go only as a
  // matching pair around the whole value, so a lone quote or a mixed pair stays. "export" counts
  // as a prefix only when a space follows it.
  struct Case {
    std::string line;
    Entries expected;
  } cases[] = {
      {"TULKO_ORG_ID=casa-do-pao", {{"TULKO_ORG_ID", "casa-do-pao"}}},
      {"export TULKO_ORG_ID=casa-do-pao", {{"TULKO_ORG_ID", "casa-do-pao"}}},
      {"export  TULKO_ORG_ID=x", {{"TULKO_ORG_ID", "x"}}},  // key trimmed after the prefix
      {"exportTULKO_ORG_ID=x", {{"exportTULKO_ORG_ID", "x"}}},
      {"export =x", {{"", "x"}}},
      {"  TULKO_ORG_TOKEN = 'abcdefghijklmnop'  ", {{"TULKO_ORG_TOKEN", "abcdefghijklmnop"}}},
      {"TULKO_AP_PASSWORD=\"senha segura\"", {{"TULKO_AP_PASSWORD", "senha segura"}}},
      {"K='a\"", {{"K", "'a\""}}},
      {"K='", {{"K", "'"}}},
      {"K=''", {{"K", ""}}},
      {"K=\"'x'\"", {{"K", "'x'"}}},  // one pair only
      {"K=a\\nb", {{"K", "a\\nb"}}},   // nothing unescaped
      {"K=a=b", {{"K", "a=b"}}},
      {"K=", {{"K", ""}}},
      {"=v", {{"", "v"}}},
      {"K=v\r", {{"K", "v"}}},
      {"\u00a0K=v\u2003", {{"K", "v"}}},
      {"# TULKO_ORG_ID=x", {}},
      {"  # comentário", {}},
      {"sem igual", {}},
      {"", {}},
      {"   \r", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_env_file(c.line), c.expected);
  }
}

// Both values of A survive in order: the parser does not settle duplicates, which is left to
// build_settings_map(). The carriage return of a CRLF line end is trimmed away with the other
// blanks.
TEST(EnvFile, SplitsAtLineFeedsKeepingOrder) {
  EXPECT_EQ(parse_env_file("A=1\r\n\r\n#c\nB=2\nA=3"), (Entries{{"A", "1"}, {"B", "2"}, {"A", "3"}}));
}

// Sets TULKO_ORG_ID twice on purpose, so the tests can tell which line wins.
const char* const kFile =
    "TULKO_CLOUD_URL=https://nuvem.example\n"
    "TULKO_ORG_ID=primeiro\n"
    "TULKO_ORG_ID=casa-do-pao\n"
    "TULKO_ORG_TOKEN=abcdefghijklmnop\n"
    "TULKO_WIFI_SSID=Restaurante\n"
    "TULKO_AP_PASSWORD=senhadoap\n";

TEST(SettingsMap, LaterLineWinsEnvironmentWinsLowerCaseIgnored) {
  // The file goes in first and the environment over it. Only exact upper-case names count, so
  // "tulko_ap_password" does not replace the file's password.
  SettingsMap map = build_settings_map(kFile, {{"TULKO_WIFI_SSID", " Do Ambiente "},
                                                {"tulko_ap_password", "minuscula1"},
                                                {"PATH", "/bin"},
                                                {"TULKO_PRINTER_TOKEN", ""}});
  // The path is what the "defina ... em" messages show to the user.
  auto r = settings_from_map(map, "/etc/x.env");
  // Must stay fatal, since the next line dereferences the optional.
  ASSERT_TRUE(r.settings) << r.message;
  const ProvisioningSettings& s = *r.settings;
  EXPECT_EQ(s.cloud_url, "https://nuvem.example");
  EXPECT_EQ(s.organization_id, "casa-do-pao");
  EXPECT_EQ(s.wifi_ssid, " Do Ambiente ");  // environment values are not trimmed
  EXPECT_EQ(s.ap_password, "senhadoap");
  EXPECT_EQ(s.ap_ssid, "Tulko");
  EXPECT_EQ(s.wifi_password, "");
  EXPECT_FALSE(s.printer_token);  // empty counts as absent
  // Variables that are not settings are left out of the map, which keeps the rest of the
  // environment from being carried along.
  EXPECT_EQ(map.find("PATH"), nullptr);
}

// All required settings are looked up before any value is judged, in the order URL, organization
// id, organization token, Wi-Fi name, access point password. A user therefore hears what is
// missing before what is wrong, and only one problem at a time.
TEST(SettingsMap, LookupsComeBeforeValidation) {
  // An empty value such as "TULKO_ORG_ID=" counts as missing. In the last case the URL, the token
  // and the access point password all break a rule, and the token is reported because it is
  // checked before the other two.
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      // Invalid org, but the missing URL is reported first.
      {"TULKO_ORG_ID=-X-\n", "defina TULKO_CLOUD_URL em /p/tulko.env"},
      {"TULKO_CLOUD_URL=https://a.b\nTULKO_ORG_ID=\n", "defina TULKO_ORG_ID em /p/tulko.env"},
      {"TULKO_CLOUD_URL=https://a.b\nTULKO_ORG_ID=org\n", "defina TULKO_ORG_TOKEN em /p/tulko.env"},
      {"TULKO_CLOUD_URL=https://a.b\nTULKO_ORG_ID=org\nTULKO_ORG_TOKEN=t\n", "defina TULKO_WIFI_SSID em /p/tulko.env"},
      {"TULKO_CLOUD_URL=https://a.b\nTULKO_ORG_ID=org\nTULKO_ORG_TOKEN=t\nTULKO_WIFI_SSID=w\n",
       "defina TULKO_AP_PASSWORD em /p/tulko.env"},
      // Everything present: the rules run, the URL last.
      {"TULKO_CLOUD_URL=http://a.b\nTULKO_ORG_ID=org\nTULKO_ORG_TOKEN=t\nTULKO_WIFI_SSID=w\nTULKO_AP_PASSWORD=x\n",
       "TULKO_ORG_TOKEN inválido (pelo menos 16 letras ou números)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The environment list is empty, so the outcome depends on the case's file alone.
    auto r = settings_from_map(build_settings_map(c.file, {}), "/p/tulko.env");
    EXPECT_FALSE(r.settings);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(SettingsMap, WifiPasswordPresentButEmptyStaysEmpty) {
  // kFile ends with a line feed, so the added text becomes a line of its own.
  auto r = settings_from_map(build_settings_map(std::string(kFile) + "TULKO_WIFI_PASSWORD=\n", {}), "p");
  ASSERT_TRUE(r.settings) << r.message;
  // An empty Wi-Fi password means an open network; unlike the required settings, it is not
  // reported as missing.
  EXPECT_EQ(r.settings->wifi_password, "");
}

// The starting point for the rule tests: it passes every rule, so after one edit the message can
// only come from the edited field. The printer token, Wi-Fi password and access point name keep
// their defaults.
ProvisioningSettings valid() {
  ProvisioningSettings s;
  s.cloud_url = "https://nuvem.example/base";
  s.organization_id = "casa-do-pao";
  s.organization_token = "abcdefghijklmnop";
  s.wifi_ssid = "Restaurante";
  s.ap_password = "senhadoap";
  return s;
}

TEST(ValidateSettings, Rules) {
  // These are the exact texts shown to the user, so a change of wording has to be made here as
  // well.
  const std::string row1 = "TULKO_ORG_ID inválido (3 a 32 caracteres: minúsculas, números e '-')";
  const std::string row2 = "TULKO_ORG_TOKEN inválido (pelo menos 16 letras ou números)";
  const std::string row3 = "TULKO_PRINTER_TOKEN inválido (32 a 64 letras, números, '-' ou '_')";
  const std::string row4 = "TULKO_WIFI_SSID inválido (1 a 32 caracteres, sem aspas nem barras invertidas)";
  const std::string row5 = "TULKO_WIFI_PASSWORD inválida (8 a 63 caracteres, ou vazia para rede aberta)";
  const std::string row6 = "TULKO_AP_PASSWORD inválida (8 a 63 caracteres)";
  const std::string row7 = "TULKO_CLOUD_URL deve começar com https://, sem aspas nem barras invertidas";
  using Edit = void (*)(ProvisioningSettings&);
  struct Case {
    const char* name;
    Edit edit;
    std::optional<std::string> message;
  } cases[] = {
      {"valid", [](ProvisioningSettings&) {}, std::nullopt},
      {"org 3", [](ProvisioningSettings& s) { s.organization_id = "a-1"; }, std::nullopt},
      {"org 2", [](ProvisioningSettings& s) { s.organization_id = "ab"; }, row1},
      {"org 32", [](ProvisioningSettings& s) { s.organization_id = std::string(32, 'a'); }, std::nullopt},
      {"org 33", [](ProvisioningSettings& s) { s.organization_id = std::string(33, 'a'); }, row1},
      {"org leading -", [](ProvisioningSettings& s) { s.organization_id = "-abc"; }, row1},
      {"org trailing -", [](ProvisioningSettings& s) { s.organization_id = "abc-"; }, row1},
      {"org upper", [](ProvisioningSettings& s) { s.organization_id = "Abc"; }, row1},
      {"org underscore", [](ProvisioningSettings& s) { s.organization_id = "a_c"; }, row1},
      {"token 15", [](ProvisioningSettings& s) { s.organization_token = std::string(15, 'a'); }, row2},
      {"token 64", [](ProvisioningSettings& s) { s.organization_token = std::string(64, '_'); }, std::nullopt},
      {"token 65", [](ProvisioningSettings& s) { s.organization_token = std::string(65, 'a'); }, row2},
      {"token dot", [](ProvisioningSettings& s) { s.organization_token = "abcdefghijklmno."; }, row2},
      {"printer 31", [](ProvisioningSettings& s) { s.printer_token = std::string(31, 'a'); }, row3},
      {"printer 32", [](ProvisioningSettings& s) { s.printer_token = std::string(32, 'Z'); }, std::nullopt},
      {"printer 64", [](ProvisioningSettings& s) { s.printer_token = std::string(64, '-'); }, std::nullopt},
      {"printer 65", [](ProvisioningSettings& s) { s.printer_token = std::string(65, 'a'); }, row3},
      {"ssid empty", [](ProvisioningSettings& s) { s.wifi_ssid = ""; }, std::nullopt},
      {"ssid 33", [](ProvisioningSettings& s) { s.wifi_ssid = std::string(33, 'a'); }, row4},
      {"ssid quote", [](ProvisioningSettings& s) { s.wifi_ssid = "a\"b"; }, row4},
      {"ssid backslash", [](ProvisioningSettings& s) { s.wifi_ssid = "a\\b"; }, row4},
      {"ssid tab", [](ProvisioningSettings& s) { s.wifi_ssid = "a\tb"; }, row4},
      {"ssid DEL", [](ProvisioningSettings& s) { s.wifi_ssid = "a\x7f"; }, row4},
      {"ssid utf-8", [](ProvisioningSettings& s) { s.wifi_ssid = "Café São João"; }, std::nullopt},
      {"wifi pw 7", [](ProvisioningSettings& s) { s.wifi_password = "1234567"; }, row5},
      {"wifi pw 8", [](ProvisioningSettings& s) { s.wifi_password = "12345678"; }, std::nullopt},
      {"wifi pw 63", [](ProvisioningSettings& s) { s.wifi_password = std::string(63, 'x'); }, std::nullopt},
      {"wifi pw 64", [](ProvisioningSettings& s) { s.wifi_password = std::string(64, 'x'); }, row5},
      {"ap pw empty", [](ProvisioningSettings& s) { s.ap_password = ""; }, row6},
      {"ap pw quote", [](ProvisioningSettings& s) { s.ap_password = "senha\"ap"; }, row6},
      {"ap pw ç", [](ProvisioningSettings& s) { s.ap_password = "maçã1234"; }, std::nullopt},
      {"url http", [](ProvisioningSettings& s) { s.cloud_url = "http://nuvem.example"; }, row7},
      {"url blank", [](ProvisioningSettings& s) { s.cloud_url = "https://nu vem.example"; }, row7},
      {"url 8", [](ProvisioningSettings& s) { s.cloud_url = "https://"; }, row7},
      {"url 9", [](ProvisioningSettings& s) { s.cloud_url = "https://a"; }, std::nullopt},
      {"url 201", [](ProvisioningSettings& s) { s.cloud_url = "https://" + std::string(193, 'a'); }, row7},
      {"url quote", [](ProvisioningSettings& s) { s.cloud_url = "https://a\"b"; }, row7},
      {"url HTTPS", [](ProvisioningSettings& s) { s.cloud_url = "HTTPS://a.b"; }, row7},
      // Bytes all fine, but the URL does not parse.
      {"url port too big", [](ProvisioningSettings& s) { s.cloud_url = "https://h:99999"; }, row7},
      {"url port not a number", [](ProvisioningSettings& s) { s.cloud_url = "https://h:8x"; }, row7},
      {"url no host", [](ProvisioningSettings& s) { s.cloud_url = "https://:443/x"; }, row7},
      {"url port and path", [](ProvisioningSettings& s) { s.cloud_url = "https://h:9443/base/"; }, std::nullopt},
      // The first failing rule wins: the URL is checked last.
      {"url and org", [](ProvisioningSettings& s) { s.cloud_url = "http://x"; s.organization_id = "X"; }, row1},
      {"url and ap", [](ProvisioningSettings& s) { s.cloud_url = "http://x"; s.ap_password = "x"; }, row6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no edit carries over into the next.
    ProvisioningSettings s = valid();
    c.edit(s);
    // Compares two optionals, so an unexpected message fails an accepted case just as a missing
    // one fails a refused case.
    EXPECT_EQ(validate_settings(s), c.message);
  }
}

TEST(ConfigRecords, Templates) {
  // Compared as text, so the key names and their order are fixed. They are the url, org and token
  // keys of the "nuvem" record whose presence makes provision() return without reading anything.
  EXPECT_EQ(cloud_settings_json("https://a.b/c", "org-1", "tok_en"),
            R"({"url":"https://a.b/c","org":"org-1","token":"tok_en"})");
  ProvisioningSettings s = valid();
  s.wifi_ssid = "Café";
  // An open network is written as an empty "senha"; the key is not left out.
  s.wifi_password = "";
  s.ap_password = "x\x01y";
  EXPECT_EQ(network_settings_json(s), R"({"ssid":"Café","senha":"","apSsid":"Tulko","apSenha":"x\u0001y"})");
}

}  // namespace
}  // namespace local_server
