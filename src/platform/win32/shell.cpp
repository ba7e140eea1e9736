// The shell and file system over the wide Windows functions: the Recycle Bin
// through the shell's file operation (an undoable delete), listings through
// FindFirstFile. Paths are UTF-8; "/" and "\" both separate components.
#include "platform/shell.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>

#include "platform/win32/wide.h"

namespace pelorin::platform {
namespace {

using win32::Narrow;
using win32::NativePath;

// One owner for a directory search handle.
class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  ~FindHandle() {
    if (valid()) FindClose(handle_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool IsFolderAttribute(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (written == 0 || written >= n) return {};
  full.resize(written);
  return full;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  return !path.empty() && IsFolderAttribute(GetFileAttributesW(NativePath(path).c_str()));
}

std::vector<std::string> ListFolder(const std::string& folder, std::string_view pattern) {
  std::vector<std::string> names;
  if (folder.empty()) return names;
  std::wstring query = NativePath(folder);
  if (query.back() != L'\\') query += L'\\';
  query += L'*';
  WIN32_FIND_DATAW entry{};
  FindHandle search(
      FindFirstFileExW(query.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) return names;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    std::string utf8 = Narrow(name);
    if (WildcardMatch(pattern, utf8)) names.push_back(std::move(utf8));
  } while (FindNextFileW(search.get(), &entry));
  std::sort(names.begin(), names.end());
  return names;
}

bool MoveToTrash(const std::string& path, std::string* error) {
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (path.empty()) return fail("empty path");
  std::wstring full = FullPath(NativePath(path));
  if (full.empty()) return fail("cannot resolve the path");
  if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(win32::ErrorMessage(GetLastError()));
  }
  // The operation takes a list of paths, each ended by a zero, the list by
  // one more.
  full.push_back(L'\0');
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = full.c_str();
  operation.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
  const int result = SHFileOperationW(&operation);
  if (result != 0)
    return fail("the shell refused to move it to the Recycle Bin (code " + std::to_string(result) +
                ")");
  if (operation.fAnyOperationsAborted) return fail("moving it to the Recycle Bin was cancelled");
  return true;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  const std::wstring native = NativePath(path);
  // Create each prefix that ends before a separator, then the whole path.
  // Prefixes that are not folders ("C:", "\\server\share") fail to be
  // created and are passed over; the final check decides.
  for (std::size_t slash = native.find(L'\\', 1); slash != std::wstring::npos;
       slash = native.find(L'\\', slash + 1)) {
    if (native[slash - 1] == L'\\') continue;
    const std::wstring prefix = native.substr(0, slash);
    if (!IsFolderAttribute(GetFileAttributesW(prefix.c_str()))) {
      CreateDirectoryW(prefix.c_str(), nullptr);
    }
  }
  CreateDirectoryW(native.c_str(), nullptr);
  return IsFolderAttribute(GetFileAttributesW(native.c_str()));
}

std::string ProgramFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
  std::string path = Narrow(buffer);
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "C:/pelorin.exe" lives in "C:/", a root keeps its separator.
  return slash <= 2 ? path.substr(0, slash + 1) : path.substr(0, slash);
}

}  // namespace pelorin::platform
