// UTF-8 <-> UTF-16 for the Windows calls (paths and names are UTF-8 inside
// the program).
#pragma once

#include <string>
#include <string_view>

namespace local_server::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 or Winsock error code, without the final
// period and line break.
std::string error_text(unsigned long code);

}  // namespace local_server::platform
