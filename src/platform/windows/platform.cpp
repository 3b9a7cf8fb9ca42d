#include "platform/platform.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <psapi.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/windows/wide.h"

namespace local_server::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::uint64_t tick_count_ms() { return GetTickCount64(); }

namespace {

std::optional<std::string> read_program_path() {
  std::wstring buf(260, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

const std::optional<std::string>& program_path() {
  // Read once: a self-update renames the running image away.
  static const std::optional<std::string> path = read_program_path();
  return path;
}

void wait_on_word(const std::atomic<int>& word, int expected) {
  // std::atomic<int> is a lock-free int: its address is the word itself.
  WaitOnAddress(const_cast<std::atomic<int>*>(&word), &expected, sizeof(int), INFINITE);
}

void wake_one_waiter(std::atomic<int>& word) { WakeByAddressSingle(&word); }

bool random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ULONG chunk = len > 0x10000000 ? 0x10000000 : static_cast<ULONG>(len);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    len -= chunk;
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // An empty value is set too: tell it from an unset one.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    std::wstring_view entry(e);
    // Entries such as "=C:=C:\x" name the drives' current folders; the '='
    // that ends the name is the first one after the first character.
    std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::optional<std::string> read_registry_string(const char* key, const char* name) {
  const std::wstring wkey = widen(key);
  const std::wstring wname = widen(name);
  // The value may change between the size query and the read: ask again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wname.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LSTATUS rc =
        RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wname.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return narrow(value);
  }
  return std::nullopt;
}

const char* default_program_data() {
  static const std::string path = [] {
    PWSTR folder = nullptr;
    std::string out = "C:\\ProgramData";
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK) out = narrow(folder);
    CoTaskMemFree(folder);
    return out;
  }();
  return path.c_str();
}

// Windows has no per-process descriptor limit to raise: sockets are handles.
void raise_open_file_limit() {}

std::optional<std::uint64_t> open_file_limit() { return std::nullopt; }

void shutdown_socket(int handle) {
  // Socket handles fit in 32 bits (they are kept so for 32-bit processes).
  const auto s = static_cast<SOCKET>(static_cast<unsigned>(handle));
  ::shutdown(s, SD_BOTH);
  // A receive already posted is not ended by the shutdown alone here, as it
  // is on Linux: cancel what the owner has pending, so its waits complete.
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void reset_on_close(std::uintptr_t socket) {
  const linger abort{1, 0};
  (void)::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                     sizeof abort);
}

void return_free_memory() {
  // The CRT heap gives whole free regions back by itself; compacting the
  // process heaps is the closest to malloc_trim.
  HANDLE heaps[64];
  DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) HeapCompact(heaps[i], 0);
}

}  // namespace local_server::platform
