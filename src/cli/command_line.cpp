#include "cli/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string_view>
#include <utility>

#include "article/article_links.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/article_files.h"
#include "cli/config_check.h"
#include "cli/in_place.h"
#include "cli/interrupt.h"
#include "cli/outcome_json.h"
#include "cli/progress_line.h"
#include "cli/runs_command.h"
#include "cli/verify_command.h"
#include "platform/memory.h"
#include "platform/message_pump.h"
#include "platform/shell.h"
#include "run/relink.h"
#include "session/account_check.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/output_file.h"
#include "session/relink_services.h"
#include "session/relinker.h"
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// How a run's status texts reach standard error.
enum class Progress {
  kLine,   // one line that rewrites itself (standard error is a terminal)
  kLines,  // one line per status text (a log, or --verbose)
  kQuiet,  // none; the final message only when a link was kept (--quiet)
};

// A text in UTF-8 for the console, whole: TextToUtf8 ends at a zero byte, so
// each zero byte is written as the two characters "\0" instead.
std::string ConsoleText(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t zero = text.find('\0', start);
    out += TextToUtf8(std::string_view(text).substr(start, zero - start));
    if (zero == std::string::npos) return out;
    out += "\\0";
    start = zero + 1;
  }
}

// The command line's words for a run's events on standard error, in the
// user's language: a line per step (Progress::kLines), one progress line that
// redraws itself (kLine), or nothing (kQuiet).
class ConsoleEvents final : public RunEvents {
 public:
  ConsoleEvents(std::ostream& err, Progress progress, ProgressLine::Clock now)
      : err_(err), progress_(progress), line_(std::move(now)) {}

  void LinksFound(int count) override {
    tally_.LinksFound(count);
    Redraw();
  }
  void Downloaded(int index, int count, const LinkOutcome& link) override {
    tally_.Downloaded(link);
    if (progress_ == Progress::kLines) {
      Line(link.state == LinkOutcome::State::kKept
               ? Fill(Tr("Picture {1} of {2} kept: {3} ({4})"),
                      {std::to_string(index), std::to_string(count), ConsoleText(link.oldAddress),
                       ConsoleText(KeptReasonText(link, Wording::kUserLanguage))})
               : Fill(Tr("Downloaded picture {1} of {2}"),
                      {std::to_string(index), std::to_string(count)}));
    }
    Redraw();
  }
  void DownloadsDone() override {
    if (progress_ == Progress::kLines) Line(Tr("Pictures downloaded."));
  }
  void Uploaded(const LinkOutcome& link) override {
    tally_.Uploaded(link);
    if (progress_ == Progress::kLines) {
      Line(link.state == LinkOutcome::State::kRelinked
               ? Fill(Tr("Uploaded: {1}"), {ConsoleText(link.newAddress)})
               : Fill(Tr("Upload failed: {1} ({2})"),
                      {ConsoleText(link.oldAddress),
                       ConsoleText(KeptReasonText(link, Wording::kUserLanguage))}));
    }
    Redraw();
  }

  // Ends the progress line, so that what follows starts a line of its own.
  void EndLine() {
    if (lineShown_) err_ << "\n" << std::flush;
    lineShown_ = false;
  }

 private:
  void Line(const std::string& text) { err_ << text << "\n"; }
  void Redraw() {
    if (progress_ != Progress::kLine) return;
    err_ << "\r\x1b[K" << line_.Update(tally_.counts()) << std::flush;
    lineShown_ = true;
  }

  std::ostream& err_;
  Progress progress_;
  ProgressLine line_;
  ProgressTally tally_;
  bool lineShown_ = false;
};

// The command line's face of a run: the edit box is the input text, the
// final message goes to standard error in UTF-8. The status texts are the
// window's; the command line words the run's events itself (ConsoleEvents).
class ConsoleUi final : public Ui {
 public:
  ConsoleUi(std::string text, std::ostream& err, Progress progress, ConsoleEvents& events,
            platform::MessagePump& pump)
      : text_(std::move(text)), err_(err), progress_(progress), events_(events), pump_(pump) {}

  const std::string& EditText() override { return text_; }
  void SetEditText(std::string text) override { text_ = std::move(text); }
  void SetStatus(const std::string&) override {}
  void SetClipboard(const std::string&) override {}
  void Beep() override {}
  void ShowFinalMessage(const std::string& message, bool allRelinked) override {
    events_.EndLine();
    if (progress_ == Progress::kQuiet && allRelinked) return;
    err_ << ConsoleText(message) << "\n" << std::flush;
  }
  void ShowRunReport(const RelinkReport& report) override {
    ShowFinalMessage(FinalMessage(report, Wording::kUserLanguage),
                     report.end == RelinkReport::End::kFinished && report.kept == 0);
  }
  void SetRunning(bool running) override {
    if (!running) events_.EndLine();
  }
  bool QuitRequested() override { return pump_.QuitRequested(); }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::ostream& err_;
  Progress progress_;
  ConsoleEvents& events_;
  platform::MessagePump& pump_;
};

// Reads the rest of in into bytes, straight into their place: a long
// article is not copied on the way. size, when known, is what to expect.
bool ReadAll(std::istream& in, std::string& bytes, std::size_t size = 0) {
  bytes.clear();
  std::size_t have = 0;
  std::size_t room = std::max<std::size_t>(size + 1, std::size_t{1} << 16);
  bytes.reserve(room);
  platform::PreferLargePages(bytes.data(), bytes.capacity());
  while (in) {
    bytes.resize(have + room);
    in.read(bytes.data() + have, static_cast<std::streamsize>(room));
    have += static_cast<std::size_t>(in.gcount());
    room = std::max(room, have);  // doubles what is held when the size was unknown
  }
  bytes.resize(have);
  return !in.bad();
}

bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(PathFromUtf8(path), ec);
  return ReadAll(in, bytes, ec ? 0 : static_cast<std::size_t>(size));
}

// What relink was asked to do.
struct RelinkOptions {
  std::string input = "-";  // a file, or "-" for standard input
  std::string output;       // a file; empty for standard output
  bool utf8 = true;         // false: GB18030 in and out
  bool json = false;        // each link's outcome as JSON on standard output
  bool skipCode = false;    // addresses in Markdown code are no links
  std::string root;         // where paths beginning with "/" start (--local)
  std::string articleUrl;   // where the article is published; empty: its front matter's
  Progress progress = Progress::kLines;
  HostOptions hosts;
};

// Reads relink's arguments into options; terminal: standard error is one.
// Returns -1 to go on, otherwise the exit status (help shown, or a usage
// error told on err).
int ParseRelinkArguments(const std::vector<std::string>& args, bool terminal,
                         RelinkOptions& options, std::ostream& out, std::ostream& err) {
  std::string encoding = "utf-8";
  bool haveInput = false;
  options.progress = terminal ? Progress::kLine : Progress::kLines;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (const int taken = TakeHostOption(args, i, options.hosts, err, "relink"); taken >= 0) {
      if (taken > 0) return taken;
      continue;
    }
    if (a == "--json") {
      options.json = true;
    } else if (a == "--skip-code") {
      options.skipCode = true;
    } else if (a == "--root") {
      if (i + 1 >= args.size()) {
        err << "pelorin relink: " << Fill(Tr("{1} needs a value"), {a}) << "\n";
        return kExitUsage;
      }
      options.root = args[++i];
    } else if (a == "-q" || a == "--quiet") {
      options.progress = Progress::kQuiet;
    } else if (a == "-v" || a == "--verbose") {
      options.progress = Progress::kLines;
    } else if (a == "-o" || a == "--output" || a == "--encoding" || a == "--article-url") {
      if (i + 1 >= args.size()) {
        err << "pelorin relink: " << Fill(Tr("{1} needs a value"), {a}) << "\n";
        return kExitUsage;
      }
      (a == "--encoding"      ? encoding
       : a == "--article-url" ? options.articleUrl
                              : options.output) = args[++i];
    } else if (a == "-h" || a == "--help") {
      out << UsageText();
      return kExitOk;
    } else if (!haveInput && (a == "-" || a.empty() || a[0] != '-')) {
      options.input = a;
      haveInput = true;
    } else {
      err << "pelorin relink: " << Fill(Tr("unexpected argument \"{1}\""), {ShownArgument(a)})
          << "\n"
          << UsageText();
      return kExitUsage;
    }
  }
  if (options.json && options.output.empty()) {
    err << "pelorin relink: "
        << Tr("--json prints the links on standard output; give -o OUT for the article") << "\n";
    return kExitUsage;
  }
  for (char& c : encoding) c = LowerAscii(c);
  options.utf8 = encoding == "utf-8" || encoding == "utf8";
  if (!options.utf8 && encoding != "gb18030" && encoding != "gbk" && encoding != "cp936") {
    err << "pelorin relink: " << Fill(Tr("unknown encoding \"{1}\" (utf-8 or gb18030)"), {encoding})
        << "\n";
    return kExitUsage;
  }
  return -1;
}

// Reads the input's bytes and makes them a text. False (told on err) when
// it cannot be read or, as UTF-8, would not come back whole.
// Reads relink's input into text; a UTF-8 input's bytes also stay in
// original (a GB18030 input's are the text itself: original is empty), so
// that an article the run leaves as it is goes out without a conversion.
bool ReadRelinkInput(const RelinkOptions& options, std::istream& in, std::ostream& err,
                     std::string& text, std::string& original) {
  const bool fromStdin = options.input == "-";
  const std::string shownInput = fromStdin ? Tr("standard input") : options.input;
  std::string bytes;
  if (fromStdin ? !ReadAll(in, bytes) : !ReadFile(options.input, bytes)) {
    err << "pelorin relink: " << Fill(Tr("cannot read {1}"), {shownInput}) << "\n";
    return false;
  }
  if (options.utf8) {
    const size_t bad = FirstNonUtf8Byte(bytes);
    if (bad != std::string_view::npos) {
      err << "pelorin relink: "
          << Fill(Tr("{1} is not UTF-8 text (byte {2}); give --encoding gb18030 for GB18030 text"),
                  {shownInput, std::to_string(bad)})
          << "\n";
      return false;
    }
  }
  if (options.utf8) {
    text = Utf8ToText(bytes);
    original = std::move(bytes);
  } else {
    text = std::move(bytes);
  }
  return true;
}

// Writes the result text in the input's encoding, to standard output or
// through outputFile (opened for options.output); unchanged: the run
// rewrote nothing, so the input's own bytes (original, when not empty) are
// the result. False (told on err) when it cannot be written; the output file
// is then as it was.
bool WriteRelinkOutput(const RelinkOptions& options, const std::string& text, std::string& original,
                       bool unchanged, OutputFile& outputFile, std::ostream& out,
                       std::ostream& err) {
  if (!unchanged) original = std::string();  // before the converted text is made
  const std::string converted = options.utf8 && original.empty() ? TextToUtf8(text) : std::string();
  const std::string& result = !options.utf8 ? text : original.empty() ? converted : original;
  if (options.output.empty()) {
    out << result << std::flush;
    if (!out) {
      err << "pelorin relink: " << Tr("cannot write standard output") << "\n";
      return false;
    }
    return true;
  }
  std::string why;
  if (!outputFile.Commit(result, why)) {
    err << "pelorin relink: "
        << Fill(Tr("cannot write {1}: {2}; it is as it was"), {options.output, why}) << "\n";
    return false;
  }
  return true;
}

int Relink(const std::vector<std::string>& args, const Config& config, std::istream& in,
           std::ostream& out, std::ostream& err, bool terminal,
           const platform::StandardDescriptors& descriptors, const StoreMaker& makeStore) {
  RelinkOptions options;
  if (const int status = ParseRelinkArguments(args, terminal, options, out, err); status >= 0)
    return status;
  if (options.input == "-" && (descriptors.inputClosed || descriptors.inputIsFolder)) {
    err << "pelorin relink: "
        << (descriptors.inputClosed ? Tr("standard input is closed; give FILE")
                                    : Tr("standard input is a folder; give FILE"))
        << "\n";
    return kExitUsage;
  }
  if ((options.output.empty() || options.json) && descriptors.outputClosed) {
    err << "pelorin relink: " << Tr("standard output is closed; give -o OUT") << "\n";
    return kExitUsage;
  }

  const std::vector<std::string> missing = MissingForRelink(config);
  if (!missing.empty()) {
    err << "pelorin relink: " << MissingMessage(missing) << "\n";
    return kExitUsage;
  }
  std::string text;
  std::string original;
  if (!ReadRelinkInput(options, in, err, text, original)) return kExitUsage;

  // The output must be writable before anything is transferred.
  OutputFile outputFile;
  if (!options.output.empty()) {
    std::string why;
    if (!outputFile.Open(options.output, why)) {
      err << "pelorin relink: " << Fill(Tr("cannot write {1}: {2}"), {options.output, why}) << "\n";
      return kExitUsage;
    }
  }

  // The command line's pump only sleeps; Ctrl-C asks it to quit.
  platform::SleepingMessagePump pump;
  platform::SystemClock clock;
  ConsoleEvents events(err, options.progress, [] { return std::chrono::steady_clock::now(); });
  ConsoleUi ui(std::move(text), err, options.progress, events, pump);
  ProgramServices services(
      config, ChoosePictureFolder(config, ProcessEnvironment(), platform::ProgramFolder()), pump,
      clock, makeStore);
  // A text read from standard input is Markdown, its folder the current one.
  const std::string article = options.input == "-" ? "./-" : options.input;
  LinkReading reading;
  reading.kind = ArticleKindOf(article);
  if (options.skipCode && reading.kind == ArticleKind::kMarkdown) {
    reading.scope = LinkScope::kOutsideMarkdownCode;
  }
  reading.local = config.local;
  reading.dataUris = config.dataUris;
  if (reading.local) reading.rules = LocalRulesFor(article, options.root, {});
  RunParts parts = services.parts();
  parts.articleUrl = options.articleUrl;
  parts.hosts = HostChoice(options.hosts.only, options.hosts.skip);
  Relinker relinker(ui, parts, config, &events, reading);
  RelinkReport report;
  int interruption = 0;
  {
    InterruptWatcher watcher(pump);
    report = relinker.RelinkPictures();
    interruption = watcher.Signal();
  }
  if (report.end == RelinkReport::End::kQuit) {
    err << "pelorin relink: " << Tr("interrupted; nothing was written") << "\n";
    return interruption != 0 ? 128 + interruption : kExitSomeKept;
  }
  if (report.end == RelinkReport::End::kNoFolder) return kExitSomeKept;
  if (!WriteRelinkOutput(options, ui.text(), original, RelinkedPairs(report).empty(), outputFile,
                         out, err)) {
    return kExitSomeKept;
  }
  if (options.json) {
    // A link found twice is told once, with the outcome the text holds: the
    // rewrite replaces every occurrence with the first one's address.
    std::set<std::string> told;
    for (const LinkOutcome& link : report.links) {
      if (told.insert(link.oldAddress).second) out << OutcomeJson(link) << "\n";
    }
    out << std::flush;
  }
  return report.kept == 0 ? kExitOk : kExitSomeKept;
}

}  // namespace

std::string UsageText() {
  return Tr("Usage:\n"
            "  pelorin                        open the window\n"
            "  pelorin window [FILE]          open the window with FILE's text\n"
            "  pelorin relink [FILE] [-o OUT] [--encoding utf-8|gb18030]\n"
            "                 [--quiet|--verbose] [--json] [--skip-code] [--article-url URL]\n"
            "                 [--only-hosts PATTERN,...] [--skip-hosts PATTERN,...]\n"
            "                 [--local [--root DIR]] [--data-uris]\n"
            "                                 move the pictures of an article to the bucket\n") +
         InPlaceHelp() + VerifyHelp() + RunsHelp() +
         Tr("  pelorin config                 show the configuration (exit 2 when a run\n"
            "                                 would miss a setting)\n"
            "  pelorin config check           ask the storage service whether an upload\n"
            "                                 would work, and what is wrong if not\n"
            "  pelorin upload|delete|list ...  storage commands (below)\n") +
         StorageCommandsHelp() +
         Fill(Tr("Configuration options (also PELORIN_* variables and {1}):\n"),
              {UserConfigShownName()}) +
         ConfigOptionsHelp() +
         Tr("relink exits with 0 when every link was relinked, 1 when some were kept,\n"
            "2 for a usage or configuration error. Ctrl-C ends a run at its next step\n"
            "(exit 130): relink then writes nothing; relink --in-place writes nothing\n"
            "while pictures move, and while articles are written finishes the one in\n"
            "hand, then reports what it wrote. A second Ctrl-C ends it at once.\n"
            "relink shows its progress on standard error: one line that redraws itself\n"
            "on a terminal, a line per step otherwise or with --verbose, only the kept\n"
            "links with --quiet. --json prints each link's outcome as a line of JSON on\n"
            "standard output (the article then goes to -o OUT). --skip-code leaves the\n"
            "addresses in Markdown code spans and code blocks as they are (always so\n"
            "for --in-place). --local also moves the pictures that an article names by\n"
            "a path: relative to its folder, or with --root DIR for paths beginning\n"
            "with \"/\" (a site's static folder); pictures outside the article's folder\n"
            "(the paths given, with --in-place) and DIR are left alone.\n");
}

bool WantsWindow(const std::vector<std::string>& args) {
  ConfigLoad load = LoadConfig(args, [](const std::string&) { return std::nullopt; });
  return load.rest.empty() || load.rest.front() == "window";
}

bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool WindowStartText(const std::vector<std::string>& args, std::string& text, std::string& error) {
  text.clear();
  ConfigLoad load = LoadConfig(args, [](const std::string&) { return std::nullopt; });
  if (load.rest.size() < 2) return true;
  std::string bytes;
  if (!ReadFile(load.rest[1], bytes)) {
    error = Fill(Tr("cannot read {1}"), {load.rest[1]});
    return false;
  }
  text = Utf8ToText(bytes);
  return true;
}

int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, bool stderrIsTerminal,
                   const platform::StandardDescriptors& descriptors, const StoreMaker& makeStore) {
  ConfigLoad load = LoadConfig(args, ProcessEnvironment());
  if (!load.result.ok()) {
    err << "pelorin: " << load.result.message << "\n";
    return kExitUsage;
  }
  const std::vector<std::string>& rest = load.rest;
  if (rest.empty() || rest[0] == "help" || rest[0] == "--help" || rest[0] == "-h") {
    (rest.empty() ? err : out) << UsageText();
    return rest.empty() ? kExitUsage : kExitOk;
  }
  const std::string& command = rest[0];
  if (command == "--version") {
    out << "pelorin " PELORIN_VERSION "\n";
    return kExitOk;
  }
  if (command == "config") {
    if (rest.size() > 1 && rest[1] == "check") {
      return RunConfigCheck(load.config, out, err, makeStore);
    }
    out << Describe(load.config);
    const std::vector<std::string> missing = MissingForRelink(load.config);
    if (missing.empty()) return kExitOk;
    err << MissingMessage(missing) << "\n";
    return kExitUsage;
  }
  if (command == "relink" && WantsInPlace(rest)) {
    return RelinkInPlace(rest, load.config, out, err, stderrIsTerminal, makeStore);
  }
  if (command == "relink") {
    return Relink(rest, load.config, in, out, err, stderrIsTerminal, descriptors, makeStore);
  }
  if (command == "verify") return RunVerify(rest, load.config, in, out, err, stderrIsTerminal);
  if (command == "runs") return RunRuns(rest, load.config, out, err);
  if (command == "undo") {
    return RunUndo(rest, load.config, in, out, err, descriptors.inputIsTerminal, makeStore);
  }
  if (command == "upload" || command == "delete" || command == "list") {
    return RunStorageCommand(rest, load.config, out, err, makeStore);
  }
  if (command == "window") {
    err << "pelorin window: " << Tr("no display available") << "\n";
    return kExitUsage;
  }
  err << "pelorin: " << Fill(Tr("unknown command \"{1}\""), {ShownArgument(command)}) << "\n"
      << UsageText();
  return kExitUsage;
}

}  // namespace pelorin
