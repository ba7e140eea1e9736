// The pelorin program: the window without a command, the command line
// otherwise (see cli/command_line.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "platform/files.h"
#include "session/config.h"
#include "session/messages.h"

#ifdef PELORIN_HAVE_GUI
#include "gui/main_window.h"
#endif

int main(int argc, char** argv) {
  // Before anything opens a file that could take a closed one's number.
  const pelorin::platform::StandardDescriptors descriptors =
      pelorin::platform::GuardStandardDescriptors();
  pelorin::UseUserLanguage();
  const std::vector<std::string> args(argv + 1, argv + argc);

  if (pelorin::WantsWindow(args)) {
#ifdef PELORIN_HAVE_GUI
    if (pelorin::gui::DisplayAvailable()) {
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
      // wx gets only the program name: every argument is ours.
      int wxArgc = 1;
      return pelorin::gui::RunWindow(wxArgc, argv, load.config, text);
    }
#endif
    // No window to show: with text on standard input, relink it; otherwise
    // say how to use the program.
    if (args.empty() && !isatty(STDIN_FILENO)) {
      return pelorin::RunCommandLine({"relink"}, std::cin, std::cout, std::cerr,
                                     isatty(STDERR_FILENO) != 0, descriptors);
    }
    std::cerr << "pelorin: " << pelorin::Tr("no display for the window") << "\n"
              << pelorin::UsageText();
    return pelorin::kExitUsage;
  }
  return pelorin::RunCommandLine(args, std::cin, std::cout, std::cerr, isatty(STDERR_FILENO) != 0,
                                 descriptors);
}
