// The window program (cli/command_line.h's kWindowProgram), which `pelorin`
// and `pelorin window [FILE]` start when there is a display. It takes the
// same arguments as those two: the configuration options, then nothing or
// "window [FILE]".
#include <iostream>
#include <string>
#include <vector>

// Ours first: wx then keeps our N_ instead of defining its own.
#include "session/messages.h"

#include "cli/command_line.h"
#include "gui/main_window.h"
#include "session/config.h"

int main(int argc, char** argv) {
  pelorin::UseUserLanguage();
  const std::vector<std::string> args(argv + 1, argv + argc);
  pelorin::ConfigLoad load = pelorin::LoadConfig(args, pelorin::ProcessEnvironment());
  if (!load.result.ok()) {
    std::cerr << "pelorin: " << load.result.message << "\n";
    return pelorin::kExitUsage;
  }
  if (!pelorin::WantsWindow(args)) {
    std::cerr << "pelorin: "
              << pelorin::Fill(pelorin::Tr("unknown command \"{1}\""),
                               {pelorin::ShownArgument(load.rest.front())})
              << "\n"
              << pelorin::UsageText();
    return pelorin::kExitUsage;
  }
  if (!pelorin::DisplayAvailable()) {
    std::cerr << "pelorin: " << pelorin::Tr("no display for the window") << "\n";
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
