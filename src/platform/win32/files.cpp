// Files on Windows: no FIFOs, devices by path, owners or closed standard
// descriptors to mind. Paths are UTF-8 (the process code page is UTF-8, so
// the C runtime's calls take them as they are).
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/win32/wide.h"

namespace pelorin::platform {

FileStatus StatusOf(const std::string& path, Links links) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path native(win32::NativePath(path));
  const fs::file_status s =
      links == Links::kFollow ? fs::status(native, ec) : fs::symlink_status(native, ec);
  FileStatus status;
  if (ec || s.type() == fs::file_type::not_found) {
    status.error = ENOENT;
    return status;
  }
  switch (s.type()) {
    case fs::file_type::regular:
      status.kind = FileStatus::Kind::kRegular;
      status.size = static_cast<std::int64_t>(fs::file_size(native, ec));
      break;
    case fs::file_type::directory:
      status.kind = FileStatus::Kind::kFolder;
      break;
    case fs::file_type::symlink:
      status.kind = FileStatus::Kind::kLink;
      break;
    default:
      status.kind = FileStatus::Kind::kOther;
      break;
  }
  // Only the owner-write bit is read: a read-only entry gets 0444 and any other 0666, with no
  // execute or group bits.
  const bool readOnly = (s.permissions() & fs::perms::owner_write) == fs::perms::none;
  status.mode = readOnly ? 0444u : 0666u;
  status.links = 1;
  return status;
}

bool MayWrite(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::NativePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without the self-check, a self-move would close the descriptor and then take back the -1 that
  // exchange left.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::Close() {
  // fd_ becomes -1 before _close, so the descriptor is never closed twice even when closing fails;
  // closing nothing gives 0.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return 0;
  return _close(fd) == 0 ? 0 : errno;
}

ReadState ReadRegularFile(const std::string& path, std::int64_t maxBytes, std::string& bytes,
                          int& error) {
  bytes.clear();
  error = 0;
  const FileStatus status = StatusOf(path);
  if (status.kind == FileStatus::Kind::kMissing) {
    error = status.error;
    return ReadState::kFailed;
  }
  if (status.kind != FileStatus::Kind::kRegular) return ReadState::kNotRegular;
  // A file already too large by its size is rejected without being opened; for example, with
  // maxBytes 100, a 150-byte file gives kTooLarge here.
  if (status.size > maxBytes) return ReadState::kTooLarge;
  FileDescriptor fd(_wopen(win32::NativePath(path).c_str(), _O_RDONLY | _O_BINARY));
  if (!fd.valid()) {
    error = errno;
    return ReadState::kFailed;
  }
  char buffer[65536];
  for (;;) {
    const int n = _read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      error = errno;
      bytes.clear();
      return ReadState::kFailed;
    }
    if (n == 0) break;
    // The file may have grown since StatusOf, so the limit is checked again while reading; bytes
    // is cleared so that kTooLarge and kFailed never hand out a partial read.
    if (static_cast<std::int64_t>(bytes.size()) + n > maxBytes) {
      bytes.clear();
      return ReadState::kTooLarge;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return ReadState::kRead;
}

FileDescriptor OpenToWriteThrough(const std::string& path, int& error) {
  // There is no _O_CREAT, so only an existing file opens; a missing path fails with errno in
  // error.
  FileDescriptor fd(_wopen(win32::NativePath(path).c_str(), _O_WRONLY | _O_BINARY));
  error = fd.valid() ? 0 : errno;
  return fd;
}

int WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The runtime counts the bytes of one write in 32 bits.
    const auto chunk =
        static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
    const int n = _write(fd, bytes.data() + done, chunk);
    if (n < 0) return errno;
    // A write that takes nothing would loop forever, so it is reported as EIO.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

FileDescriptor MakeTemporaryFile(std::string& pattern, int& error) {
  // _mktemp_s names the file; the exclusive creation makes it ours.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // _mktemp_s fills the pattern's placeholder characters in a fresh copy on each attempt; the
    // pattern is overwritten only with a name whose creation succeeded.
    std::string name = pattern;
    if (_mktemp_s(name.data(), name.size() + 1) != 0) break;
    FileDescriptor fd(_wopen(win32::NativePath(name).c_str(),
                             _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, 0600));
    if (fd.valid()) {
      pattern = name;
      flock(fd.get(), LOCK_EX | LOCK_NB);
      error = 0;
      return fd;
    }
    // Only a name already taken (EEXIST) is worth another name; any other failure ends the
    // attempts, and running out of all 100 reports EEXIST.
    if (errno != EEXIST) break;
  }
  error = errno != 0 ? errno : EEXIST;
  return FileDescriptor();
}

// Here only sync matters: _commit writes the file's buffers to disk, and the mode and time
// arguments are ignored.
int FinishFile(int fd, unsigned, long, long, bool sync) {
  return sync && _commit(fd) != 0 ? errno : 0;
}

unsigned NewFileMode() {
  return 0666;
}

bool LockHeld(const std::string& path) {
  FileDescriptor fd(_wopen(win32::NativePath(path).c_str(), _O_RDONLY | _O_BINARY));
  if (!fd.valid()) return false;
  // True when a shared lock cannot be had at once, that is, when another descriptor holds an
  // exclusive lock; a path that cannot be opened counts as not locked.
  return flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
}

int RemoveFile(const std::string& path) {
  return _wunlink(win32::NativePath(path).c_str()) == 0 ? 0 : errno;
}

StandardDescriptors GuardStandardDescriptors() {
  // An empty result: this build has no standard descriptors to guard.
  return {};
}

}  // namespace pelorin::platform
