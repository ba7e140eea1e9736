/*
 * Carries out relink --in-place: every article under the given paths has its picture links moved
 * to the configured store and is rewritten where it lies. The order is fixed. Arguments and
 * settings are checked, the journal is opened (read-only for a dry run), and every article is
 * read, checked for writing and scanned before any transfer. The distinct links then go once
 * through RelinkRun, or for a dry run are only looked up in the journal. Last, each article is
 * read again and written whole. Outcomes maps each fetch address to its entry in the run's report,
 * which both the writing loop and the JSON report read. SiteProgress, InterruptWatcher and
 * CountingJournal hook progress, interruption and counting into the run.
 */
#include "cli/site_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

#include "article/addresses.h"
#include "article/article_links.h"
#include "article/front_matter.h"
#include "article/links.h"
#include "base/paths.h"
#include "cli/article_files.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/outcome_json.h"
#include "cli/output_file.h"
#include "cli/progress_line.h"
#include "platform/files.h"
#include "platform/message_pump.h"
#include "platform/shell.h"
#include "run/relink.h"
#include "session/checked_journal.h"
#include "session/messages.h"
#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "session/stores.h"
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// How long a run waits for another run's hold on the journal.
constexpr std::chrono::milliseconds kJournalWait{2000};

// Settings of one in-place run, filled by ParseSiteArguments; tree and hosts are filled by the
// shared TakeTreeOption and TakeHostOption.
struct SiteOptions {
  ArticleTree tree;
  HostOptions hosts;
  std::string journal;  // empty: the usual place
  std::string report;   // empty: none
  bool backup = false;
  bool dryRun = false;
  bool quiet = false;
  bool skipCode = true;  // addresses in Markdown code are no links
  std::string root;      // where paths beginning with "/" start (--local)
};

// The state names written to the JSON report; a value outside the four gives an empty name.
const char* StateName(Article::State state) {
  switch (state) {
    case Article::State::kUnchanged:
      return "unchanged";
    case Article::State::kChanged:
      return "changed";
    case Article::State::kWouldChange:
      return "would-change";
    case Article::State::kSkipped:
      return "skipped";
  }
  return "";
}

int ParseSiteArguments(const std::vector<std::string>& args, SiteOptions& options,
                       std::ostream& out, std::ostream& err) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The shared tree and host options are tried first: a negative result means not theirs, 0
    // means taken, and more than 0 is an exit status to return.
    if (const int taken = TakeTreeOption(args, i, options.tree, err, "relink"); taken >= 0) {
      if (taken > 0) return taken;
      continue;
    }
    if (const int taken = TakeHostOption(args, i, options.hosts, err, "relink"); taken >= 0) {
      if (taken > 0) return taken;
      continue;
    }
    // value takes the next argument into the field; only a missing one is refused, so --report
    // followed by an empty value leaves no report.
    const auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        err << "pelorin relink: " << Fill(Tr("{1} needs a value"), {a}) << "\n";
        return false;
      }
      into = args[++i];
      return true;
    };
    std::string v;
    // --in-place is what chose this command, so here it is only accepted.
    if (a == "--in-place") {
    } else if (a == "--backup") {
      options.backup = true;
    } else if (a == "--dry-run") {
      options.dryRun = true;
    } else if (a == "--skip-code" || a == "--no-skip-code") {
      options.skipCode = a == "--skip-code";
    } else if (a == "--root") {
      if (!value(options.root)) return kExitUsage;
    } else if (a == "-q" || a == "--quiet") {
      options.quiet = true;
    } else if (a == "-v" || a == "--verbose") {
      // -v undoes an earlier -q, so the last of the two wins.
      options.quiet = false;
    } else if (a == "--journal") {
      if (!value(options.journal)) return kExitUsage;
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
      // After -- every remaining argument is a path, even one beginning with -.
      for (++i; i < args.size(); ++i) options.tree.paths.push_back(args[i]);
    } else if (!a.empty() && a[0] != '-') {
      options.tree.paths.push_back(a);
    } else {
      err << "pelorin relink: "
          << Fill(Tr("unexpected argument \"{1}\" with --in-place"), {ShownArgument(a)}) << "\n"
          << InPlaceHelp();
      return kExitUsage;
    }
  }
  // At least one path is required; -1 lets the caller go on.
  if (options.tree.paths.empty()) {
    err << "pelorin relink: " << Tr("--in-place needs at least one file or folder") << "\n";
    return kExitUsage;
  }
  return -1;
}

// Why path cannot be rewritten in place (a message of the catalogue); null
// when it can. A file without any write permission bit counts as read-only
// for everyone, the administrator too.
const char* WhyNotWritable(const std::string& path) {
  // Anything but a regular file, a missing one included, is told as unreadable.
  const platform::FileStatus status = platform::StatusOf(path);
  if (status.kind != platform::FileStatus::Kind::kRegular) return N_("cannot read it");
  // mode & 0222 tests the owner, group and other write bits: a file of mode 0444 is read-only here
  // even where MayWrite would allow it.
  if ((status.mode & 0222) == 0 || !platform::MayWrite(path)) return N_("it is read-only");
  const fs::path parent = PathFromUtf8(path).parent_path();
  // A bare name such as post.md has an empty parent, so the current folder is checked instead; the
  // folder must be writable because the article is replaced there.
  const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
  if (!platform::MayWrite(folder)) return N_("its folder is read-only");
  return nullptr;
}

// The journal of the run, counting what it is told: every picture stored
// (with a key of its own) and its bytes, and every picture whose bytes were
// fetched.
class CountingJournal final : public PictureJournal {
 public:
  explicit CountingJournal(PictureJournal& inner) : inner_(inner) {}
  std::string AddressOf(const std::string& source) override { return inner_.AddressOf(source); }
  std::string AddressOfContent(const std::string& hash) override {
    return inner_.AddressOfContent(hash);
  }
  // Every entry adds its size to fetchedBytes; only an entry with a key, a picture stored anew,
  // adds to stored and storedBytes. The entry is always passed on, and the inner result returned.
  bool Record(const JournalEntry& entry) override {
    fetchedBytes += entry.size;
    if (!entry.key.empty()) {
      ++stored;
      storedBytes += entry.size;
    }
    return inner_.Record(entry);
  }
  // Read by RelinkInPlace after the transfers, for the summary and the interrupt message.
  int stored = 0;
  std::int64_t storedBytes = 0;
  std::int64_t fetchedBytes = 0;

 private:
  PictureJournal& inner_;
};

// Binary units with one decimal. Example: 1023 gives "1023 B", 1536 gives "1.5 KiB", and 3145728
// gives "3.0 MiB"; anything of 1024 KiB or more is told in MiB.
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
class SiteProgress final : public RunEvents {
 public:
  // line_ is handed steady_clock as its clock, from which it works out the rate and the time left.
  SiteProgress(std::ostream& err, bool show, int articles, platform::MessagePump& pump)
      : err_(err),
        show_(show),
        pump_(pump),
        line_([] { return std::chrono::steady_clock::now(); }) {
    // The articles are written at the end of the run: only counted here.
    tally_.counts().articles = articles;
    // articlesDone is -1, not 0: no article is written while this line is shown.
    tally_.counts().articlesDone = -1;
  }
  ~SiteProgress() override { End(); }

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
  // RelinkRun asks this whether to stop; it forwards to the same pump the InterruptWatcher is
  // given.
  bool QuitRequested() override { return pump_.QuitRequested(); }

  // "\r" and ESC [K return to the start of the line and clear it. End also runs from the
  // destructor, so leaving early still clears the line, and a second call writes nothing.
  void End() {
    if (shown_) err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  void Show() {
    // With show false (no terminal, or --quiet) events are still tallied but nothing is drawn.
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

// Writes bytes as path, whole or not at all; with model given the file
// takes its permissions, owner and group.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& why,
                const std::string& model = "") {
  // Open and then Commit; a failure at either leaves why set and returns false. The model's
  // attributes are taken before the bytes are committed.
  OutputFile file;
  if (!file.Open(path, why)) return false;
  if (!model.empty()) file.TakeAttributesOf(model);
  return file.Commit(bytes, why);
}

// A name for the backup of the article at path that names nothing yet:
// path + ".orig", or else ".orig.1", ".orig.2" and so on; empty when none
// of the first hundred is free.
std::string FreeBackupName(const std::string& path) {
  // Tries path.orig, then path.orig.1 up to path.orig.99. Example: with post.md.orig and
  // post.md.orig.1 present, post.md.orig.2 is returned.
  const std::string base = path + ".orig";
  for (int n = 0; n < 100; ++n) {
    const std::string name = n == 0 ? base : base + "." + std::to_string(n);
    // Not even a dangling link: the backup must not be written through one.
    if (platform::StatusOf(name, platform::Links::kDoNotFollow).kind ==
        platform::FileStatus::Kind::kMissing) {
      return name;
    }
  }
  return {};
}

// One link of the report: its outcome in the article, by fetch address.
struct Outcomes {
  // Pointers into RelinkReport::links, valid only while that report lives unchanged. Keyed by
  // fetch address, so one outcome serves every article that links the same picture.
  std::map<std::string, const LinkOutcome*> byAddress;
  const LinkOutcome* Of(const FoundLink& link) const {
    auto it = byAddress.find(link.address);
    return it == byAddress.end() ? nullptr : it->second;
  }
};

// One article object per line. Each link is shown from its outcome, or from a default LinkOutcome
// when it has none (its host not chosen, or on the domain), and a link on the public domain is
// always shown as already hosted. oldAddress is the link as written in this article, not as first
// found.
std::string ReportJson(const std::vector<Article>& articles, const Outcomes& outcomes,
                       const std::string& domain, bool dryRun, const std::string& summaryJson) {
  std::string json = "{\"dryRun\":" + std::string(dryRun ? "true" : "false") + ",\"articles\":[";
  for (size_t i = 0; i < articles.size(); ++i) {
    const Article& a = articles[i];
    json += i ? ",\n" : "\n";
    json += "{\"path\":" + JsonQuotedBytes(a.path) + ",\"state\":\"" + StateName(a.state) + "\"";
    if (!a.reason.empty()) json += ",\"reason\":" + JsonQuoted(Utf8ToText(a.reason));
    // The encoding is named from a.utf8 alone.
    json += ",\"encoding\":\"" + std::string(a.utf8 ? "utf-8" : "gb18030") + "\",\"links\":[";
    for (size_t k = 0; k < a.links.size(); ++k) {
      LinkOutcome shown;
      if (const LinkOutcome* o = outcomes.Of(a.links[k])) shown = *o;
      if (IsOnDomain(a.links[k].address, domain)) {
        shown.state = LinkOutcome::State::kAlreadyHosted;
      }
      shown.oldAddress = a.links[k].written;
      json += (k ? "," : "") + OutcomeJson(shown);
    }
    json += "]}";
  }
  json += "],\n\"summary\":" + summaryJson + "}\n";
  return json;
}

}  // namespace

// True when --in-place is any of the arguments, wherever it stands.
bool WantsInPlace(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--in-place") != args.end();
}

int RelinkInPlace(const std::vector<std::string>& args, const Config& config, std::ostream& out,
                  std::ostream& err, bool terminal, const StoreMaker& makeStore) {
  SiteOptions options;
  // A status of 0 or more (help, or a usage error) ends the command here.
  if (const int status = ParseSiteArguments(args, options, out, err); status >= 0) return status;
  // The store settings are checked before the journal or any article is touched.
  const std::vector<std::string> missing = MissingForRelink(config);
  if (!missing.empty()) {
    err << "pelorin relink: " << MissingMessage(missing) << "\n";
    return kExitUsage;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string domain = PublicDomain(config);

  // The journal first: a second run on it waits briefly, then stops here. A
  // dry run only looks at it, if there is one.
  std::string journalPath =
      options.journal.empty() ? DefaultJournalPath(ProcessEnvironment()) : options.journal;
  if (journalPath.empty()) {
    err << "pelorin relink: "
        << Tr("no place for the journal (HOME is not set); give --journal FILE") << "\n";
    return kExitUsage;
  }
  // A real run takes the journal for one run, waiting up to kJournalWait; a dry run only opens it
  // read-only.
  JournalOpen opened = SqliteJournal::Open(
      journalPath, JournalScope(config), kJournalWait,
      options.dryRun ? SqliteJournal::Access::kReadOnly : SqliteJournal::Access::kOneRun);
  if (opened.state == JournalOpen::State::kBusy) {
    err << "pelorin relink: "
        << Fill(Tr("another run is using the journal {1}; try again when it has ended"),
                {journalPath})
        << "\n";
    return kExitUsage;
  }
  // Only kOpen and kAbsent go on.
  if (opened.state != JournalOpen::State::kOpen && opened.state != JournalOpen::State::kAbsent) {
    err << "pelorin relink: " << Fill(Tr("the journal cannot be used: {1}"), {opened.error})
        << "\n";
    return kExitUsage;
  }
  // Null only for a dry run without a journal.
  SqliteJournal* journal = opened.journal.get();
  // A local picture is known by its bytes only: its file may have changed.
  const auto knownAddress = [&](const std::string& source) {
    // A local source is never looked up, so its picture is always handled anew; with no journal,
    // nothing is known.
    return journal != nullptr && !IsLocalAddress(source) ? journal->AddressOf(source)
                                                         : std::string();
  };

  // Every article is read, and checked for writing, before anything moves.
  TreeFindings findings;
  // findings.temporariesRemoved counts the temporary files of stopped runs that were cleared, told
  // once below.
  std::vector<Article> articles = FindArticles(options.tree, !options.dryRun, findings);
  if (findings.temporariesRemoved > 0) {
    err << "pelorin relink: "
        << Fill(TrCount("removed {1} temporary file left by an earlier run that was stopped",
                        "removed {1} temporary files left by earlier runs that were stopped",
                        findings.temporariesRemoved),
                {std::to_string(findings.temporariesRemoved)})
        << "\n";
  }
  // Local pictures may lie anywhere under the paths given (and the root).
  std::vector<std::string> givenFolders;
  // Only folders among the given paths are kept; a file given alone adds none.
  for (const std::string& given : options.tree.paths) {
    if (platform::StatusOf(given).kind == platform::FileStatus::Kind::kFolder) {
      givenFolders.push_back(given);
    }
  }
  // One listing of the files under them serves every article's embeds.
  const auto vaultFiles = std::make_shared<LocalPictureRules::FileList>();
  // distinct holds each fetch address once, with the first FoundLink seen for it; gathered decides
  // whether an address is new.
  std::vector<FoundLink> distinct;
  std::set<std::string> gathered;
  // The address each article says it is published at, by picture address
  // (for the Referer rule "article").
  std::map<std::string, std::string> articleOf;
  for (Article& a : articles) {
    if (a.state == Article::State::kSkipped) continue;
    std::string bytes;
    // ReadArticle returns null on success; otherwise its reason skips the article, and nothing
    // later reads it.
    if (const char* why = ReadArticle(a.path, options.tree.maxBytes, bytes)) {
      Skip(a, why);
      continue;
    }
    // Whether the bytes are all UTF-8 is decided here, and it decides how the text is decoded now
    // and encoded back when written.
    a.utf8 = FirstNonUtf8Byte(bytes) == std::string_view::npos;
    // Writability is checked only for a real run, so a dry run still counts articles it could not
    // write.
    if (const char* why = options.dryRun ? nullptr : WhyNotWritable(a.path)) {
      Skip(a, why);
      continue;
    }
    const std::string text = TextOf(bytes, a.utf8);
    a.reading.kind = ArticleKindOf(a.path);
    // Code is left out only in Markdown articles, and only while skipCode holds.
    if (options.skipCode && a.reading.kind == ArticleKind::kMarkdown) {
      a.reading.scope = LinkScope::kOutsideMarkdownCode;
    }
    a.reading.local = config.local;
    // With --local, links to files are resolved by rules built from this article, the root and the
    // given folders, and all articles share one file listing.
    if (config.local) {
      a.reading.rules = LocalRulesFor(a.path, options.root, givenFolders);
      a.reading.rules.files = vaultFiles;
    }
    a.links = ArticleLinks(text, a.reading);
    // A picture in several articles goes with the first one's address.
    const std::string page = ArticleUrlOf(text);
    for (const FoundLink& link : a.links) {
      // emplace keeps the first page recorded for an address.
      if (!page.empty()) articleOf.emplace(link.address, page);
      if (gathered.insert(link.address).second) distinct.push_back(link);
    }
  }

  platform::SleepingMessagePump pump;
  platform::SystemClock clock;
  ProgramServices services(
      config, ChoosePictureFolder(config, ProcessEnvironment(), platform::ProgramFolder()), pump,
      clock, makeStore);

  // toFetch and known are counted only in a dry run; the stored and fetched totals only in a real
  // one.
  RelinkReport report;
  Outcomes outcomes;
  int toFetch = 0;
  int known = 0;
  int storedCount = 0;
  std::int64_t storedBytes = 0;
  std::int64_t fetchedBytes = 0;
  // From here to the end a signal ends the run at its next step: during the
  // transfers nothing is written, during the writing the article in hand is
  // finished and the rest left as they are.
  std::optional<InterruptWatcher> watcher;
  const HostChoice hosts(options.hosts.only, options.hosts.skip);
  if (options.dryRun) {
    for (const FoundLink& link : distinct) {
      // On-domain links and hosts not chosen get no outcome, so the articles keep them as written.
      if (IsOnDomain(link.address, domain) || !hosts.Chooses(link.address)) continue;
      LinkOutcome o;
      o.oldAddress = link.written;
      o.fetchAddress = link.address;
      o.newAddress = knownAddress(link.address);
      // A copy the journal knows counts as relinked by address reuse, otherwise as one to fetch; a
      // dry run does not ask the store whether the copy still exists.
      if (!o.newAddress.empty()) {
        o.state = LinkOutcome::State::kRelinked;
        o.reused = LinkOutcome::Reuse::kAddress;
        ++known;
      } else {
        ++toFetch;
      }
      report.links.push_back(std::move(o));
    }
  } else {
    // The copies the journal knows are asked for first, all together: a
    // removed one is moved again.
    AddressCheck check(config.jobs, std::chrono::seconds(15));
    // Journal lookups go through check; an address found gone is forgotten in the journal, so its
    // picture is moved again. CountingJournal wraps this, so every Record that reaches the journal
    // is counted.
    CheckedJournal checked(*journal, check, [journal](const std::string& address) {
      journal->ForgetAddress(address);
    });
    CountingJournal counts(checked);
    // The run takes the program's parts with the counting journal put in, the article pages moved
    // in (not used after) and the host choice.
    RunParts parts = services.parts();
    parts.journal = &counts;
    parts.articleOf = std::move(articleOf);
    parts.hosts = hosts;
    {
      // The known copies of all chosen links are gathered and checked together before any transfer
      // begins.
      std::vector<std::string> knownAddresses;
      for (const FoundLink& link : distinct) {
        if (hosts.Chooses(link.address)) knownAddresses.push_back(knownAddress(link.address));
      }
      check.CheckAll(knownAddresses);
    }
    // The line is drawn only on a terminal without --quiet; its article count is the whole list,
    // skipped ones included.
    SiteProgress progress(err, terminal && !options.quiet, static_cast<int>(articles.size()), pump);
    // The watcher is set just before the transfers and lives to the end of the function.
    watcher.emplace(pump);
    // Each distinct link is handled once; the report holds one outcome per link handled.
    report = RelinkRun(parts, domain).RunLinks(distinct, progress);
    // The progress line is cleared before any message goes to standard error.
    progress.End();
    storedCount = counts.stored;
    storedBytes = counts.storedBytes;
    fetchedBytes = counts.fetchedBytes;
    // Stopped during the transfers: no article has been written yet. The status is 128 plus the
    // signal, e.g. 130 for signal 2, or 1 when no signal was caught.
    if (report.end == RelinkReport::End::kQuit) {
      const int signal = watcher->Signal();
      err << "pelorin relink: "
          << Fill(TrCount("interrupted; no article was written ({1} picture stored so far is in "
                          "the journal: run again to go on)",
                          "interrupted; no article was written ({1} pictures stored so far are in "
                          "the journal: run again to go on)",
                          counts.stored),
                  {std::to_string(counts.stored)})
          << "\n";
      return signal != 0 ? 128 + signal : kExitSomeKept;
    }
    // No picture folder could be had: the run's own final message is told, with exit 1.
    if (report.end == RelinkReport::End::kNoFolder) {
      err << "pelorin relink: " << TextToUtf8(FinalMessage(report)) << "\n";
      return kExitSomeKept;
    }
    // The count comes from the addresses the check found gone before the run.
    if (checked.GoneCount() > 0) {
      err << "pelorin relink: "
          << Fill(TrCount("{1} picture in the journal was gone from the store and was moved again",
                          "{1} pictures in the journal were gone from the store and were moved "
                          "again",
                          checked.GoneCount()),
                  {std::to_string(checked.GoneCount())})
          << "\n";
    }
  }
  // Outcomes points into report.links from here on, and report is not changed after this loop. A
  // kept picture is told once per distinct address.
  for (const LinkOutcome& o : report.links) {
    outcomes.byAddress[o.fetchAddress] = &o;
    // Kept pictures are told whatever else is: they need the user.
    if (o.state == LinkOutcome::State::kKept) {
      err << "pelorin relink: "
          << Fill(Tr("kept {1} ({2})"),
                  {TextToUtf8(o.oldAddress), TextToUtf8(KeptReasonText(o, Wording::kUserLanguage))})
          << "\n";
    }
  }

  // Each article whose links changed is written whole, or not at all.
  int changed = 0;
  int skipped = 0;
  int keptLinks = 0;
  int reusedPictures = 0;
  int notWritten = 0;
  // Counted once per distinct picture, not per article that links it.
  for (const LinkOutcome& o : report.links) {
    if (o.reused != LinkOutcome::Reuse::kNone) ++reusedPictures;
  }
  for (Article& a : articles) {
    // Articles skipped while reading are told here and counted as skipped.
    if (a.state == Article::State::kSkipped) {
      ++skipped;
      err << "pelorin relink: " << Fill(Tr("skipped {1}: {2}"), {a.path, a.shown}) << "\n";
      continue;
    }
    // Checked before each article, so the one being written is always finished; the rest count as
    // not written rather than skipped.
    if (pump.QuitRequested()) {
      // Interrupted: the articles not reached yet stay as they are.
      Skip(a, N_("not written: the run was interrupted"));
      ++notWritten;
      continue;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> toMove;
    std::set<std::string> inJournal;
    // For each link of this article: links with no outcome, on the domain, or skipped are left
    // alone. Relinked ones give a written-to-new pair, kept ones are counted per link in each
    // article, and any other state counts as a picture still to move.
    for (const FoundLink& link : a.links) {
      const LinkOutcome* o = outcomes.Of(link);
      if (o == nullptr || IsOnDomain(link.address, domain) ||
          o->state == LinkOutcome::State::kSkipped) {
        continue;
      }
      if (o->state == LinkOutcome::State::kRelinked) {
        pairs.emplace_back(link.written, o->newAddress);
        // Counts the distinct pictures of this article reused by address from the journal.
        if (o->reused == LinkOutcome::Reuse::kAddress) inJournal.insert(link.address);
      } else if (o->state == LinkOutcome::State::kKept) {
        ++keptLinks;
      } else {
        toMove.insert(link.address);
      }
    }
    // A dry run only tells its counts and marks the article; no file is read again or written.
    if (options.dryRun) {
      out << Fill(Tr("{1}: links: {2}, pictures to move: {3}, already in the journal: {4}"),
                  {a.path, std::to_string(a.links.size()), std::to_string(toMove.size()),
                   std::to_string(inJournal.size())})
          << "\n";
      // The article would change when some link has a new address or a picture still to move.
      if (!pairs.empty() || !toMove.empty()) {
        a.state = Article::State::kWouldChange;
        ++changed;
      }
      continue;
    }
    // Nothing to rewrite: the article keeps its state and is not read again.
    if (pairs.empty()) continue;
    // The article as it is now: edits made during the transfers are kept,
    // and its links are found again.
    std::string bytes;
    // Read again so edits made during the transfers are kept; a file gone or grown past maxBytes
    // is skipped.
    if (const char* unread = ReadArticle(a.path, options.tree.maxBytes, bytes)) {
      Skip(a, unread);
    } else if (a.utf8 && FirstNonUtf8Byte(bytes) != std::string_view::npos) {
      Skip(a, N_("it is no longer UTF-8 text (it was changed during the run)"));
    } else {
      // RewriteArticle gets the text as read now with the same reading settings, so links are
      // found anew in it; pairs map each written form to its new address.
      const std::string rewritten =
          BytesOf(RewriteArticle(TextOf(bytes, a.utf8), a.reading, pairs), a.utf8);
      // Unchanged bytes, e.g. when the links were edited away during the transfers, mean no write
      // and no backup.
      if (rewritten == bytes) continue;
      std::string why;
      OutputFile file;
      // The backup name is found before anything is written.
      const std::string backup = options.backup ? FreeBackupName(a.path) : std::string();
      if (options.backup && backup.empty()) {
        Skip(a, N_("no free name for its backup ({1} and the next hundred exist)"),
             {a.path + ".orig"});
      } else if (options.backup && !WriteWhole(backup, bytes, why, a.path)) {
        // The backup gets the bytes just read and the article's attributes; if writing it fails,
        // the article is not touched.
        Skip(a, N_("cannot write {1}: {2}"), {backup, why});
      } else if (!file.Open(a.path, why) || !file.Commit(rewritten, why)) {
        // A failure to open or commit leaves the article as it was.
        Skip(a, N_("cannot write it: {1}"), {why});
      } else {
        a.state = Article::State::kChanged;
        ++changed;
        // TargetLinks is the count of names the file had before it was replaced.
        if (file.TargetLinks() > 1) {
          // Replacing the file gives this name a file of its own.
          err << "pelorin relink: "
              << Fill(Tr("{1} had {2} names (hard links); only this one has the new links, the "
                         "others keep the old text"),
                      {a.path, std::to_string(file.TargetLinks())})
              << "\n";
        }
        // Told only when path.orig was taken and a numbered name had to be used.
        if (!backup.empty() && backup != a.path + ".orig") {
          err << "pelorin relink: "
              << Fill(Tr("{1} exists; the backup of {2} is {3}"),
                      {a.path + ".orig", a.path, backup})
              << "\n";
        }
        // A written article skips the skipped count below.
        continue;
      }
    }
    // Every branch above that called Skip ends here, and the article is counted and told as
    // skipped.
    ++skipped;
    err << "pelorin relink: " << Fill(Tr("skipped {1}: {2}"), {a.path, a.shown}) << "\n";
  }
  // The signal is read after the writing, so a signal during it still counts; a dry run has no
  // watcher and always reads 0.
  const int signal = watcher ? watcher->Signal() : 0;
  if (notWritten > 0 || signal != 0) {
    err << "pelorin relink: "
        << Fill(TrCount("interrupted; {1} article was not written (run again to go on)",
                        "interrupted; {1} articles were not written (run again to go on)",
                        notWritten),
                {std::to_string(notWritten)})
        << "\n";
  }

  // Seconds since the start, with one decimal, used both in the JSON summary and in the line
  // below.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const int articleCount = static_cast<int>(articles.size());
  // The summary holds only numbers and flags. picturesMoved is the count of stored pictures and
  // picturesToFetch is nonzero only in a dry run.
  const std::string summaryJson =
      "{\"articles\":" + std::to_string(articleCount) + ",\"changed\":" + std::to_string(changed) +
      ",\"skipped\":" + std::to_string(skipped) + ",\"notWritten\":" + std::to_string(notWritten) +
      ",\"picturesMoved\":" + std::to_string(storedCount) +
      ",\"picturesReused\":" + std::to_string(reusedPictures) +
      ",\"picturesToFetch\":" + std::to_string(toFetch) +
      ",\"linksKept\":" + std::to_string(keptLinks) +
      ",\"bytesFetched\":" + std::to_string(fetchedBytes) +
      ",\"bytesStored\":" + std::to_string(storedBytes) + ",\"seconds\":" + time +
      ",\"interrupted\":" + (signal != 0 ? "true" : "false") + "}";
  // The report is written whole or not at all; a failure is told but does not change the exit
  // status.
  if (!options.report.empty()) {
    std::string why;
    if (!WriteWhole(options.report,
                    ReportJson(articles, outcomes, domain, options.dryRun, summaryJson), why)) {
      err << "pelorin relink: "
          << Fill(Tr("cannot write the report {1}: {2}"), {options.report, why}) << "\n";
    }
  }
  // Pictures that could not be recorded are not known to a later run, which therefore moves them
  // again.
  if (journal != nullptr && journal->RecordFailed()) {
    err << "pelorin relink: "
        << Fill(Tr("some pictures could not be recorded in the journal {1}; a later run moves "
                   "them again"),
                {journalPath})
        << "\n";
  }
  // --quiet hides only this summary line; warnings and skips are still told.
  if (!options.quiet) {
    const auto n = [](auto v) { return std::to_string(v); };
    if (options.dryRun) {
      err << Fill(Tr("dry run: articles: {1}, would change: {2}; pictures to move: {3}, already "
                     "in the journal: {4}"),
                  {n(articleCount), n(changed), n(toFetch), n(known)})
          << "\n";
    } else {
      err << Fill(Tr("articles: {1}, changed: {2}, skipped: {3}; pictures moved: {4} ({5}), "
                     "reused from the journal: {6}; links kept: {7}; time: {8} s"),
                  {n(articleCount), n(changed), n(skipped), n(storedCount), Bytes(storedBytes),
                   n(reusedPictures), n(keptLinks), time})
          << "\n";
    }
  }
  // An interrupted run exits with 128 plus the signal even when every article was written.
  if (signal != 0) return 128 + signal;
  // Exit 0 only when no link was kept and no article skipped; otherwise 1.
  return keptLinks == 0 && skipped == 0 ? kExitOk : kExitSomeKept;
}

// The whole help is passed to Tr as one block.
std::string InPlaceHelp() {
  return Tr(
      "  pelorin relink --in-place PATH... [--include GLOB] [--exclude GLOB]\n"
      "                 [--backup] [--journal FILE] [--dry-run] [--report FILE.json]\n"
      "                 [--keys time|content|PATTERN] [--max-size BYTES] [--quiet]\n"
      "                 [--no-skip-code] [--local [--root DIR]]\n"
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
