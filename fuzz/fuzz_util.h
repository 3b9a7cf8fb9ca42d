// Small helpers shared by the fuzz targets: input splitting and a check that
// aborts (so libFuzzer records the input) with a message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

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

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)
