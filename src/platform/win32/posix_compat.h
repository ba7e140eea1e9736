// The few POSIX calls that the portable code uses and that the Windows C
// runtime lacks, for the Windows build only (force-included there). Files are
// read through their system handle, so no text-mode translation applies.
#pragma once

#ifdef __cplusplus

#include <fcntl.h>
#include <io.h>
#include <setjmp.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

// setjmp without the frame unwinding of structured exception handling: a
// longjmp then restores the registers only, as on other systems. (Code that
// jumps keeps no object with a destructor alive across the jump.)
#undef setjmp
#define setjmp(buffer) _setjmp((buffer), nullptr)

// A signal set, as held (unused) by the interrupt watcher's interface.
typedef _sigset_t sigset_t;

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

// Advisory locks on a whole file, over the system's byte-range locks (the
// first byte, which need not exist): LOCK_SH shared, LOCK_EX alone, LOCK_NB
// without waiting (then EWOULDBLOCK when taken), LOCK_UN lets go. A lock
// already held is let go before the new one is taken. Locks belong to the
// open file and end when it is closed. The C runtime cannot open a folder as
// a file, so a folder lock locks a file inside the folder.
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
int flock(int fd, int operation);

// File descriptor calls of the output writer: handles are not inherited by
// default and files have no POSIX permissions on Windows, so those two do
// nothing; fsync commits the file to disk.
#define F_SETFD 2
#define FD_CLOEXEC 1
inline int fcntl(int, int, int) {
  return 0;
}
inline int fchmod(int, unsigned) {
  return 0;
}
inline int fsync(int fd) {
  return _commit(fd);
}

// Reads up to count bytes at offset without moving the file position; -1 on
// failure, 0 at the end of the file.
ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset);

// The first occurrence of needle in haystack; nullptr when there is none.
// Linear in the haystack: short needles are compared in place, long ones
// with the Boyer-Moore search (whose good-suffix rule bounds the work).
inline const void* memmem(const void* haystack, std::size_t haystackLength, const void* needle,
                          std::size_t needleLength) {
  if (needleLength == 0) return haystack;
  const char* h = static_cast<const char*>(haystack);
  const char* n = static_cast<const char*>(needle);
  const char* end = h + haystackLength;
  if (needleLength > 16) {
    const char* hit = std::search(h, end, std::boyer_moore_searcher(n, n + needleLength));
    return hit == end ? nullptr : hit;
  }
  while (static_cast<std::size_t>(end - h) >= needleLength) {
    const void* first = std::memchr(h, n[0], static_cast<std::size_t>(end - h) - needleLength + 1);
    if (first == nullptr) return nullptr;
    h = static_cast<const char*>(first);
    if (std::memcmp(h, n, needleLength) == 0) return h;
    ++h;
  }
  return nullptr;
}

#endif  // __cplusplus
