/*
 * Supplies pread and flock for the Windows build over each descriptor's system handle. pread reads
 * at an offset carried in an OVERLAPPED structure, and flock maps whole-file locks onto a one-byte
 * range lock at offset zero.
 */
#include <windows.h>

#include <cerrno>

namespace {

// Reads from the file's system handle at an explicit offset, as bytes (no
// text-mode translation). Callers give the offset of every read.
ssize_t ReadAt(int fd, void* buffer, std::size_t count, off_t offset) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at{};
  const auto position = static_cast<unsigned long long>(offset);
  // The 64-bit offset is split into two halves, e.g. 0x100000010 gives Offset 0x10 and OffsetHigh
  // 1.
  at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  // Each call reads at most 1 GiB, so a larger count yields a short read and callers must loop.
  const DWORD asked = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
  DWORD got = 0;
  if (!ReadFile(handle, buffer, asked, &got, &at)) {
    // Reading at or past the end reports ERROR_HANDLE_EOF, returned as 0 like POSIX end of file.
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ReadAt(fd, buffer, count, offset);
}

int flock(int fd, int operation) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED first{};
  // Fails harmlessly when nothing is held.
  UnlockFileEx(handle, 0, 1, 0, &first);
  if (operation & LOCK_UN) return 0;
  DWORD flags = 0;
  // Without LOCK_EX the lock taken is shared.
  if (operation & LOCK_EX) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (operation & LOCK_NB) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  first = OVERLAPPED{};
  if (LockFileEx(handle, flags, 0, 1, 0, &first)) return 0;
  const DWORD why = GetLastError();
  // A refused lock under LOCK_NB becomes EWOULDBLOCK; any other failure becomes EIO.
  errno = why == ERROR_LOCK_VIOLATION || why == ERROR_IO_PENDING ? EWOULDBLOCK : EIO;
  return -1;
}
