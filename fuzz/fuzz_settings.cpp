// The settings file reader on arbitrary text, and the settings made from
// it. Entries are single trimmed lines with a key free of "=", never more
// than the lines that hold one; a value written as KEY="value" reads back.
#include <string>

#include "cloud/provision/settings.h"
#include "fuzz_util.h"
#include "text/text.h"

using namespace local_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));  // no spare bytes around it
  std::size_t lines_with_eq = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find('=') != std::string::npos) ++lines_with_eq;
    start = end + 1;
  }

  auto entries = parse_env_file(text);
  FUZZ_CHECK(entries.size() <= lines_with_eq);
  for (const auto& [key, value] : entries) {
    FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    FUZZ_CHECK(key.find('=') == std::string::npos);
    FUZZ_CHECK(trim_unicode(key) == key);
  }

  // A simple KEY="value" line gives back its value unchanged.
  if (utf8_valid(text) && text.find('\n') == std::string::npos && trim_unicode(text) == text &&
      text.find('"') == std::string::npos) {
    auto again = parse_env_file("TULKO_X=\"" + text + "\"\n");
    FUZZ_CHECK(again.size() == 1 && again[0].first == "TULKO_X" && again[0].second == text);
  }

  SettingsMap map = build_settings_map(text, {{"TULKO_ORG_ID", "org"}, {"PATH", "/bin"}});
  FUZZ_CHECK(map.find("PATH") == nullptr || !entries.empty());
  auto made = settings_from_map(map, "tulko.env");
  if (made.settings) {
    FUZZ_CHECK(!validate_settings(*made.settings));
    network_settings_json(*made.settings);
  } else {
    FUZZ_CHECK(!made.message.empty());
  }
  return 0;
}
