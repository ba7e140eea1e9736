/*
 * Runs "relink --in-place". It parses the options, checks the settings, and opens the journal
 * before anything is transferred. It then hands the article trees to RunSite, whose events
 * SiteProgress turns into a live line on a terminal. After the run it reports on standard error
 * the kept links, skipped articles, interruptions and journal trouble, writes the optional JSON or
 * HTML report, and prints the summary. The InterruptWatcher and SiteProgress share one message
 * pump, so a signal reaches RunSite as a quit request. Exit status: 0 when nothing was kept or
 * skipped, 1 otherwise, 2 for usage, settings or journal errors, and 128 plus the signal when a
 * signal ended the run.
 */
#include "cli/in_place.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <utility>

#include "article/addresses.h"
#include "cli/article_files.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/outcome_json.h"
#include "cli/progress_line.h"
#include "cli/report_pages.h"
#include "cli/runs_command.h"
#include "platform/message_pump.h"
#include "platform/shell.h"
#include "run/host_choice.h"
#include "session/messages.h"
#include "session/output_file.h"
#include "session/relink_services.h"
#include "session/site_run.h"
#include "session/sqlite_journal.h"
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// How long a run waits for another run's hold on the journal.
constexpr std::chrono::milliseconds kJournalWait{2000};

// The command line's options of an in-place run: the run's own and those
// of its journal, report and output.
struct InPlaceOptions {
  SiteOptions site;
  HostOptions hosts;
  // An empty value means DefaultJournalPath of the environment is used instead.
  std::string journal;  // empty: the usual place
  // When not empty, the file's extension picks between an HTML page and JSON (IsHtmlReport).
  std::string report;   // empty: none
  // -q and -v both set this field, so whichever comes last wins.
  bool quiet = false;
};

// These fixed English names go into the JSON report's "state" field, untranslated. An out-of-range
// state gives the empty name.
const char* StateName(SiteArticle::State state) {
  switch (state) {
    case SiteArticle::State::kUnchanged:
      return "unchanged";
    case SiteArticle::State::kChanged:
      return "changed";
    case SiteArticle::State::kWouldChange:
      return "would-change";
    case SiteArticle::State::kSkipped:
      return "skipped";
  }
  return "";
}

// Returns -1 when the run should go on. Otherwise it returns the status to exit with at once:
// kExitOk after --help, kExitUsage after a message on err. Reading starts past args[0].
int ParseSiteArguments(const std::vector<std::string>& args, InPlaceOptions& options,
                       std::ostream& out, std::ostream& err) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // TakeTreeOption and TakeHostOption answer the same way. A negative value means the argument
    // is not theirs, 0 means they took it (possibly advancing i), and a positive value is an exit
    // status.
    if (const int taken = TakeTreeOption(args, i, options.site.tree, err, "relink"); taken >= 0) {
      if (taken > 0) return taken;
      continue;
    }
    if (const int taken = TakeHostOption(args, i, options.hosts, err, "relink"); taken >= 0) {
      if (taken > 0) return taken;
      continue;
    }
    // Takes the next argument as the option's value and moves i past it. It fails with a message
    // when the option is the last argument, so "--root" alone is a usage error.
    const auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        err << "pelorin relink: " << Fill(Tr("{1} needs a value"), {a}) << "\n";
        return false;
      }
      into = args[++i];
      return true;
    };
    // --in-place is what selects this parser, so it is accepted and does nothing here.
    if (a == "--in-place") {
    } else if (a == "--backup") {
      options.site.backup = true;
    } else if (a == "--dry-run") {
      options.site.dryRun = true;
    } else if (a == "--skip-code" || a == "--no-skip-code") {
      // The later of --skip-code and --no-skip-code wins.
      options.site.skipCode = a == "--skip-code";
    } else if (a == "--root") {
      if (!value(options.site.root)) return kExitUsage;
    } else if (a == "-q" || a == "--quiet") {
      options.quiet = true;
    } else if (a == "-v" || a == "--verbose") {
      options.quiet = false;
    } else if (a == "--journal") {
      if (!value(options.journal)) return kExitUsage;
      // An empty name would silently mean the default journal below, so it is refused here
      // instead.
      if (options.journal.empty()) {
        err << "pelorin relink: " << Tr("--journal needs a file name") << "\n";
        return kExitUsage;
      }
    } else if (a == "--report") {
      if (!value(options.report)) return kExitUsage;
    } else if (a == "-h" || a == "--help") {
      out << InPlaceHelp();
      return kExitOk;
    } else if (a == "--") {
      // After "--", every remaining argument is a path, even one that starts with '-'.
      for (++i; i < args.size(); ++i) options.site.tree.paths.push_back(args[i]);
    } else if (!a.empty() && a[0] != '-') {
      options.site.tree.paths.push_back(a);
    } else {
      err << "pelorin relink: "
          << Fill(Tr("unexpected argument \"{1}\" with --in-place"), {ShownArgument(a)}) << "\n"
          << InPlaceHelp();
      return kExitUsage;
    }
  }
  if (options.site.tree.paths.empty()) {
    err << "pelorin relink: " << Tr("--in-place needs at least one file or folder") << "\n";
    return kExitUsage;
  }
  // Built only after every argument has been read, so --only-hosts and --skip-hosts may come in
  // any order.
  options.site.hosts = HostChoice(options.hosts.only, options.hosts.skip);
  return -1;
}

// Uses binary units with one decimal. For example, 1023 gives "1023 B", 1536 gives 1536/1024 =
// "1.5 KiB", and 3145728 gives "3.0 MiB". Anything from 1024 MiB up stays in MiB.
std::string Bytes(std::int64_t n) {
  char buffer[32];
  if (n < 1024) return std::to_string(n) + " B";
  const double k = static_cast<double>(n) / 1024.0;
  if (k < 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1f KiB", k);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MiB", k / 1024.0);
  }
  return buffer;
}

// The live line on a terminal: articles, pictures done of all, bytes, rate
// and time left.
class SiteProgress final : public SiteEvents {
 public:
  // The line is given steady_clock as its clock, from which it derives the rate and the time left.
  SiteProgress(std::ostream& err, bool show, platform::MessagePump& pump)
      : err_(err),
        show_(show),
        pump_(pump),
        line_([] { return std::chrono::steady_clock::now(); }) {}
  // Clearing the line on destruction means a message printed afterwards never starts in the middle
  // of the progress line.
  ~SiteProgress() override { End(); }

  void ArticlesFound(int count) override {
    // The articles are written at the end of the run: only counted here.
    tally_.counts().articles = count;
    tally_.counts().articlesDone = -1;
  }
  void LinksFound(int count) override {
    tally_.LinksFound(count);
    Show();
  }
  void Downloaded(int, int, const LinkOutcome& link) override {
    tally_.Downloaded(link);
    Show();
  }
  void Uploaded(const LinkOutcome& link) override {
    tally_.Uploaded(link);
    Show();
  }
  // Lets RunSite stop at its next step once the pump, which the InterruptWatcher also watches,
  // reports a quit request.
  bool QuitRequested() override { return pump_.QuitRequested(); }

  void End() {
    // "\r" returns to the start of the line and "\x1b[K" erases to its end. This happens only when
    // a line was drawn, so a run that showed nothing writes nothing here.
    if (shown_) err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  void Show() {
    // With show_ false (not a terminal, --quiet, or a dry run) the tally is still kept; only the
    // drawing is skipped.
    if (!show_) return;
    err_ << "\r\x1b[K" << line_.Update(tally_.counts()) << std::flush;
    shown_ = true;
  }

  std::ostream& err_;
  bool show_;
  platform::MessagePump& pump_;
  ProgressTally tally_;
  ProgressLine line_;
  bool shown_ = false;
};

// Writes bytes as path, whole or not at all.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& why) {
  OutputFile file;
  // Because of &&, Commit runs only after Open succeeded. On either failure why holds the reason
  // and the function returns false.
  return file.Open(path, why) && file.Commit(bytes, why);
}

// Builds one JSON object per article with its path, state, optional reason, encoding and one
// outcome per link, then appends summaryJson. A link on domain is reported as already hosted
// whatever its outcome. Each link's oldAddress is replaced by the address as written in the
// article.
std::string ReportJson(const SiteResult& result, const std::string& domain, bool dryRun,
                       const std::string& summaryJson) {
  const std::vector<SiteArticle>& articles = result.articles;
  std::string json = "{\"dryRun\":" + std::string(dryRun ? "true" : "false") + ",\"articles\":[";
  for (size_t i = 0; i < articles.size(); ++i) {
    const SiteArticle& a = articles[i];
    json += i ? ",\n" : "\n";
    // The path goes through JsonQuotedBytes, and the reason through Utf8ToText and then
    // JsonQuoted.
    json += "{\"path\":" + JsonQuotedBytes(a.path) + ",\"state\":\"" + StateName(a.state) + "\"";
    if (!a.reason.empty()) json += ",\"reason\":" + JsonQuoted(Utf8ToText(a.reason));
    // An article that is not UTF-8 is always reported as gb18030.
    json += ",\"encoding\":\"" + std::string(a.utf8 ? "utf-8" : "gb18030") + "\",\"links\":[";
    for (size_t k = 0; k < a.links.size(); ++k) {
      LinkOutcome shown;
      // A link with no recorded outcome is shown with a default-constructed LinkOutcome.
      if (const LinkOutcome* o = result.OutcomeOf(a.links[k])) shown = *o;
      if (IsOnDomain(a.links[k].address, domain)) {
        shown.state = LinkOutcome::State::kAlreadyHosted;
      }
      shown.oldAddress = a.links[k].written;
      // A comma goes before every link but the first, so an article with no links gives
      // "links":[].
      json += (k ? "," : "") + OutcomeJson(shown);
    }
    json += "]}";
  }
  json += "],\n\"summary\":" + summaryJson + "}\n";
  return json;
}

// The run's page (cli/report_pages.h): every article with what became of
// each of its links, in the user's words.
std::string ReportPage(const SiteResult& result, bool dryRun, const std::string& summary) {
  std::vector<RunPageArticle> articles;
  articles.reserve(result.articles.size());
  for (const SiteArticle& a : result.articles) {
    // Each article becomes one RunPageArticle. Each link gets a class (hosted, moved, reused,
    // kept, left) and a text, and every text except the paths comes through Tr or KeptReasonText.
    RunPageArticle page;
    page.path = a.path;
    switch (a.state) {
      case SiteArticle::State::kUnchanged:
        page.stateText = Tr("unchanged");
        break;
      case SiteArticle::State::kChanged:
        page.stateText = Tr("changed");
        break;
      case SiteArticle::State::kWouldChange:
        page.stateText = Tr("would change");
        break;
      case SiteArticle::State::kSkipped:
        page.stateText = Tr("skipped");
        // Only skipped articles carry a reason on the page.
        page.reason = a.shown;
        break;
    }
    for (const FoundLink& found : a.links) {
      RunPageLink link;
      link.oldAddress = TextToUtf8(found.written);
      const LinkOutcome* o = result.OutcomeOf(found);
      // A link with no outcome is shown like one already on the bucket's domain.
      if (o == nullptr || IsOnDomain(found.address, result.domain)) {
        link.stateClass = "hosted";
        link.stateText = Tr("already on the bucket");
      } else if (o->state == LinkOutcome::State::kRelinked) {
        link.newAddress = TextToUtf8(o->newAddress);
        // Any reuse other than kNone, by address or otherwise, is shown as reused from the
        // journal.
        link.stateClass = o->reused == LinkOutcome::Reuse::kNone ? "moved" : "reused";
        link.stateText = o->reused == LinkOutcome::Reuse::kNone
                             ? (dryRun ? Tr("to move") : Tr("moved"))
                             : Tr("reused from the journal");
      } else if (o->state == LinkOutcome::State::kKept) {
        link.stateClass = "kept";
        link.stateText = TextToUtf8(KeptReasonText(*o, Wording::kUserLanguage));
      } else if (o->state == LinkOutcome::State::kSkipped) {
        link.stateClass = "left";
        link.stateText = Tr("host not chosen");
      } else {
        // Any remaining state counts as "to move" in a dry run and as "not moved" otherwise.
        link.stateClass = dryRun ? "moved" : "left";
        link.stateText = dryRun ? Tr("to move") : Tr("not moved");
      }
      page.links.push_back(std::move(link));
    }
    articles.push_back(std::move(page));
  }
  return RunPage(articles, dryRun ? Tr("What a run would do") : Tr("Articles relinked"), summary);
}

// Whether path names an HTML report (by its extension, in any case).
bool IsHtmlReport(const std::string& path) {
  // The last '.' counts only when it comes after the last '/'. So "out.d/report" is not HTML,
  // while "Run.HTML" and "a/b.htm" are.
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "html" || extension == "htm";
}

}  // namespace

bool WantsInPlace(const std::vector<std::string>& args) {
  // Looks at every argument, including those after "--", so a path spelled "--in-place" there also
  // selects this mode.
  return std::find(args.begin(), args.end(), "--in-place") != args.end();
}

int RelinkInPlace(const std::vector<std::string>& args, const Config& config, std::ostream& out,
                  std::ostream& err, bool terminal, const StoreMaker& makeStore) {
  InPlaceOptions options;
  if (const int status = ParseSiteArguments(args, options, out, err); status >= 0) return status;
  // The command as typed is kept in the site options handed to RunSite.
  options.site.command = CommandText(args);
  const SiteOptions& site = options.site;
  // Missing settings are reported before the journal is opened, so a bad configuration never holds
  // the journal.
  const std::vector<std::string> missing = MissingForRelink(config);
  if (!missing.empty()) {
    err << "pelorin relink: " << MissingMessage(missing) << "\n";
    return kExitUsage;
  }
  // Taken before the journal is opened, so the time in the summary includes any wait for another
  // run.
  const auto started = std::chrono::steady_clock::now();

  // The journal first: a second run on it waits briefly, then stops here. A
  // dry run only looks at it, if there is one.
  std::string journalPath =
      options.journal.empty() ? DefaultJournalPath(ProcessEnvironment()) : options.journal;
  if (journalPath.empty()) {
    err << "pelorin relink: "
        << Tr("no place for the journal (HOME is not set); give --journal FILE") << "\n";
    return kExitUsage;
  }
  // A dry run opens the journal read-only. Any other run asks for kOneRun, the hold that makes a
  // second run wait up to kJournalWait (2 s) and then get kBusy.
  JournalOpen opened = SqliteJournal::Open(
      journalPath, JournalScope(config), kJournalWait,
      site.dryRun ? SqliteJournal::Access::kReadOnly : SqliteJournal::Access::kOneRun);
  if (opened.state == JournalOpen::State::kBusy) {
    err << "pelorin relink: "
        << Fill(Tr("another run is using the journal {1}; try again when it has ended"),
                {journalPath})
        << "\n";
    return kExitUsage;
  }
  // kAbsent is accepted; the journal pointer is then null and the run goes on without one.
  if (opened.state != JournalOpen::State::kOpen && opened.state != JournalOpen::State::kAbsent) {
    err << "pelorin relink: " << Fill(Tr("the journal cannot be used: {1}"), {opened.error})
        << "\n";
    return kExitUsage;
  }
  // Null only for a dry run without a journal.
  SqliteJournal* journal = opened.journal.get();

  platform::SleepingMessagePump pump;
  platform::SystemClock clock;
  ProgramServices services(
      config, ChoosePictureFolder(config, ProcessEnvironment(), platform::ProgramFolder()), pump,
      clock, makeStore);

  // From the transfers to the end a signal ends the run at its next step:
  // during the transfers nothing is written, during the writing the article
  // in hand is finished and the rest left as they are.
  std::optional<InterruptWatcher> watcher;
  // Only a run that writes gets a watcher. In a dry run, Signal() is never read and the signal
  // counts as 0.
  if (!site.dryRun) watcher.emplace(pump);
  // The live line is drawn only on a terminal, and never with --quiet or in a dry run.
  SiteProgress progress(err, terminal && !options.quiet && !site.dryRun, pump);
  const SiteResult result = RunSite(site, config, services.parts(), journal, progress);
  // Cleared before any message below, so the messages start on an empty line.
  progress.End();
  if (result.temporariesRemoved > 0) {
    err << "pelorin relink: "
        << Fill(TrCount("removed {1} temporary file left by an earlier run that was stopped",
                        "removed {1} temporary files left by earlier runs that were stopped",
                        result.temporariesRemoved),
                {std::to_string(result.temporariesRemoved)})
        << "\n";
  }
  if (result.end == SiteResult::End::kQuit) {
    const int signal = watcher ? watcher->Signal() : 0;
    err << "pelorin relink: "
        << Fill(TrCount("interrupted; no article was written ({1} picture stored so far is in "
                        "the journal: run again to go on)",
                        "interrupted; no article was written ({1} pictures stored so far are in "
                        "the journal: run again to go on)",
                        result.picturesMoved),
                {std::to_string(result.picturesMoved)})
        << "\n";
    // A caught signal gives 128 plus its number (SIGINT, 2, gives 130). A quit with no recorded
    // signal gives 1.
    return signal != 0 ? 128 + signal : kExitSomeKept;
  }
  if (result.end == SiteResult::End::kNoFolder) {
    // No picture folder: the report's final message is shown, no article was written, and the exit
    // status is 1.
    err << "pelorin relink: " << TextToUtf8(FinalMessage(result.report)) << "\n";
    return kExitSomeKept;
  }
  if (result.goneFromStore > 0) {
    err << "pelorin relink: "
        << Fill(TrCount("{1} picture in the journal was gone from the store and was moved again",
                        "{1} pictures in the journal were gone from the store and were moved "
                        "again",
                        result.goneFromStore),
                {std::to_string(result.goneFromStore)})
        << "\n";
  }
  // Kept pictures are told whatever else is: they need the user.
  for (const LinkOutcome& o : result.report.links) {
    if (o.state == LinkOutcome::State::kKept) {
      err << "pelorin relink: "
          << Fill(Tr("kept {1} ({2})"),
                  {TextToUtf8(o.oldAddress), TextToUtf8(KeptReasonText(o, Wording::kUserLanguage))})
          << "\n";
    }
  }
  for (const SiteArticle& a : result.articles) {
    if (a.state == SiteArticle::State::kSkipped) {
      // The articles the interruption left are told together below.
      if (!a.interrupted)
        err << "pelorin relink: " << Fill(Tr("skipped {1}: {2}"), {a.path, a.shown}) << "\n";
    } else if (site.dryRun) {
      // Sets, so a picture linked several times in one article is counted once.
      std::set<std::string> toMove;
      std::set<std::string> inJournal;
      for (const FoundLink& link : a.links) {
        const LinkOutcome* o = result.OutcomeOf(link);
        // Links with no outcome, links already on the bucket's domain and links to hosts not
        // chosen enter neither count.
        if (o == nullptr || IsOnDomain(link.address, result.domain) ||
            o->state == LinkOutcome::State::kSkipped) {
          continue;
        }
        if (o->state == LinkOutcome::State::kRelinked) {
          // A relinked link is counted only when it was reused by address. A kept link is counted
          // nowhere, and every other state counts as a picture to move.
          if (o->reused == LinkOutcome::Reuse::kAddress) inJournal.insert(link.address);
        } else if (o->state != LinkOutcome::State::kKept) {
          toMove.insert(link.address);
        }
      }
      out << Fill(Tr("{1}: links: {2}, pictures to move: {3}, already in the journal: {4}"),
                  {a.path, std::to_string(a.links.size()), std::to_string(toMove.size()),
                   std::to_string(inJournal.size())})
          << "\n";
    } else if (a.state == SiteArticle::State::kChanged) {
      if (a.names > 1) {
        // Replacing the file gives this name a file of its own.
        err << "pelorin relink: "
            << Fill(Tr("{1} had {2} names (hard links); only this one has the new links, the "
                       "others keep the old text"),
                    {a.path, std::to_string(a.names)})
            << "\n";
      }
      // A backup named other than PATH.orig means PATH.orig already existed, so the user is told
      // where the backup went.
      if (!a.backup.empty() && a.backup != a.path + ".orig") {
        err << "pelorin relink: "
            << Fill(Tr("{1} exists; the backup of {2} is {3}"),
                    {a.path + ".orig", a.path, a.backup})
            << "\n";
      }
    }
  }
  const int signal = watcher ? watcher->Signal() : 0;
  // Shown also when a signal was caught but no article was left unwritten; the count is then 0.
  if (result.notWritten > 0 || signal != 0) {
    err << "pelorin relink: "
        << Fill(TrCount("interrupted; {1} article was not written (run again to go on)",
                        "interrupted; {1} articles were not written (run again to go on)",
                        result.notWritten),
                {std::to_string(result.notWritten)})
        << "\n";
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char time[32];
  // Formatted with one decimal and used both in summaryJson and in the text summary.
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const int articleCount = static_cast<int>(result.articles.size());
  const auto n = [](auto v) { return std::to_string(v); };
  const std::string summaryJson =
      "{\"articles\":" + n(articleCount) + ",\"changed\":" + n(result.changed) +
      ",\"skipped\":" + n(result.skipped) + ",\"notWritten\":" + n(result.notWritten) +
      ",\"picturesMoved\":" + n(result.picturesMoved) +
      ",\"picturesReused\":" + n(result.picturesReused) +
      ",\"picturesToFetch\":" + n(result.picturesToFetch) +
      ",\"linksKept\":" + n(result.keptLinks) + ",\"bytesFetched\":" + n(result.bytesFetched) +
      ",\"bytesStored\":" + n(result.bytesStored) + ",\"seconds\":" + time +
      ",\"interrupted\":" + (signal != 0 ? "true" : "false") + "}";
  // A writing run with a journal but run number 0 was not recorded, so undo has nothing to act on.
  if (!site.dryRun && journal != nullptr && result.run == 0) {
    err << "pelorin relink: "
        << Fill(Tr("this run could not be recorded in the journal {1}; it cannot be undone"),
                {journalPath})
        << "\n";
  }
  if (result.notKept > 0) {
    err << "pelorin relink: "
        << Fill(TrCount("the text of {1} article is too large to keep within undo_limit ({2}); "
                        "undo can turn back its links, but not restore it byte for byte",
                        "the texts of {1} articles are too large to keep within undo_limit ({2}); "
                        "undo can turn back their links, but not restore them byte for byte",
                        result.notKept),
                {std::to_string(result.notKept), Bytes(config.undoLimit)})
        << "\n";
  }
  if (journal != nullptr && journal->RecordFailed()) {
    err << "pelorin relink: "
        << Fill(Tr("some pictures could not be recorded in the journal {1}; a later run moves "
                   "them again"),
                {journalPath})
        << "\n";
  }
  const std::string summary =
      site.dryRun
          ? Fill(Tr("dry run: articles: {1}, would change: {2}; pictures to move: {3}, already "
                    "in the journal: {4}"),
                 {n(articleCount), n(result.changed), n(result.picturesToFetch),
                  n(result.picturesKnown)})
          : Fill(Tr("articles: {1}, changed: {2}, skipped: {3}; pictures moved: {4} ({5}), "
                    "reused from the journal: {6}; links kept: {7}; time: {8} s"),
                 {n(articleCount), n(result.changed), n(result.skipped), n(result.picturesMoved),
                  Bytes(result.bytesStored), n(result.picturesReused), n(result.keptLinks), time});
  if (!options.report.empty()) {
    // Any extension other than .html or .htm gives JSON. Failing to write the report prints a
    // message but leaves the exit status as it is.
    const std::string page = IsHtmlReport(options.report)
                                 ? ReportPage(result, site.dryRun, summary)
                                 : ReportJson(result, result.domain, site.dryRun, summaryJson);
    std::string why;
    if (!WriteWhole(options.report, page, why)) {
      err << "pelorin relink: "
          << Fill(Tr("cannot write the report {1}: {2}"), {options.report, why}) << "\n";
    }
  }
  // --quiet silences only the summary and the undo hint; the warnings above are printed
  // regardless.
  if (!options.quiet) err << summary << "\n";
  if (!options.quiet && result.run > 0 && result.changed > 0) {
    err << Fill(Tr("recorded as run {1}; \"pelorin undo {1}\" puts the articles back"),
                {std::to_string(result.run)})
        << "\n";
  }
  if (signal != 0) return 128 + signal;
  // A signal takes precedence. Otherwise the status is 0 only when no link was kept and no article
  // skipped, and 1 in every other case.
  return result.keptLinks == 0 && result.skipped == 0 ? kExitOk : kExitSomeKept;
}

std::string InPlaceHelp() {
  // The help text, passed through Tr, printed both by --help (exit 0) and after an unexpected
  // argument (exit 2).
  return Tr(
      "  pelorin relink --in-place PATH... [--include GLOB] [--exclude GLOB]\n"
      "                 [--backup] [--journal FILE] [--dry-run]\n"
      "                 [--report FILE.json|FILE.html]\n"
      "                 [--keys time|content|PATTERN] [--max-size BYTES] [--quiet]\n"
      "                 [--no-skip-code] [--local [--root DIR]] [--data-uris]\n"
      "                 [--only-hosts PATTERN,...] [--skip-hosts PATTERN,...]\n"
      "                                 move the pictures of every article (.md,\n"
      "                                 .markdown, .mdx, .html, .htm) under PATH and\n"
      "                                 rewrite each article in place; only regular\n"
      "                                 files of at most --max-size (64M) are read,\n"
      "                                 and links only to files under a PATH;\n"
      "                                 --only-hosts moves only the pictures of those\n"
      "                                 hosts (* and ? as wildcards), --skip-hosts\n"
      "                                 leaves theirs as they are\n");
}

}  // namespace pelorin
