// The picture folder and file enumeration: emptying a folder into the desktop
// trash, creating a folder path, listing the files of a folder with a
// wildcard pattern, and taking a path apart.
//
// Paths are file-system paths (the bytes the file system names files with,
// UTF-8 on a usual system), never converted between code pages. "/" separates
// components; a folder path may or may not end with "/" (the routines that
// need one add it). Nothing here throws; failures are the results described.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

// Bits of RecycleFile's options. Undo is always possible: files go to the
// desktop trash. None of them changes anything here (this system never asks,
// never shows a progress window and never shows the trash's errors); they are
// accepted so that callers keep their meaning.
inline constexpr int kRecycleNoConfirmation = 1;
inline constexpr int kRecycleNoErrorUi = 2;
inline constexpr int kRecycleSilent = 4;

// True when path names an existing folder; false for a file, a missing path
// or the empty text.
bool IsFolder(const std::string& path);

// Whether path is an absolute local path, safe to empty:
// - a drive-letter path: it starts with a letter and holds ":\" or ":/"
//   somewhere (runs of "\" or of "/" count as one); with rejectRoot a bare
//   drive root such as "C:\" is refused;
// - a POSIX path: it starts with "/" but not with "//" or "/\" (a network
//   path); runs of "/" count as one; with rejectRoot the root itself ("/",
//   "/.", "/..", "//"-runs thereof) is refused.
// False for relative paths, network paths ("\\server\share", "//server/x")
// and the empty text.
bool IsLocalAbsolutePath(const std::string& path, bool rejectRoot);

// Moves every file of folder that matches pattern (ListFiles' rules; the empty
// pattern means "*.*", every file) to the desktop trash, in listing order.
// Subfolders and their contents are never touched. Does nothing unless folder
// is an absolute POSIX path other than the root (IsLocalAbsolutePath with
// rejectRoot; a drive-letter path is relative on this system) and an existing
// folder. A file that cannot be moved stays where
// it is and is not reported.
void ClearFolder(const std::string& folder, std::string_view pattern = {});

// Moves the file or folder path to the desktop trash, where the user can
// restore it. options: kRecycle* bits, accepted and without effect. True when
// it was moved; false (and the path left where it was) otherwise.
bool RecycleFile(const std::string& path, int options = 0);

// Creates every missing folder of path, the last one included. True when path
// is a folder afterwards; false when a folder of it cannot be created (or a
// file stands in the way).
bool CreateFolderPath(const std::string& path);

// Empties list, then fills it with the files of folder that match pattern
// ("*" any run of characters, "?" one character, ASCII letters regardless of
// case, "*.*" every file), hidden files included, folders skipped, in
// ascending byte order of the names. Each entry is folder + "/" + name when
// withPath is true ("/" inserted only when folder lacks one), the bare name
// otherwise. The current message pump dispatches waiting window events after
// each file (PumpMessages). Returns the number of entries; 0 with an empty
// list when the folder does not exist, nothing matches, or folder or pattern
// is empty.
int ListFiles(const std::string& folder, std::string_view pattern, std::vector<std::string>& list,
              bool withPath);

// What ClaimNewFile found.
enum class FileClaim { kClaimed, kTaken, kFailed };

// Creates path as a new, empty file in one step that fails when anything
// exists there already, so that of several processes claiming one name
// exactly one gets kClaimed. kTaken when the name exists; kFailed when the
// file cannot be made (no folder, no permission, ...).
FileClaim ClaimNewFile(const std::string& path);

// An advisory lock on a folder shared by processes that cooperate: any
// number of them may share it, or one may hold it alone. Held until the
// object is destroyed (or the process ends). Not copyable; moving leaves the
// source without a lock. On Windows the lock is on the file .pelorin.lock in
// the folder, made when missing (a folder cannot be opened as a file there).
class FolderLock {
 public:
  // Opens folder for locking; no lock is taken yet. Open() is false when the
  // folder cannot be opened.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;

  bool Open() const { return fd_ >= 0; }
  // Takes the folder alone without waiting: true when no one else holds it
  // (then until Share or destruction nobody else can take it).
  bool TryAlone();
  // Shares the folder, waiting while someone holds it alone. From alone to
  // shared the lock may be let go for a moment. False when not open.
  bool Share();

 private:
  int fd_ = -1;
};

// Dispatches every window event that is waiting now, through the current
// message pump (platform/message_pump.h), and returns without waiting.
void PumpMessages();

// The last component of path ("/" and "\" both separate), with its extension
// when withExtension is true and without it otherwise. The empty text when
// path ends with a separator (it names a folder) or is empty.
std::string FileNameOfPath(std::string_view path, bool withExtension);

// The extension of the last component of path ("/" and "\" both separate),
// with its dot: from the last dot of the component to the end. The empty text
// when the last component has no dot.
std::string ExtensionOfPath(std::string_view path);

}  // namespace pelorin
