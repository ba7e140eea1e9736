#include "util/folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/message_pump.h"
#include "platform/shell.h"

namespace pelorin {
namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// Replaces every pair `twice` by one `once` until no pair is left.
void CollapseRuns(std::string& path, std::string_view twice, std::string_view once) {
  for (std::size_t at = path.find(twice); at != std::string::npos; at = path.find(twice, at)) {
    path.replace(at, twice.size(), once);
  }
}

// Whether an absolute POSIX path (starting with "/") names the root itself:
// every component is empty, "." or "..".
bool NamesPosixRoot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != "." && component != "..") return false;
    start = end + 1;
  }
  return true;
}

std::string WithTrailingSlash(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + '/';
}

// Byte index where the last component of path starts.
std::size_t LastComponentStart(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  return start;
}

}  // namespace

bool IsFolder(const std::string& path) {
  return platform::IsDirectory(path);
}

bool IsLocalAbsolutePath(const std::string& path, bool rejectRoot) {
  if (path.empty()) return false;

  if (path[0] == '/') {
    // "//host/share" and "/\host" are network paths, not local ones.
    if (path.size() >= 2 && IsSeparator(path[1])) return false;
    return !rejectRoot || !NamesPosixRoot(path);
  }

  // A drive-letter path: "C:\folder", "d:/folder".
  std::string copy = path;
  CollapseRuns(copy, "\\\\", "\\");
  CollapseRuns(copy, "//", "/");
  const unsigned char first = static_cast<unsigned char>(copy[0]);
  const unsigned char upper = (first >= 'a' && first <= 'z') ? first - ('a' - 'A') : first;
  if (upper < 'A' || upper > 'Z') return false;
  if (copy.find(":\\") == std::string::npos && copy.find(":/") == std::string::npos) return false;
  if (rejectRoot && copy.size() == 3) return false;
  return true;
}

void ClearFolder(const std::string& folder, std::string_view pattern) {
  // An empty folder becomes "/" here, which the root check refuses. A
  // drive-letter path passes IsLocalAbsolutePath but is relative on this
  // system (a folder named "C:" below the working folder): never emptied.
  const std::string dir = WithTrailingSlash(folder);
  if (dir[0] != '/' || !IsLocalAbsolutePath(dir, true) || !IsFolder(dir)) return;
  std::vector<std::string> files;
  ListFiles(dir, pattern.empty() ? std::string_view("*.*") : pattern, files, true);
  for (const std::string& file : files) RecycleFile(file, kRecycleNoConfirmation);
}

bool RecycleFile(const std::string& path, int /*options*/) {
  return platform::MoveToTrash(path);
}

bool CreateFolderPath(const std::string& path) {
  return platform::MakeDirectories(WithTrailingSlash(path));
}

int ListFiles(const std::string& folder, std::string_view pattern, std::vector<std::string>& list,
              bool withPath) {
  list.clear();
  // The empty folder names no folder (it would otherwise become the root),
  // and a search for the folder alone finds no file.
  if (folder.empty() || pattern.empty()) return 0;
  const std::string dir = WithTrailingSlash(folder);
  for (std::string& name : platform::ListFolder(dir, pattern)) {
    list.push_back(withPath ? dir + name : std::move(name));
    PumpMessages();
  }
  return static_cast<int>(list.size());
}

FileClaim ClaimNewFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? FileClaim::kTaken : FileClaim::kFailed;
  ::close(fd);
  return FileClaim::kClaimed;
}

#ifdef _WIN32
// A folder cannot be opened as a file there: the lock is on a file in it.
FolderLock::FolderLock(const std::string& folder)
    : fd_(folder.empty()
              ? -1
              : ::open((folder + (IsSeparator(folder.back()) ? "" : "/") + ".pelorin.lock").c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}
#else
FolderLock::FolderLock(const std::string& folder)
    : fd_(folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
#endif

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool FolderLock::TryAlone() {
  if (fd_ < 0) return false;
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool FolderLock::Share() {
  if (fd_ < 0) return false;
  int r;
  do {
    r = ::flock(fd_, LOCK_SH);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

void PumpMessages() {
  platform::CurrentMessagePump().DispatchPending();
}

std::string FileNameOfPath(std::string_view path, bool withExtension) {
  if (path.empty() || IsSeparator(path.back())) return {};
  const std::string_view name = path.substr(LastComponentStart(path));
  if (withExtension) return std::string(name);
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string ExtensionOfPath(std::string_view path) {
  const std::string_view name = path.substr(LastComponentStart(path));
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

}  // namespace pelorin
