// The Windows program's standard output and error. The program writes UTF-8;
// a console shows it right whatever its code page (936, 65001 or another)
// only when given UTF-16, so to a console the bytes go out through
// WriteConsoleW, and the terminal's "erase to the end of the line"
// (ESC [ K, with which the progress line redraws itself) is done with the
// console's own calls, which every console has. To a pipe or a file the
// bytes go out unchanged.
#pragma once

#include <windows.h>

#include <streambuf>
#include <string>

namespace pelorin::platform::win32 {

class StdHandleBuffer final : public std::streambuf {
 public:
  // handle: a standard handle of the process (not owned; may be null or
  // invalid, then everything written is dropped).
  explicit StdHandleBuffer(HANDLE handle);
  ~StdHandleBuffer() override;
  StdHandleBuffer(const StdHandleBuffer&) = delete;
  StdHandleBuffer& operator=(const StdHandleBuffer&) = delete;

  // True when the handle is a console.
  bool console() const { return console_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  // Writes out what is held, but for the start of a UTF-8 sequence or of an
  // escape that the next write completes.
  int sync() override;

 private:
  void WriteToConsole(std::string_view utf8);
  void EraseToEndOfLine();

  HANDLE handle_;
  bool console_ = false;
  std::string pending_;
};

}  // namespace pelorin::platform::win32
