# Turns the compressed app page into C++ sources: the bytes as an array and
# the build tag written into the page (stamp.cmake), which names this build
# of the page in its ETag and in X-Versao.
# Arguments: INPUT (the .br file), TAG_FILE, OUT_H, OUT_CPP.
file(READ "${TAG_FILE}" tag)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUT_H}.tmp" "// Generated from the app page; do not edit.
#pragma once

#include <cstddef>
#include <string_view>

namespace local_server {

inline constexpr std::string_view kBuildTag = \"${tag}\";
inline constexpr std::size_t kAppPageSize = ${size};
extern const unsigned char kAppPageBytes[kAppPageSize];

// The page exactly as stored (brotli).
inline std::string_view app_page_bytes() {
  return {reinterpret_cast<const char*>(kAppPageBytes), kAppPageSize};
}

}  // namespace local_server
")
file(WRITE "${OUT_CPP}" "// Generated from the app page; do not edit.
#include \"http/app_page_data.h\"

namespace local_server {

const unsigned char kAppPageBytes[kAppPageSize] = {
${bytes}
};

}  // namespace local_server
")
# Only a new tag rebuilds the sources that include the header.
file(COPY_FILE "${OUT_H}.tmp" "${OUT_H}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_H}.tmp")
