#include "session/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/paths.h"
#include "session/messages.h"

namespace pelorin {

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool OutputFile::Open(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  target_ = path;
  // A symbolic link keeps pointing where it did: its target is replaced.
  if (fs::is_symlink(fs::symlink_status(PathFromUtf8(path), ec))) {
    const fs::path resolved = fs::weakly_canonical(PathFromUtf8(path), ec);
    if (!ec) target_ = Utf8FromPath(resolved);
  }
  if (fs::is_directory(PathFromUtf8(target_), ec)) {
    error = Tr("is a folder");
    return false;
  }
  const fs::path parent = PathFromUtf8(target_).parent_path();
  const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
  std::string pattern = folder + "/." + Utf8FromPath(PathFromUtf8(target_).filename()) + ".XXXXXX";
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  temp_ = pattern;
  return true;
}

bool OutputFile::Commit(const std::string& bytes, std::string& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    // At most 1 GiB a call: Windows counts the bytes of one write in 32 bits.
    const auto chunk =
        static_cast<unsigned>(std::min<size_t>(bytes.size() - done, size_t{1} << 30));
    const ssize_t n = ::write(fd_, bytes.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(error);
    done += static_cast<size_t>(n);
  }
  // An existing output keeps its permissions; a new one gets the usual
  // ones (mkstemp makes the file private).
  struct stat info {};
  mode_t mode = 0;
  if (::stat(target_.c_str(), &info) == 0) {
    mode = static_cast<mode_t>(info.st_mode & 07777);
  } else {
    const auto mask = static_cast<mode_t>(::umask(0));
    ::umask(mask);
    mode = static_cast<mode_t>(0666 & ~mask);
  }
  if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) return Fail(error);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(error);
  // Through the library, which replaces an existing output on every system
  // (the C library's rename does not on Windows); paths are UTF-8.
  std::error_code ec;
  std::filesystem::rename(PathFromUtf8(temp_), PathFromUtf8(target_), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  temp_.clear();
  return true;
}

bool OutputFile::Fail(std::string& error) {
  error = std::strerror(errno);
  return false;
}

}  // namespace pelorin
