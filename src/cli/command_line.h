// The command line of the program:
//
//   pelorin                        the window (when there is a display)
//   pelorin window [FILE]          the window, with FILE's text in the edit box
//                                  (both start the window program, kWindowProgram,
//                                  from the folder of this one)
//   pelorin relink [FILE] [-o OUT] [--encoding utf-8|gb18030]
//   pelorin verify [PATH...]       whether the articles' pictures are still
//                                  there (cli/verify_command.h)
//   pelorin runs | undo [RUN]      the runs the journal recorded; undo one
//                                  (cli/runs_command.h)
//   pelorin config                 the configuration in effect (secret masked);
//                                  exit 2 when a relink run would miss a setting
//   pelorin upload|delete|list ... the storage commands
//   pelorin help | --help | --version
//
// Every command also takes the configuration options of session/config.h.
//
// relink runs the window's workflow without a window: the text comes from
// FILE (or standard input when FILE is absent or "-"), the result goes to OUT
// (or standard output), in the input's encoding (UTF-8 unless --encoding
// says otherwise). UTF-8 input holding a zero byte or a sequence that is not
// UTF-8 is refused as a usage error, since it would not come back whole. Status texts go to
// standard error, one a line, or as one progress line that rewrites itself when standard error is a
// terminal; the final message follows. OUT is checked before anything is transferred (an OUT that
// cannot be written is a usage error) and written whole or not at all, through a temporary file
// beside it that is renamed over it, so OUT may be FILE itself. Exit status: 0 when every link was
// relinked, 1 when some were kept (the output then still holds every relinked link), the picture
// folder could not be made (nothing written) or the output could not be written (it is then as it
// was), 2 for a usage or configuration error (nothing is written to the output then).
//
// relink's options for its output: --verbose, a status line per step also on
// a terminal; --quiet, no status lines and no final message unless a link was
// kept; --json, each link's outcome as a line of JSON on standard output
// (cli/outcome_json.h), which then needs -o OUT for the article.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/storage_commands.h"  // kExitOk, kExitUsage
#include "platform/files.h"
#include "session/stores.h"

namespace pelorin {

// Exit status of relink when some links were kept as they were.
inline constexpr int kExitSomeKept = 1;

// The window's own program, installed beside pelorin (its own package on
// Debian, so that the command line pulls in no GUI toolkit).
inline constexpr const char* kWindowProgram = "pelorin-window";

// True when args (after the program name) ask for the window: no arguments
// but configuration options, or the command "window".
bool WantsWindow(const std::vector<std::string>& args);

// True when a window can be shown: an X11 or Wayland display is named in
// the environment.
bool DisplayAvailable();

// The text for the window's edit box from "window FILE" (FILE read as
// UTF-8 and converted to a text); the empty text without FILE. Returns false
// with a message in error when FILE cannot be read.
bool WindowStartText(const std::vector<std::string>& args, std::string& text, std::string& error);

// Runs the command of args (after the program name) and returns the exit
// status. in is the standard input (relink without FILE), out and err the
// standard output and error. stderrIsTerminal selects the self-rewriting
// progress line. descriptors: how the process found its standard
// descriptors (platform::GuardStandardDescriptors); relink refuses to read a
// closed or folder input, or to write its article to a closed output, as a
// usage error, rather than read nothing or write into whatever took the
// descriptor's place. Every command's store is the configuration's, made by
// makeStore (the program: MakeObjectStore, the configured backend).
int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, bool stderrIsTerminal,
                   const platform::StandardDescriptors& descriptors = {},
                   const StoreMaker& makeStore = MakeObjectStore);

// The usage text.
std::string UsageText();

}  // namespace pelorin
