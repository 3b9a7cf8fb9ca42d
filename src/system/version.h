// The program's version and the system word it reports (to the cloud, in the
// status document and in its log).
#pragma once

#include <string_view>

namespace local_server {

inline constexpr std::string_view kVersion = "0.2.151";
inline constexpr std::string_view kSystemWord = "windows";

}  // namespace local_server
