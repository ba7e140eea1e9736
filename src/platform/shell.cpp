/*
 * Linux file-system helpers. It tests for a directory with stat, lists a folder's non-directory
 * entries that match a wildcard in sorted order, moves a path to the trash through GIO, creates a
 * directory path one level at a time, and finds the executable's folder through /proc/self/exe.
 * The Owner template binds closedir, g_object_unref and g_error_free to scope, so every early
 * return releases its handle.
 */
#include "platform/shell.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace pelorin::platform {
namespace {

// One owner per C handle: copying deleted, moving empties the source.
template <typename T, void (*Release)(T*)>
class Owner {
 public:
  Owner() = default;
  explicit Owner(T* handle) : handle_(handle) {}
  ~Owner() {
    if (handle_ != nullptr) Release(handle_);
  }
  Owner(Owner&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Owner& operator=(Owner&& other) noexcept {
    if (this != &other) {
      if (handle_ != nullptr) Release(handle_);
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  T* get() const { return handle_; }
  // For functions that hand back a handle through a T** argument.
  T** out() { return &handle_; }

 private:
  T* handle_ = nullptr;
};

void UnrefFile(GFile* file) {
  g_object_unref(file);
}
void CloseDir(DIR* dir) {
  closedir(dir);
}

using FileOwner = Owner<GFile, UnrefFile>;
using ErrorOwner = Owner<GError, g_error_free>;
using DirOwner = Owner<DIR, CloseDir>;

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // An empty path gives false before stat runs. stat follows links, so a link to a directory
  // counts as a directory.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListFolder(const std::string& folder, std::string_view pattern) {
  std::vector<std::string> names;
  if (folder.empty()) return names;
  DirOwner dir(opendir(folder.c_str()));
  if (dir.get() == nullptr) return names;
  // fstatat uses this descriptor so that entry names are resolved inside the opened folder.
  const int fd = dirfd(dir.get());
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) continue;
    // Some file systems report DT_UNKNOWN. Links are stat'ed following the target, so a link to a
    // directory is dropped, while a broken link fails fstatat and is kept.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st {};
      if (fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    if (WildcardMatch(pattern, name)) names.emplace_back(name);
  }
  // readdir returns entries in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool MoveToTrash(const std::string& path, std::string* error) {
  if (path.empty()) {
    if (error != nullptr) *error = "empty path";
    return false;
  }
  FileOwner file(g_file_new_for_path(path.c_str()));
  ErrorOwner failure;
  // When the call fails, it stores a GError through out(); failure frees it on return.
  if (g_file_trash(file.get(), nullptr, failure.out())) return true;
  if (error != nullptr) {
    *error = failure.get() != nullptr && failure.get()->message != nullptr
                 ? failure.get()->message
                 : "cannot move to the trash";
  }
  return false;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Create each prefix that ends before a "/", then the whole path.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // Skips empty components: in "a//b" the slash at index 2 follows another slash. The search
    // starts at index 1, so a leading "/" is never tried as an empty prefix.
    if (path[slash - 1] == '/') continue;
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  // EEXIST is also accepted when a plain file sits at the path, so only this check confirms a
  // directory.
  return IsDirectory(path);
}

std::string ProgramFolder() {
  std::string buffer(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink does not add a terminator, and n equal to the buffer size may mean the path was cut
  // short, so that case is rejected.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  const std::size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return {};
  // An executable directly under the root gives "/" rather than an empty string.
  return slash == 0 ? std::string("/") : buffer.substr(0, slash);
}

}  // namespace pelorin::platform
