// Whole files read and written by the tests, in bytes (no newline
// translation on Windows). Header only, with no test framework, so any test,
// benchmark or support library can include it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace local_server::testing {

// The whole file; empty when it cannot be read. Through the stream buffer in
// blocks: a character at a time, the server binaries (hundreds of MB under
// the sanitizers) take minutes.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace local_server::testing
