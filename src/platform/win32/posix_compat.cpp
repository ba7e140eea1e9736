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
  at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  const DWORD asked = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
  DWORD got = 0;
  if (!ReadFile(handle, buffer, asked, &got, &at)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ReadAt(fd, buffer, count, offset);
}

int flock(int, int) {
  errno = ENOSYS;
  return -1;
}
