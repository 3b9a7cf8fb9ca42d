// Small helpers shared by the fuzz targets: input splitting and a check that
// aborts (so libFuzzer records the input) with a message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at every zero byte: the pieces in order (at least one).
inline std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t nul = text.find('\0', at);
    if (nul == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
}

// Takes one byte from the front (0 when empty).
inline std::uint8_t take_byte(std::string_view& text) {
  if (text.empty()) return 0;
  auto b = static_cast<std::uint8_t>(text.front());
  text.remove_prefix(1);
  return b;
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// A real store in a temporary folder, opened at the first call and removed
// at exit: for targets whose code reads the store.
inline void open_store_once(const char* name) {
  static std::string dir;
  if (!dir.empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string("fuzz-") + name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] { std::filesystem::remove_all(dir); });
  if (local_server::open_database(dir)) std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)
