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

// Sets both the C library's copy and the process's own environment, which
// platform::env reads (and where an empty value is a value).
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && GetEnvironmentVariableA(name, nullptr, 0) != 0) return 0;
  if (*value != '\0') _putenv_s(name, value);
  return SetEnvironmentVariableA(name, value) ? 0 : -1;
}

inline int unsetenv(const char* name) {
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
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
