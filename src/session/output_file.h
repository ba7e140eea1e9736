// OutputFile: a file written as a whole or not at all.
//
// A temporary file beside the target is made first (so that a target that
// cannot be written is found before any work is done), filled later and
// renamed over the target. The target is never left half-written, it may be
// the file that was read, and an existing target keeps its permissions.
// Paths are file-system paths in UTF-8.
#pragma once

#include <string>

namespace pelorin {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An uncommitted OutputFile removes its temporary file.
  ~OutputFile();

  // Makes the temporary file for path (a symbolic link's target is the one
  // replaced); false with error set when it cannot be made.
  bool Open(const std::string& path, std::string& error);

  // Writes bytes to the temporary file, syncs it and renames it over the
  // target; false with error set when any step fails (the target is then as
  // it was).
  bool Commit(const std::string& bytes, std::string& error);

 private:
  bool Fail(std::string& error);

  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace pelorin
