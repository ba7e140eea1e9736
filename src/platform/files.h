// Files as the command line meets them: what kind of file a path names,
// descriptors owned one at a time, reading an article without blocking and
// within a size, writing through to a special file, keeping a file's owner,
// advisory locks on temporary files, and the standard descriptors the
// process started with. On Windows (win32/files.cpp) there are no FIFOs,
// devices, owners or closed standard descriptors; the calls say so.
//
// Paths are file-system paths (UTF-8 on a usual system). Failures are
// results carrying the system's error number, never exceptions.
#pragma once

#include <cstdint>
#include <string>

namespace pelorin::platform {

// What a path names, as stat (or lstat) tells it.
struct FileStatus {
  enum class Kind {
    kMissing,  // nothing there, or it cannot be looked at (error says why)
    kRegular,
    kFolder,
    kLink,    // a symbolic link (only when links are not followed)
    kFifo,    // a named pipe
    kDevice,  // a character or block device (a terminal, /dev/null, a disk)
    kSocket,
    kOther,
  };
  Kind kind = Kind::kMissing;
  unsigned mode = 0;        // permission bits (07777)
  std::uint64_t links = 0;  // names of the file (hard links)
  std::int64_t size = 0;
  long owner = -1;  // user and group ids; -1 where the system has none
  long group = -1;
  int error = 0;  // the system's error number when kMissing
};

// How StatusOf treats a symbolic link at path.
enum class Links { kFollow, kDoNotFollow };

FileStatus StatusOf(const std::string& path, Links links = Links::kFollow);

// Whether this process may write the file at path (access(W_OK)); for the
// administrator that is true whatever the mode says.
bool MayWrite(const std::string& path);

// The owner of one open file descriptor: closed by the destructor; copying
// deleted, moving empties the source. -1 holds nothing.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes it now; the system's error number when closing failed, else 0
  // (a write may report its failure only here).
  int Close();

 private:
  int fd_ = -1;
};

// What reading an article gave.
enum class ReadState {
  kRead,        // bytes holds the whole file
  kNotRegular,  // path is no regular file (a FIFO, device, folder...); not read
  kTooLarge,    // larger than the limit; not read
  kFailed,      // it could not be opened or read; error holds the errno
};

// Reads the regular file at path (links followed) whole into bytes, as long
// as it has at most maxBytes. Opens without blocking, so a FIFO or device
// put in the file's place never holds the caller, and checks the kind on the
// open file.
ReadState ReadRegularFile(const std::string& path, std::int64_t maxBytes, std::string& bytes,
                          int& error);

// Opens the existing file at path for writing without creating, truncating
// or replacing it: for FIFOs, devices and terminals, which are written
// through. Waits, as the shell's ">" does, for a FIFO's reader. An invalid
// descriptor with error set on failure.
FileDescriptor OpenToWriteThrough(const std::string& path, int& error);

// Writes all of bytes to fd, retrying after interruptions and short writes;
// 0, or the system's error number (ENOSPC for a full device).
int WriteAll(int fd, const std::string& bytes);

// Makes a new private file from pattern, whose last six characters are
// "XXXXXX" (replaced in pattern by the name chosen), closed on exec and
// locked (LockHeld below) for as long as the descriptor stays open.
FileDescriptor MakeTemporaryFile(std::string& pattern, int& error);

// Gives fd the permission bits mode and the owner and group given (-1 keeps
// one as it is), syncs it to disk unless sync is false; 0 or the system's
// error number. An owner the process may not give is left as it is (only the
// administrator can give a file away).
int FinishFile(int fd, unsigned mode, long owner, long group, bool sync = true);

// The permission bits a new file gets from the process's umask (0666 less it).
unsigned NewFileMode();

// Whether some process holds the lock of the file at path (see
// MakeTemporaryFile); false also when it cannot be opened.
bool LockHeld(const std::string& path);

// Removes the file at path; 0 or the system's error number.
int RemoveFile(const std::string& path);

// The standard descriptors as the process found them. Closed ones are
// reopened on the null device by GuardStandardDescriptors, so that no file
// opened later takes their number and receives what was meant for them.
struct StandardDescriptors {
  bool inputClosed = false;
  bool outputClosed = false;
  bool errorClosed = false;
  bool inputIsFolder = false;    // reading it gives no text at all
  bool inputIsTerminal = false;  // a person may be asked a question on it
};

// Looks at descriptors 0, 1 and 2 and reopens a closed one on the null
// device. Call first thing in main, before anything else opens a file.
StandardDescriptors GuardStandardDescriptors();

}  // namespace pelorin::platform
