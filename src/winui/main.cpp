// The pelorin program on Windows: the window without a command, the command
// line otherwise (see cli/command_line.h). Arguments arrive as UTF-16 and are
// handed on as UTF-8; standard input carries bytes unchanged, and so do
// standard output and error to a pipe or file, while a console gets the
// program's UTF-8 as UTF-16 (platform/win32/console_output.h).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "platform/win32/console_output.h"
#include "platform/win32/wide.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/relink_services.h"
#include "winui/main_window.h"

namespace {

// A console that only this process uses (it was opened for it, e.g. when
// started from the desktop) is let go of while the window shows.
void ReleaseOwnConsole() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(pelorin::platform::win32::Narrow(argv[i]));
  pelorin::UseUserLanguage();
  _setmode(_fileno(stdin), _O_BINARY);
  pelorin::platform::win32::StdHandleBuffer outBuffer(GetStdHandle(STD_OUTPUT_HANDLE));
  pelorin::platform::win32::StdHandleBuffer errBuffer(GetStdHandle(STD_ERROR_HANDLE));
  std::ostream out(&outBuffer);
  std::ostream err(&errBuffer);
  err << std::unitbuf;

  if (pelorin::WantsWindow(args)) {
    pelorin::ConfigLoad load = pelorin::LoadConfig(args, pelorin::ProcessEnvironment());
    if (!load.result.ok()) {
      err << "pelorin: " << load.result.message << "\n";
      return pelorin::kExitUsage;
    }
    std::string text;
    std::string error;
    if (!pelorin::WindowStartText(args, text, error)) {
      err << "pelorin: " << error << "\n";
      return pelorin::kExitUsage;
    }
    ReleaseOwnConsole();
    return pelorin::winui::RunWindow(load.config, text);
  }
  // undo asks before it removes objects only where a person can answer.
  pelorin::platform::StandardDescriptors descriptors;
  descriptors.inputIsTerminal = _isatty(_fileno(stdin)) != 0;
  const int status =
      pelorin::RunCommandLine(args, std::cin, out, err, errBuffer.console(), descriptors);
  out.flush();
  return status;
}
