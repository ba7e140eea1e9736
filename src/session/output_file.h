// OutputFile: a file written as a whole or not at all.
//
// A regular file (or a path where nothing is yet) is written through a
// temporary file beside it, made at Open (so that a target that cannot be
// written is found before any work is done), filled at Commit and renamed
// over the target. The target is never left half-written, it may be the file
// that was read, and an existing target keeps its permissions, owner and
// group (the owner as far as the process may give it). A regular target
// without any write permission is refused, as the shell refuses it.
//
// A FIFO, a device or a terminal is written through instead: opened at Open
// (a FIFO waits for its reader there, as the shell's ">" does) and written at
// Commit, never replaced by a regular file. A full device fails the Commit.
//
// Temporary files are named ".NAME.pelorin-tmp-XXXXXX" and locked while in
// use, so that one left by a killed process is told apart
// (IsLeftTemporary) and a later run can remove it.
// Paths are file-system paths in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace pelorin {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An uncommitted OutputFile removes its temporary file.
  ~OutputFile();

  // Makes the temporary file for path (a symbolic link's target is the one
  // replaced), or opens a special file to write through; false with error
  // set (in the user's language) when neither can be done.
  bool Open(const std::string& path, std::string& error);

  // A new file takes the permissions, owner and group of the file at model
  // rather than the usual ones (a backup takes its article's). Call before
  // Commit.
  void TakeAttributesOf(const std::string& model);

  // The number of names the replaced file has (hard links); more than 1
  // means its other names keep the old contents. 0 for a new file or a
  // special one.
  std::uint64_t TargetLinks() const { return writeThrough_.valid() ? 0 : target_.links; }

  // Writes bytes to the temporary file, syncs it and renames it over the
  // target, or writes them through; false with error set when any step fails
  // (a replaced target is then as it was).
  bool Commit(const std::string& bytes, std::string& error);

  // Whether name (a file name, no folder) is that of a temporary file of
  // this writer.
  static bool IsTemporaryName(std::string_view name);

  // Whether the file at path is a temporary file of this writer left by a
  // process that ended before committing it: named as one, a regular file
  // (not a link) and locked by nobody.
  static bool IsLeftTemporary(const std::string& path);

 private:
  std::string path_;  // the file replaced (a link resolved)
  std::string temp_;
  platform::FileStatus target_;
  platform::FileStatus model_;
  bool haveModel_ = false;
  platform::FileDescriptor fd_;
  platform::FileDescriptor writeThrough_;
};

}  // namespace pelorin
