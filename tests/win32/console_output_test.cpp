// Standard output to a pipe or file: the program's bytes arrive unchanged
// (no conversion, no line-end translation, the progress line's escapes
// kept), also when a UTF-8 sequence is split across writes. What a console
// gets is seen in the Wine tests, on a terminal.
#include "platform/win32/console_output.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace pelorin::platform::win32 {
namespace {

TEST(StdHandleBufferTest, PipeGetsTheBytesUnchanged) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 20));
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文 in UTF-8
  {
    StdHandleBuffer buffer(write);
    EXPECT_FALSE(buffer.console());
    std::ostream out(&buffer);
    out << "a\n" << chinese.substr(0, 2) << std::flush;  // split inside a character
    out << chinese.substr(2) << "\r\x1b[K3/10\x1b" << std::flush << "[K" << '\xFF' << "\r\n";
  }
  CloseHandle(write);
  std::string got;
  char chunk[256];
  DWORD n = 0;
  while (ReadFile(read, chunk, sizeof chunk, &n, nullptr) && n > 0) got.append(chunk, n);
  CloseHandle(read);
  EXPECT_EQ(got, "a\n" + chinese + "\r\x1b[K3/10\x1b[K\xFF\r\n");
}

}  // namespace
}  // namespace pelorin::platform::win32
