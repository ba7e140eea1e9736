#include "cli/site_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

#include "article/addresses.h"
#include "article/links.h"
#include "base/paths.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/outcome_json.h"
#include "cli/output_file.h"
#include "cli/progress_line.h"
#include "platform/message_pump.h"
#include "platform/shell.h"
#include "run/relink.h"
#include "session/messages.h"
#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// How long a run waits for another run's hold on the journal.
constexpr std::chrono::milliseconds kJournalWait{2000};

struct SiteOptions {
  std::vector<std::string> paths;
  std::vector<std::string> include = {"*.md", "*.markdown", "*.html", "*.htm"};
  std::vector<std::string> exclude;
  std::string journal;  // empty: the usual place
  std::string report;   // empty: none
  bool backup = false;
  bool dryRun = false;
  bool quiet = false;
  KeyNaming keys = KeyNaming::kTimeStamp;
};

// What became of one article.
struct Article {
  enum class State { kUnchanged, kChanged, kWouldChange, kSkipped };
  std::string path;
  bool utf8 = true;
  State state = State::kUnchanged;
  std::string reason;  // kSkipped: why, in English (the report's words)
  std::string shown;   // the same in the user's language
  // Its links as the text spells them, in order.
  std::vector<FoundLink> links;
};

// Marks a as skipped for the reason why (a message of the catalogue) with
// its places filled by args.
void Skip(Article& a, const char* why, std::initializer_list<std::string_view> args = {}) {
  a.state = Article::State::kSkipped;
  a.reason = Fill(why, args);
  a.shown = Fill(Tr(why), args);
}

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
  bool defaultIncludes = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        err << "pelorin relink: " << Fill(Tr("{1} needs a value"), {a}) << "\n";
        return false;
      }
      into = args[++i];
      return true;
    };
    std::string v;
    if (a == "--in-place") {
    } else if (a == "--backup") {
      options.backup = true;
    } else if (a == "--dry-run") {
      options.dryRun = true;
    } else if (a == "-q" || a == "--quiet") {
      options.quiet = true;
    } else if (a == "-v" || a == "--verbose") {
      options.quiet = false;
    } else if (a == "--include" || a == "--exclude") {
      if (!value(v)) return kExitUsage;
      if (a == "--include") {
        // Includes given replace the usual ones.
        if (std::exchange(defaultIncludes, false)) options.include.clear();
        options.include.push_back(v);
      } else {
        options.exclude.push_back(v);
      }
    } else if (a == "--journal") {
      if (!value(options.journal)) return kExitUsage;
    } else if (a == "--report") {
      if (!value(options.report)) return kExitUsage;
    } else if (a == "--keys") {
      if (!value(v)) return kExitUsage;
      if (v == "content") {
        options.keys = KeyNaming::kContent;
      } else if (v == "time" || v == "timestamp") {
        options.keys = KeyNaming::kTimeStamp;
      } else {
        err << "pelorin relink: "
            << Fill(Tr("unknown key naming \"{1}\" (time or content)"), {ShownArgument(v)}) << "\n";
        return kExitUsage;
      }
    } else if (a == "-h" || a == "--help") {
      out << InPlaceHelp();
      return kExitOk;
    } else if (a == "--") {
      for (++i; i < args.size(); ++i) options.paths.push_back(args[i]);
    } else if (!a.empty() && a[0] != '-') {
      options.paths.push_back(a);
    } else {
      err << "pelorin relink: "
          << Fill(Tr("unexpected argument \"{1}\" with --in-place"), {ShownArgument(a)}) << "\n"
          << InPlaceHelp();
      return kExitUsage;
    }
  }
  if (options.paths.empty()) {
    err << "pelorin relink: " << Tr("--in-place needs at least one file or folder") << "\n";
    return kExitUsage;
  }
  return -1;
}

bool Matches(const std::vector<std::string>& globs, const std::string& name,
             const std::string& relative) {
  for (const std::string& g : globs) {
    if (platform::WildcardMatch(g, name) || platform::WildcardMatch(g, relative)) return true;
  }
  return false;
}

// The articles under options.paths, each once, in the order given (a
// folder's files in byte order of their paths). Paths that do not exist
// become skipped articles.
std::vector<Article> FindArticles(const SiteOptions& options) {
  std::vector<Article> articles;
  std::set<std::string> seen;
  const auto add = [&](const std::string& path) {
    if (!seen.insert(path).second) return;
    Article a;
    a.path = path;
    articles.push_back(std::move(a));
  };
  for (const std::string& given : options.paths) {
    std::error_code ec;
    const fs::path root = PathFromUtf8(given);
    if (!fs::is_directory(root, ec)) {
      const std::string name = Utf8FromPath(root.filename());
      if (!Matches(options.exclude, name, name)) add(given);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = Utf8FromPath(it->path().filename());
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      // Symbolic links count as what they point at; one that points nowhere
      // is an article that cannot be read.
      if (it->is_directory(ec) || !(it->is_regular_file(ec) || it->is_symlink(ec))) continue;
      const std::string relative = Utf8FromPath(it->path().lexically_relative(root));
      if (!Matches(options.include, name, relative)) continue;
      if (Matches(options.exclude, name, relative)) continue;
      found.push_back(Utf8FromPath(it->path()));
    }
    std::sort(found.begin(), found.end());
    for (const std::string& path : found) add(path);
  }
  return articles;
}

bool ReadBytes(const std::string& path, std::string& bytes) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return !in.bad();
}

// Why path cannot be rewritten in place (a message of the catalogue); null
// when it can. A file without any write permission bit counts as read-only
// for everyone, the administrator too.
const char* WhyNotWritable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return N_("cannot read it");
  if ((info.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) {
    return N_("it is read-only");
  }
  const fs::path parent = PathFromUtf8(path).parent_path();
  const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return N_("its folder is read-only");
  return nullptr;
}

// An article's text from its bytes: UTF-8 when they are UTF-8, GB18030
// otherwise (the text's own form, kept byte for byte).
std::string TextOf(const std::string& bytes, bool utf8) {
  return utf8 ? Utf8ToText(bytes) : bytes;
}
std::string BytesOf(const std::string& text, bool utf8) {
  return utf8 ? TextToUtf8(text) : text;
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
  bool Record(const JournalEntry& entry) override {
    fetchedBytes += entry.size;
    if (!entry.key.empty()) {
      ++stored;
      storedBytes += entry.size;
    }
    return inner_.Record(entry);
  }
  int stored = 0;
  std::int64_t storedBytes = 0;
  std::int64_t fetchedBytes = 0;

 private:
  PictureJournal& inner_;
};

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
  SiteProgress(std::ostream& err, bool show, int articles, platform::MessagePump& pump)
      : err_(err),
        show_(show),
        pump_(pump),
        line_([] { return std::chrono::steady_clock::now(); }) {
    // The articles are written at the end of the run: only counted here.
    tally_.counts().articles = articles;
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
  bool QuitRequested() override { return pump_.QuitRequested(); }

  void End() {
    if (shown_) err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  void Show() {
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

// Writes bytes as path, whole or not at all; with mode set (nonzero) the
// file gets that mode.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& why,
                mode_t mode = 0) {
  OutputFile file;
  if (!file.Open(path, why) || !file.Commit(bytes, why)) return false;
  if (mode != 0 && ::chmod(path.c_str(), mode) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// One link of the report: its outcome in the article, by fetch address.
struct Outcomes {
  std::map<std::string, const LinkOutcome*> byAddress;
  const LinkOutcome* Of(const FoundLink& link) const {
    auto it = byAddress.find(link.address);
    return it == byAddress.end() ? nullptr : it->second;
  }
};

std::string ReportJson(const std::vector<Article>& articles, const Outcomes& outcomes,
                       const std::string& domain, bool dryRun, const std::string& summaryJson) {
  std::string json = "{\"dryRun\":" + std::string(dryRun ? "true" : "false") + ",\"articles\":[";
  for (size_t i = 0; i < articles.size(); ++i) {
    const Article& a = articles[i];
    json += i ? ",\n" : "\n";
    json +=
        "{\"path\":" + JsonQuoted(Utf8ToText(a.path)) + ",\"state\":\"" + StateName(a.state) + "\"";
    if (!a.reason.empty()) json += ",\"reason\":" + JsonQuoted(Utf8ToText(a.reason));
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

bool WantsInPlace(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--in-place") != args.end();
}

int RelinkInPlace(const std::vector<std::string>& args, const Config& config, std::ostream& out,
                  std::ostream& err, bool terminal, const StoreMaker& makeStore) {
  SiteOptions options;
  if (const int status = ParseSiteArguments(args, options, out, err); status >= 0) return status;
  const std::vector<std::string> missing = MissingForRelink(config);
  if (!missing.empty()) {
    err << "pelorin relink: " << MissingMessage(missing) << "\n";
    return kExitUsage;
  }
  const auto started = std::chrono::steady_clock::now();

  // The journal first: a second run on it waits briefly, then stops here.
  std::string journalPath =
      options.journal.empty() ? DefaultJournalPath(ProcessEnvironment()) : options.journal;
  if (journalPath.empty()) {
    err << "pelorin relink: "
        << Tr("no place for the journal (HOME is not set); give --journal FILE") << "\n";
    return kExitUsage;
  }
  JournalOpen opened = SqliteJournal::Open(journalPath, JournalScope(config), kJournalWait);
  if (opened.state == JournalOpen::State::kBusy) {
    err << "pelorin relink: "
        << Fill(Tr("another run is using the journal {1}; try again when it has ended"),
                {journalPath})
        << "\n";
    return kExitUsage;
  }
  if (opened.state != JournalOpen::State::kOpen) {
    err << "pelorin relink: " << Fill(Tr("the journal cannot be used: {1}"), {opened.error})
        << "\n";
    return kExitUsage;
  }
  SqliteJournal& journal = *opened.journal;

  // Every article is read, and checked for writing, before anything moves.
  std::vector<Article> articles = FindArticles(options);
  std::vector<FoundLink> distinct;
  std::set<std::string> gathered;
  for (Article& a : articles) {
    std::string bytes;
    if (!ReadBytes(a.path, bytes)) {
      Skip(a, N_("cannot read it"));
      continue;
    }
    a.utf8 = FirstNonUtf8Byte(bytes) == std::string_view::npos;
    if (const char* why = options.dryRun ? nullptr : WhyNotWritable(a.path)) {
      Skip(a, why);
      continue;
    }
    a.links = CollectLinks(TextOf(bytes, a.utf8));
    for (const FoundLink& link : a.links) {
      if (gathered.insert(link.address).second) distinct.push_back(link);
    }
  }

  platform::SleepingMessagePump pump;
  platform::SystemClock clock;
  ProgramServices services(
      config, ChoosePictureFolder(config, ProcessEnvironment(), platform::ProgramFolder()), pump,
      clock, makeStore);
  CountingJournal counts(journal);
  RunParts parts = services.parts();
  parts.journal = &counts;
  parts.keys = options.keys;

  RelinkReport report;
  Outcomes outcomes;
  int toFetch = 0;
  int known = 0;
  if (options.dryRun) {
    for (const FoundLink& link : distinct) {
      if (IsOnDomain(link.address, config.domain)) continue;
      LinkOutcome o;
      o.oldAddress = link.written;
      o.fetchAddress = link.address;
      o.newAddress = journal.AddressOf(link.address);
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
    SiteProgress progress(err, terminal && !options.quiet, static_cast<int>(articles.size()), pump);
    int interruption = 0;
    {
      InterruptWatcher watcher(pump);
      report = RelinkRun(parts, config.domain).RunLinks(distinct, progress);
      interruption = watcher.Signal();
    }
    progress.End();
    if (report.end == RelinkReport::End::kQuit) {
      err << "pelorin relink: "
          << Fill(TrCount("interrupted; no article was written ({1} picture stored so far is in "
                          "the journal: run again to go on)",
                          "interrupted; no article was written ({1} pictures stored so far are in "
                          "the journal: run again to go on)",
                          counts.stored),
                  {std::to_string(counts.stored)})
          << "\n";
      return interruption != 0 ? 128 + interruption : kExitSomeKept;
    }
    if (report.end == RelinkReport::End::kNoFolder) {
      err << "pelorin relink: " << TextToUtf8(FinalMessage(report)) << "\n";
      return kExitSomeKept;
    }
  }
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
  for (const LinkOutcome& o : report.links) {
    if (o.reused != LinkOutcome::Reuse::kNone) ++reusedPictures;
  }
  for (Article& a : articles) {
    if (a.state == Article::State::kSkipped) {
      ++skipped;
      err << "pelorin relink: " << Fill(Tr("skipped {1}: {2}"), {a.path, a.shown}) << "\n";
      continue;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> toMove;
    std::set<std::string> inJournal;
    for (const FoundLink& link : a.links) {
      const LinkOutcome* o = outcomes.Of(link);
      if (o == nullptr || IsOnDomain(link.address, config.domain)) continue;
      if (o->state == LinkOutcome::State::kRelinked) {
        pairs.emplace_back(link.written, o->newAddress);
        if (o->reused == LinkOutcome::Reuse::kAddress) inJournal.insert(link.address);
      } else if (o->state == LinkOutcome::State::kKept) {
        ++keptLinks;
      } else {
        toMove.insert(link.address);
      }
    }
    if (options.dryRun) {
      out << Fill(Tr("{1}: links: {2}, pictures to move: {3}, already in the journal: {4}"),
                  {a.path, std::to_string(a.links.size()), std::to_string(toMove.size()),
                   std::to_string(inJournal.size())})
          << "\n";
      if (!pairs.empty() || !toMove.empty()) {
        a.state = Article::State::kWouldChange;
        ++changed;
      }
      continue;
    }
    if (pairs.empty()) continue;
    // The article as it is now: edits made during the transfers are kept,
    // and its links are found again.
    std::string bytes;
    if (!ReadBytes(a.path, bytes) ||
        (a.utf8 && FirstNonUtf8Byte(bytes) != std::string_view::npos)) {
      Skip(a, N_("cannot read it again"));
    } else {
      const std::string rewritten = BytesOf(RewriteLinks(TextOf(bytes, a.utf8), pairs), a.utf8);
      std::string why;
      struct stat info {};
      const mode_t mode = ::stat(a.path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
      const std::string backup = a.path + ".orig";
      if (rewritten == bytes) {
        continue;
      } else if (options.backup && ::access(backup.c_str(), F_OK) != 0 &&
                 !WriteWhole(backup, bytes, why, mode)) {
        // An existing backup is the older original: it is kept.
        Skip(a, N_("cannot write {1}: {2}"), {backup, why});
      } else if (!WriteWhole(a.path, rewritten, why)) {
        Skip(a, N_("cannot write it: {1}"), {why});
      } else {
        a.state = Article::State::kChanged;
        ++changed;
        continue;
      }
    }
    ++skipped;
    err << "pelorin relink: " << Fill(Tr("skipped {1}: {2}"), {a.path, a.shown}) << "\n";
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const int articleCount = static_cast<int>(articles.size());
  const std::string summaryJson =
      "{\"articles\":" + std::to_string(articleCount) + ",\"changed\":" + std::to_string(changed) +
      ",\"skipped\":" + std::to_string(skipped) +
      ",\"picturesMoved\":" + std::to_string(counts.stored) +
      ",\"picturesReused\":" + std::to_string(reusedPictures) +
      ",\"picturesToFetch\":" + std::to_string(toFetch) +
      ",\"linksKept\":" + std::to_string(keptLinks) +
      ",\"bytesFetched\":" + std::to_string(counts.fetchedBytes) +
      ",\"bytesStored\":" + std::to_string(counts.storedBytes) + ",\"seconds\":" + time + "}";
  if (!options.report.empty()) {
    std::string why;
    if (!WriteWhole(options.report,
                    ReportJson(articles, outcomes, config.domain, options.dryRun, summaryJson),
                    why)) {
      err << "pelorin relink: "
          << Fill(Tr("cannot write the report {1}: {2}"), {options.report, why}) << "\n";
    }
  }
  if (journal.RecordFailed()) {
    err << "pelorin relink: "
        << Fill(Tr("some pictures could not be recorded in the journal {1}; a later run moves "
                   "them again"),
                {journalPath})
        << "\n";
  }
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
                  {n(articleCount), n(changed), n(skipped), n(counts.stored),
                   Bytes(counts.storedBytes), n(reusedPictures), n(keptLinks), time})
          << "\n";
    }
  }
  return keptLinks == 0 && skipped == 0 ? kExitOk : kExitSomeKept;
}

std::string InPlaceHelp() {
  return Tr(
      "  pelorin relink --in-place PATH... [--include GLOB] [--exclude GLOB]\n"
      "                 [--backup] [--journal FILE] [--dry-run] [--report FILE.json]\n"
      "                 [--keys time|content] [--quiet]\n"
      "                                 move the pictures of every article (.md,\n"
      "                                 .markdown, .html, .htm) under PATH and\n"
      "                                 rewrite each article in place\n");
}

}  // namespace pelorin
