#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace local_server::platform {

namespace {

// Only SYSTEM and the Administrators, inherited by everything created inside
// and not by what is above (the service runs as SYSTEM; ProgramData is
// readable by every user otherwise).
constexpr wchar_t kPrivateFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalDescriptor = std::unique_ptr<void, LocalFreer>;

LocalDescriptor private_folder_descriptor() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  return LocalDescriptor(sd);
}

// The user the process runs as (SYSTEM for the service).
LocalDescriptor process_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  LocalDescriptor user(size != 0 ? LocalAlloc(LPTR, size) : nullptr);
  if (user && !GetTokenInformation(token, TokenUser, user.get(), size, &size)) user.reset();
  CloseHandle(token);
  if (!user) return nullptr;
  PSID sid = static_cast<TOKEN_USER*>(user.get())->User.Sid;
  LocalDescriptor copy(LocalAlloc(LPTR, GetLengthSid(sid)));
  if (copy && !CopySid(GetLengthSid(sid), copy.get(), sid)) copy.reset();
  return copy;
}

// Whether anyone but SYSTEM, the Administrators and the process's own user
// owns the folder or is let in by its ACL (a missing ACL lets everyone in).
// Only allowing entries count: a deny never opens anything.
bool open_to_others(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS) {
    return true;  // unreadable: set anew, which fails too when it is not ours
  }
  LocalDescriptor sd(raw);
  const LocalDescriptor self = process_user_sid();
  auto trusted = [&](PSID sid) {
    return sid != nullptr && IsValidSid(sid) &&
           (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
            (self && EqualSid(sid, self.get())));
  };
  if (!trusted(owner) || dacl == nullptr) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const BYTE type = static_cast<ACE_HEADER*>(ace)->AceType;
    if (type == ACCESS_DENIED_ACE_TYPE) continue;
    if (type != ACCESS_ALLOWED_ACE_TYPE) return true;
    if (!trusted(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)) return true;
  }
  return false;
}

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
  const LocalDescriptor sd = private_folder_descriptor();
  sa.lpSecurityDescriptor = sd.get();
  const std::wstring wide = widen(path);
  // Set again once made: not every file system keeps the descriptor given
  // at creation.
  if (CreateDirectoryW(wide.c_str(), sd ? &sa : nullptr) && sd) {
    SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd.get());
  }
}

bool tighten_private_dir(const std::string& dir) {
  if (dir.empty()) return false;
  std::wstring wide = widen(dir);  // SetNamedSecurityInfoW takes it unconst
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if (!open_to_others(wide)) return false;
  const LocalDescriptor sd = private_folder_descriptor();
  PACL dacl = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  if (!sd || !GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return false;
  // The owner first, the Administrators: the owner of a folder may always
  // rewrite its ACL, and a folder a user made is theirs (SYSTEM may take
  // it). SetNamedSecurityInfoW carries the new ACL down to what the folder
  // holds; the folder's own is set again directly, which Wine (keeping
  // Unix permission bits) only applies whole that way.
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
    SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr);
  }
  constexpr SECURITY_INFORMATION kProtectedAcl = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, kProtectedAcl, nullptr, nullptr, dacl, nullptr);
  return SetFileSecurityW(wide.c_str(), kProtectedAcl, sd.get()) != 0;
}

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
