// The pelorin program: the command line (see cli/command_line.h). Without a
// command it starts the window, which is a program of its own
// (kWindowProgram), so that this one links no GUI toolkit.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "session/messages.h"

namespace {

// Replaces this process with the window program beside it, given the same
// arguments. Returns only when that program cannot be started.
void ExecWindow(char** argv) {
  const std::string folder = pelorin::platform::ProgramFolder();
  if (folder.empty()) return;
  const std::string window = (folder == "/" ? "" : folder) + "/" + pelorin::kWindowProgram;
  std::vector<char*> windowArgv;
  windowArgv.push_back(const_cast<char*>(window.c_str()));
  for (char** arg = argv + 1; *arg != nullptr; ++arg) windowArgv.push_back(*arg);
  windowArgv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  execv(window.c_str(), windowArgv.data());
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file that could take a closed one's number.
  pelorin::platform::StandardDescriptors descriptors =
      pelorin::platform::GuardStandardDescriptors();
  descriptors.inputIsTerminal = isatty(STDIN_FILENO) != 0;
  pelorin::UseUserLanguage();
  const std::vector<std::string> args(argv + 1, argv + argc);

  if (pelorin::WantsWindow(args)) {
    bool windowMissing = false;
    if (pelorin::DisplayAvailable()) {
      ExecWindow(argv);
      // Still here: the window is not installed (a server with only the
      // command line's package) or cannot be run. Carry on as without a
      // display.
      windowMissing = true;
    }
    // No window to show: with text on standard input, relink it; otherwise
    // say how to use the program.
    if (args.empty() && !isatty(STDIN_FILENO)) {
      return pelorin::RunCommandLine({"relink"}, std::cin, std::cout, std::cerr,
                                     isatty(STDERR_FILENO) != 0, descriptors);
    }
    if (windowMissing) {
      std::cerr << "pelorin: "
                << pelorin::Fill(pelorin::Tr("the window is not installed ({1} cannot be started)"),
                                 {pelorin::kWindowProgram})
                << "\n";
    } else {
      std::cerr << "pelorin: " << pelorin::Tr("no display for the window") << "\n";
    }
    std::cerr << pelorin::UsageText();
    return pelorin::kExitUsage;
  }
  return pelorin::RunCommandLine(args, std::cin, std::cout, std::cerr, isatty(STDERR_FILENO) != 0,
                                 descriptors);
}
