// The desktop shell and file system: the desktop trash, folder listings with
// a wildcard pattern, folder creation, the folder of the running program.
// On Windows (win32/shell.cpp) the trash is the Recycle Bin, reached through
// the shell's file operation, and paths are UTF-8 with "/" or "\".
//
// Paths are file-system paths: the bytes the file system names files with
// (UTF-8 on a usual system), passed through unchanged. "/" separates
// components. Failures are results (false, an empty list), never exceptions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorin::platform {

// True when `path` names a folder (symbolic links followed); false for a
// file, a missing path or the empty path.
bool IsDirectory(const std::string& path);

// The names of the entries of `folder` that are not folders (symbolic links
// followed; a dangling link counts as a file) and that match `pattern` by
// WildcardMatch, hidden files included, in ascending byte order. Empty when
// the folder cannot be read or nothing matches.
std::vector<std::string> ListFolder(const std::string& folder, std::string_view pattern);

// Whether `name` matches the wildcard `pattern`: "*" matches any run of
// characters, "?" exactly one character (one UTF-8 sequence), ASCII letters
// match regardless of case, every other byte matches itself. "*.*" matches
// every name, with or without a dot, and so does the empty pattern.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Moves the file or folder `path` to the desktop trash (the freedesktop.org
// trash: $XDG_DATA_HOME/Trash or the trash of the path's volume), where the
// user can restore it. True on success. On failure the path is left where it
// was (never deleted outright), false is returned and, when `error` is given,
// it receives the reason.
bool MoveToTrash(const std::string& path, std::string* error = nullptr);

// Creates `path` and every missing folder above it (mode 0777 less the
// umask). True when `path` is a folder afterwards, whether or not it existed.
bool MakeDirectories(const std::string& path);

// The folder holding the running program file, without a trailing "/";
// empty if it cannot be found.
std::string ProgramFolder();

}  // namespace pelorin::platform
