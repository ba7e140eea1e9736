#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pelorin::platform {
namespace {

FileStatus FromStat(const struct stat& info) {
  FileStatus status;
  const mode_t type = info.st_mode & S_IFMT;
  if (type == S_IFREG) {
    status.kind = FileStatus::Kind::kRegular;
  } else if (type == S_IFDIR) {
    status.kind = FileStatus::Kind::kFolder;
  } else if (type == S_IFLNK) {
    status.kind = FileStatus::Kind::kLink;
  } else if (type == S_IFIFO) {
    status.kind = FileStatus::Kind::kFifo;
  } else if (type == S_IFCHR || type == S_IFBLK) {
    status.kind = FileStatus::Kind::kDevice;
  } else if (type == S_IFSOCK) {
    status.kind = FileStatus::Kind::kSocket;
  } else {
    status.kind = FileStatus::Kind::kOther;
  }
  status.mode = static_cast<unsigned>(info.st_mode & 07777);
  status.links = static_cast<std::uint64_t>(info.st_nlink);
  status.size = static_cast<std::int64_t>(info.st_size);
  status.owner = static_cast<long>(info.st_uid);
  status.group = static_cast<long>(info.st_gid);
  return status;
}

}  // namespace

FileStatus StatusOf(const std::string& path, Links links) {
  struct stat info {};
  const int rc =
      links == Links::kFollow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) {
    FileStatus missing;
    missing.error = errno;
    return missing;
  }
  return FromStat(info);
}

bool MayWrite(const std::string& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

ReadState ReadRegularFile(const std::string& path, std::int64_t maxBytes, std::string& bytes,
                          int& error) {
  bytes.clear();
  error = 0;
  // Not blocking: opening a FIFO for reading would wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    error = errno;
    return ReadState::kFailed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = errno;
    return ReadState::kFailed;
  }
  if (!S_ISREG(info.st_mode)) return ReadState::kNotRegular;
  if (info.st_size > maxBytes) return ReadState::kTooLarge;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      bytes.clear();
      return ReadState::kFailed;
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the limit too.
    if (static_cast<std::int64_t>(bytes.size()) + n > maxBytes) {
      bytes.clear();
      return ReadState::kTooLarge;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return ReadState::kRead;
}

FileDescriptor OpenToWriteThrough(const std::string& path, int& error) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  error = fd.valid() ? 0 : errno;
  return fd;
}

int WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // At most 1 GiB a call: some systems count the bytes of one write in 32 bits.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

FileDescriptor MakeTemporaryFile(std::string& pattern, int& error) {
  FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) {
    error = errno;
    return fd;
  }
  // Held until the descriptor closes, or the process ends however it ends:
  // a later run tells a temporary file in use from one left behind.
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  error = 0;
  return fd;
}

int FinishFile(int fd, unsigned mode, long owner, long group, bool sync) {
  if (owner >= 0 || group >= 0) {
    const auto uid = owner >= 0 ? static_cast<uid_t>(owner) : static_cast<uid_t>(-1);
    const auto gid = group >= 0 ? static_cast<gid_t>(group) : static_cast<gid_t>(-1);
    // Whoever may: the administrator gives the file to its owner; anyone may
    // give it a group of their own. Otherwise it stays the process's.
    if (::fchown(fd, uid, gid) != 0) ::fchown(fd, static_cast<uid_t>(-1), gid);
  }
  // After fchown, which clears the set-user-id and set-group-id bits.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return errno;
  if (sync && ::fsync(fd) != 0) return errno;
  return 0;
}

unsigned NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<unsigned>(0666 & ~mask);
}

bool LockHeld(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

int RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

StandardDescriptors GuardStandardDescriptors() {
  StandardDescriptors found;
  bool* closed[] = {&found.inputClosed, &found.outputClosed, &found.errorClosed};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *closed[fd] = true;
    // The lowest free number is fd itself: the ones below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  struct stat info {};
  found.inputIsFolder = !found.inputClosed && ::fstat(0, &info) == 0 && S_ISDIR(info.st_mode);
  return found;
}

}  // namespace pelorin::platform
