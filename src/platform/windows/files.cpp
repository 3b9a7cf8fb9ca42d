#include <windows.h>
#include <sddl.h>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace local_server::platform {

namespace {

// Only SYSTEM and the Administrators, inherited by everything created inside
// and not by what is above (the service runs as SYSTEM; ProgramData is
// readable by every user otherwise).
constexpr wchar_t kPrivateFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

bool write_all(HANDLE h, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    DWORD chunk = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    len -= written;
  }
  return true;
}

}  // namespace

std::filesystem::path fs_path(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string path_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

bool write_file_synced(const std::string& path, const void* data, std::size_t len) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = write_all(h, data, len) && FlushFileBuffers(h);
  if (!CloseHandle(h)) ok = false;
  return ok;
}

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  // Shared for delete too, so a reader never stops the log's replace.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) {
      CloseHandle(h);
      return std::nullopt;
    }
  }
  CloseHandle(h);
  return out;
}

bool replace_file(const std::string& from, const std::string& to) {
  // rename() refuses an existing target on Windows.
  return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         0;
}

bool place_new_file(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing target.
  return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const std::string& path) { return DeleteFileW(widen(path).c_str()) != 0; }

void make_private_dir(const std::string& path) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  const std::wstring wide = widen(path);
  // Set again once made: not every file system keeps the descriptor given
  // at creation.
  if (CreateDirectoryW(wide.c_str(), sd != nullptr ? &sa : nullptr) && sd != nullptr) {
    SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  }
  LocalFree(sd);
}

bool tighten_private_dir(const std::string&) { return false; }

void restrict_file(const std::string&) {}

bool path_exists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string error_text(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n != 0 ? narrow(std::wstring_view(text, n)) : std::string();
  LocalFree(text);
  // The system's texts end in ".\r\n".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "erro " + std::to_string(code);
  return message;
}

FolderHold hold_lock_file(const std::string& path) {
  const std::wstring wide = widen(path);
  // Others may open it (a backup, an indexer): the lock, not the sharing,
  // is what keeps a second instance out. Never closed: the lock lives as
  // long as this handle, which no child inherits.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FolderHold::Failed;
  OVERLAPPED at{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return FolderHold::Held;
  const DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
  return err == ERROR_LOCK_VIOLATION ? FolderHold::Busy : FolderHold::Failed;
}

std::string last_error_text() { return error_text(GetLastError()); }

void write_stderr(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  (void)write_all(h, bytes.data(), bytes.size());
}

}  // namespace local_server::platform
