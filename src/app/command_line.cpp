/*
 * Runs pelorin from the command line. RunCommandLine loads the configuration from the arguments
 * and the environment, then routes the remaining words to usage, version, config, relink or the
 * storage commands. A relink run reads an article from a file or standard input, checks its
 * encoding, and hands it to a Relinker through ConsoleUi, whose text is the article being edited
 * and whose status goes to standard error. The run sits inside an InterruptWatcher; only a run not
 * ended by quitting writes the rewritten article, then the JSON outcome lines. WantsWindow and
 * WindowStartText read only the arguments, for the windowed start.
 */
#include "app/command_line.h"

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string_view>

#include "app/account_check.h"
#include "app/config.h"
#include "app/interrupt.h"
#include "app/outcome_json.h"
#include "app/relink.h"
#include "app/relink_services.h"
#include "platform/message_pump.h"
#include "platform/shell.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// How a run's status texts reach standard error.
enum class Progress {
  kLine,   // one line that rewrites itself (standard error is a terminal)
  kLines,  // one line per status text (a log, or --verbose)
  kQuiet,  // none; the final message only when a link was kept (--quiet)
};

// The command line's face of a run: the edit box is the input text, status
// texts and the final message go to standard error in UTF-8.
class ConsoleUi final : public Ui {
 public:
  // text starts as the input article, already converted out of UTF-8 when the input was UTF-8, and
  // the relinker rewrites it through SetEditText.
  ConsoleUi(std::string text, std::ostream& err, Progress progress)
      : text_(std::move(text)), err_(err), progress_(progress) {}

  std::string EditText() override { return text_; }
  void SetEditText(const std::string& text) override { text_ = text; }
  void SetStatus(const std::string& text) override {
    if (progress_ == Progress::kQuiet) return;
    if (progress_ == Progress::kLine) {
      // One line that rewrites itself.
      err_ << "\r\x1b[K" << TextToUtf8(text) << std::flush;
      // Marks that the cursor sits at the end of an unfinished status line, so EndStatusLine adds
      // a line break before any other output.
      statusShown_ = true;
    } else {
      err_ << TextToUtf8(text) << "\n";
    }
  }
  // A console run has no clipboard or bell, so both requests are dropped.
  void SetClipboard(const std::string&) override {}
  void Beep() override {}
  void ShowFinalMessage(const std::string& message, bool allRelinked) override {
    EndStatusLine();
    // Quiet mode still prints the final message when some link was kept, so that failures are
    // never silent.
    if (progress_ == Progress::kQuiet && allRelinked) return;
    err_ << TextToUtf8(message) << "\n" << std::flush;
  }
  void SetRunning(bool running) override {
    // Ending the run closes an open status line, so that later output starts on a fresh line.
    if (!running) EndStatusLine();
  }
  bool QuitRequested() override { return platform::CurrentMessagePump().QuitRequested(); }

  const std::string& text() const { return text_; }

 private:
  void EndStatusLine() {
    if (statusShown_) err_ << "\n";
    statusShown_ = false;
  }

  std::string text_;
  std::ostream& err_;
  Progress progress_;
  bool statusShown_ = false;
};

// Copies the whole stream through its buffer. Only a bad stream counts as failure, so empty input
// gives true with empty bytes.
bool ReadAll(std::istream& in, std::string& bytes) {
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return !in.bad();
}

bool ReadFile(const std::string& path, std::string& bytes) {
  // Binary mode keeps the bytes exactly as stored, with no line-ending translation, which the
  // encoding check below relies on.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  return ReadAll(in, bytes);
}

// Byte index of the first byte that keeps bytes from being UTF-8 text (a zero
// byte, or a sequence that is not well-formed UTF-8); npos when there is none.
// Such input would not come back whole: the conversion ends at a zero byte
// and turns other faults into U+FFFD.
size_t FirstNonUtf8Byte(std::string_view bytes) {
  // Walks one sequence at a time. For example, with the bytes 61 C3 A9 E0 80: 61 is ASCII (i=1);
  // C3 starts a two-byte sequence and A9 lies in 80..BF (i=3); E0 raises the low bound to A0, so
  // 80 fails and 3 is returned.
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return i;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong two-byte forms; they, F5..FF
    // and stray continuation bytes all reach the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    // A sequence cut short by the end of the input is reported at its lead byte.
    if (i + length > bytes.size()) return i;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char t = static_cast<unsigned char>(bytes[i + k]);
      // Only the second byte has the narrowed range set above; the later bytes must lie in 80..BF.
      if (t < (k == 1 ? low : 0x80) || t > (k == 1 ? high : 0xBF)) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

int Relink(const std::vector<std::string>& args, const Config& config, std::istream& in,
           std::ostream& out, std::ostream& err, bool terminal) {
  std::string input = "-";
  std::string output;
  std::string encoding = "utf-8";
  bool haveInput = false;
  bool json = false;
  // The default depends on whether standard error is a terminal; -q and -v override it, and the
  // last one given wins.
  Progress progress = terminal ? Progress::kLine : Progress::kLines;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "-q" || a == "--quiet") {
      progress = Progress::kQuiet;
    } else if (a == "-v" || a == "--verbose") {
      progress = Progress::kLines;
    } else if (a == "-o" || a == "--output" || a == "--encoding") {
      if (i + 1 >= args.size()) {
        err << "pelorin relink: " << a << " needs a value\n";
        return kExitUsage;
      }
      (a == "--encoding" ? encoding : output) = args[++i];
    } else if (a == "-h" || a == "--help") {
      out << UsageText();
      return kExitOk;
    } else if (!haveInput && (a == "-" || a.empty() || a[0] != '-')) {
      input = a;
      haveInput = true;
    } else {
      err << "pelorin relink: unexpected argument \"" << ShownArgument(a) << "\"\n"
          << UsageText();
      return kExitUsage;
    }
  }
  // With --json, standard output carries the outcome lines, so the article needs a file of its
  // own.
  if (json && output.empty()) {
    err << "pelorin relink: --json prints the links on standard output; give -o OUT for the "
           "article\n";
    return kExitUsage;
  }
  // Lowercasing lets "UTF-8" or "GB18030" match; gbk and cp936 take the same path as gb18030,
  // where the bytes reach the relinker unconverted.
  for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool utf8 = encoding == "utf-8" || encoding == "utf8";
  if (!utf8 && encoding != "gb18030" && encoding != "gbk" && encoding != "cp936") {
    err << "pelorin relink: unknown encoding \"" << encoding << "\" (utf-8 or gb18030)\n";
    return kExitUsage;
  }

  // Settings are checked before any input is read, so a misconfigured run never consumes standard
  // input.
  const std::vector<std::string> missing = MissingForRelink(config);
  if (!missing.empty()) {
    err << "pelorin relink: " << MissingMessage(missing) << "\n";
    return kExitUsage;
  }

  std::string bytes;
  if (input == "-" ? !ReadAll(in, bytes) : !ReadFile(input, bytes)) {
    err << "pelorin relink: cannot read " << (input == "-" ? "standard input" : input) << "\n";
    return kExitUsage;
  }

  // Only UTF-8 input is validated, because it is the only input that gets converted; the byte
  // reported is a zero-based offset.
  if (utf8) {
    const size_t bad = FirstNonUtf8Byte(bytes);
    if (bad != std::string_view::npos) {
      err << "pelorin relink: " << (input == "-" ? "standard input" : input)
          << " is not UTF-8 text (byte " << bad
          << "); give --encoding gb18030 for GB18030 text\n";
      return kExitUsage;
    }
  }

  // One storage client is created on first use and kept in g_storage; ConfigureStorage applies
  // this run's configuration to it each time.
  if (!g_storage) g_storage = std::make_unique<StorageClient>();
  ConfigureStorage(*g_storage, config);
  ConsoleUi ui(utf8 ? Utf8ToText(bytes) : bytes, err, progress);
  ProgramServices services(*g_storage);
  Relinker relinker(ui, services, config,
                    ChoosePictureFolder(config, ProcessEnvironment(), platform::ProgramFolder()));
  RelinkReport report;
  int interruption = 0;
  {
    // The block limits watching to the run itself; the signal is read before the watcher is
    // destroyed.
    InterruptWatcher watcher;
    report = relinker.RelinkPictures();
    interruption = watcher.Signal();
  }
  if (report.end == RelinkReport::End::kQuit) {
    err << "pelorin relink: interrupted; nothing was written\n";
    // An interrupted run exits with 128 plus the signal number when a signal ended it. A quit
    // without a signal gets the some-kept code.
    return interruption != 0 ? 128 + interruption : kExitSomeKept;
  }

  // The result goes back to UTF-8 only when the input was UTF-8, so the output keeps the input's
  // encoding.
  const std::string result = utf8 ? TextToUtf8(ui.text()) : ui.text();
  if (output.empty()) {
    out << result << std::flush;
    // The flush forces any write error to show in the stream state before it is checked.
    if (!out) {
      err << "pelorin relink: cannot write standard output\n";
      return kExitSomeKept;
    }
  } else {
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << result;
    // Closing before the check makes a failure at the final flush count as a write failure too.
    file.close();
    if (!file) {
      err << "pelorin relink: cannot write " << output << "\n";
      return kExitSomeKept;
    }
  }
  if (json) {
    // A link found twice is told once, with the outcome the text holds: the
    // rewrite replaces every occurrence with the first one's address.
    std::set<std::string> told;
    for (const LinkOutcome& link : report.links) {
      // insert reports true only for an address not yet seen, so only its first outcome is
      // printed.
      if (told.insert(link.oldAddress).second) out << OutcomeJson(link) << "\n";
    }
    out << std::flush;
  }
  // The exit code depends only on the kept count; links that had no address to relink do not
  // change it.
  return report.kept == 0 ? kExitOk : kExitSomeKept;
}

}  // namespace

std::string UsageText() {
  return "Usage:\n"
         "  pelorin                        open the window\n"
         "  pelorin window [FILE]          open the window with FILE's text\n"
         "  pelorin relink [FILE] [-o OUT] [--encoding utf-8|gb18030]\n"
         "                 [--quiet|--verbose] [--json]\n"
         "                                 move the pictures of an article to the bucket\n"
         "  pelorin config                 show the configuration (exit 2 when a run\n"
         "                                 would miss a setting)\n"
         "  pelorin config check           ask the storage service whether an upload\n"
         "                                 would work, and what is wrong if not\n"
         "  pelorin upload|delete|list ...  storage commands (below)\n" +
         StorageCommandsHelp() +
         "Configuration options (also PELORIN_* variables and $XDG_CONFIG_HOME/pelorin/config):\n" +
         ConfigOptionsHelp() +
         "relink exits with 0 when every link was relinked, 1 when some were kept,\n"
         "2 for a usage or configuration error; Ctrl-C ends a run at its next step\n"
         "without writing anything (exit 130), a second Ctrl-C at once.\n"
         "relink shows its progress on standard error: one line that redraws itself\n"
         "on a terminal, a line per step otherwise or with --verbose, only the kept\n"
         "links with --quiet. --json prints each link's outcome as a line of JSON on\n"
         "standard output (the article then goes to -o OUT).\n";
}

bool WantsWindow(const std::vector<std::string>& args) {
  // The lookup always answers nothing, so only the arguments decide which words remain as the
  // command.
  ConfigLoad load = LoadConfig(args, [](const std::string&) { return std::nullopt; });
  return load.rest.empty() || load.rest.front() == "window";
}

bool WindowStartText(const std::vector<std::string>& args, std::string& text, std::string& error) {
  text.clear();
  ConfigLoad load = LoadConfig(args, [](const std::string&) { return std::nullopt; });
  // With no FILE after the command word, the window starts empty and nothing counts as an error.
  if (load.rest.size() < 2) return true;
  std::string bytes;
  if (!ReadFile(load.rest[1], bytes)) {
    error = "cannot read " + load.rest[1];
    return false;
  }
  text = Utf8ToText(bytes);
  return true;
}

int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, bool stderrIsTerminal) {
  // A configuration error ends the run before any command is looked at, including help.
  ConfigLoad load = LoadConfig(args, ProcessEnvironment());
  if (!load.error.empty()) {
    err << "pelorin: " << load.error << "\n";
    return kExitUsage;
  }
  const std::vector<std::string>& rest = load.rest;
  if (rest.empty() || rest[0] == "help" || rest[0] == "--help" || rest[0] == "-h") {
    (rest.empty() ? err : out) << UsageText();
    return rest.empty() ? kExitUsage : kExitOk;
  }
  const std::string& command = rest[0];
  if (command == "--version") {
    // PELORIN_VERSION is joined to the literals at compile time, so it must be a string literal.
    out << "pelorin " PELORIN_VERSION "\n";
    return kExitOk;
  }
  if (command == "config") {
    // Plain config prints the configuration first, then fails with the usage code when a relink
    // would miss a setting.
    if (rest.size() > 1 && rest[1] == "check") return RunConfigCheck(load.config, out, err);
    out << Describe(load.config);
    const std::vector<std::string> missing = MissingForRelink(load.config);
    if (missing.empty()) return kExitOk;
    err << MissingMessage(missing) << "\n";
    return kExitUsage;
  }
  if (command == "relink") return Relink(rest, load.config, in, out, err, stderrIsTerminal);
  if (command == "upload" || command == "delete" || command == "list") {
    return RunStorageCommand(rest, load.config, out, err);
  }
  if (command == "window") {
    // The window command reaches this function only when no window can be opened, so it is
    // reported as a usage error.
    err << "pelorin window: no display available\n";
    return kExitUsage;
  }
  err << "pelorin: unknown command \"" << ShownArgument(command) << "\"\n" << UsageText();
  return kExitUsage;
}

}  // namespace pelorin
