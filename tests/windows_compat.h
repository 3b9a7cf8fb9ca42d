// The few POSIX calls the tests use, for their Windows build (included
// ahead of every test source there by CMake): the environment as the
// program reads it, and private temporary folders.
#pragma once

#ifdef _WIN32

#include <windows.h>
#include <direct.h>
// Old segment keywords that would take ordinary names from the tests.
#undef near
#undef far

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Names and values are UTF-8, as the program reads them.
inline std::wstring compat_widen(const char* utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  out.pop_back();  // the terminator, which c_str() gives again
  return out;
}

// Sets both the C library's copy and the process's own environment, which
// platform::env reads (and where an empty value is a value).
inline int setenv(const char* name, const char* value, int overwrite) {
  const std::wstring wname = compat_widen(name), wvalue = compat_widen(value);
  if (!overwrite && GetEnvironmentVariableW(wname.c_str(), nullptr, 0) != 0) return 0;
  if (!wvalue.empty()) _wputenv_s(wname.c_str(), wvalue.c_str());
  return SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) ? 0 : -1;
}

inline int unsetenv(const char* name) {
  const std::wstring wname = compat_widen(name);
  _wputenv_s(wname.c_str(), L"");
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  return 0;
}

inline char* mkdtemp(char* tmpl) {
  std::size_t len = std::strlen(tmpl);
  if (len < 6 || std::strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned seed = static_cast<unsigned>(GetTickCount64()) ^ (GetCurrentProcessId() << 16);
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = len - 6; i < len; ++i) {
      seed = seed * 1103515245u + 12345u;
      tmpl[i] = kChars[(seed >> 16) % (sizeof kChars - 1)];
    }
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

#endif
