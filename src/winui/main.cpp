// The pelorin program on Windows: the window without a command, the command
// line otherwise (see cli/command_line.h). Arguments arrive as UTF-16 and are
// handed on as UTF-8; standard input and output carry bytes unchanged.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "platform/win32/wide.h"
#include "session/config.h"
#include "session/relink_services.h"
#include "winui/main_window.h"

namespace {

bool IsTerminal(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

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
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  if (pelorin::WantsWindow(args)) {
    pelorin::ConfigLoad load = pelorin::LoadConfig(args, pelorin::ProcessEnvironment());
    if (!load.result.ok()) {
      std::cerr << "pelorin: " << load.result.message << "\n";
      return pelorin::kExitUsage;
    }
    std::string text;
    std::string error;
    if (!pelorin::WindowStartText(args, text, error)) {
      std::cerr << "pelorin: " << error << "\n";
      return pelorin::kExitUsage;
    }
    ReleaseOwnConsole();
    return pelorin::winui::RunWindow(load.config, text);
  }
  return pelorin::RunCommandLine(args, std::cin, std::cout, std::cerr,
                                 IsTerminal(STD_ERROR_HANDLE));
}
