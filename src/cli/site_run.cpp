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
#include "article/front_matter.h"
#include "article/links.h"
#include "base/paths.h"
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
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// How long a run waits for another run's hold on the journal.
constexpr std::chrono::milliseconds kJournalWait{2000};

// The usual limit on an article's size: far above any article written by
// hand, far below what would exhaust memory.
constexpr std::int64_t kDefaultMaxArticleBytes = std::int64_t{64} << 20;

struct SiteOptions {
  std::vector<std::string> paths;
  std::vector<std::string> include = {"*.md", "*.markdown", "*.html", "*.htm"};
  std::vector<std::string> exclude;
  std::string journal;  // empty: the usual place
  std::string report;   // empty: none
  bool backup = false;
  bool dryRun = false;
  bool quiet = false;
  std::int64_t maxBytes = kDefaultMaxArticleBytes;
};

// What became of one article.
struct Article {
  enum class State { kUnchanged, kChanged, kWouldChange, kSkipped };
  // Its real path (links and "." and ".." resolved); as given when it has
  // none (a dangling link).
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

// A size as --max-size takes it: digits, optionally followed by k, M or G
// (units of 1024); at least one byte.
bool ParseSize(const std::string& text, std::int64_t& bytes) {
  std::size_t digits = 0;
  std::int64_t n = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (n > (std::int64_t{1} << 40)) return false;
    n = n * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || n == 0) return false;
  const std::string unit = text.substr(digits);
  int shift = 0;
  if (unit == "k" || unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return false;
  }
  bytes = n << shift;
  return true;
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
      if (options.journal.empty()) {
        err << "pelorin relink: " << Tr("--journal needs a file name") << "\n";
        return kExitUsage;
      }
    } else if (a == "--max-size") {
      if (!value(v)) return kExitUsage;
      if (!ParseSize(v, options.maxBytes)) {
        err << "pelorin relink: "
            << Fill(Tr("--max-size takes a size in bytes (a number, with k, M or G after it for "
                       "units of 1024), not \"{1}\""),
                    {ShownArgument(v)})
            << "\n";
        return kExitUsage;
      }
    } else if (a == "--report") {
      if (!value(options.report)) return kExitUsage;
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

// What FindArticles found beside the articles.
struct TreeFindings {
  int temporariesRemoved = 0;  // temporary files left by killed runs
};

// Whether real (a real path) lies inside one of the folders of roots or is
// one of its files.
bool InsideGiven(const std::string& real, const std::vector<std::string>& folders,
                 const std::set<std::string>& files) {
  if (files.count(real)) return true;
  for (const std::string& folder : folders) {
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (real.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The articles under options.paths, each once by its real path, in the
// order given (a folder's files in byte order of their paths). Only regular
// files are articles; a symbolic link counts as the file it leads to when
// that is a regular file inside a path given. Paths that do not exist,
// links that lead elsewhere and special files named like articles become
// skipped articles. Unless dryRun, temporary files that a killed run left
// beside the articles are removed (counted in findings).
std::vector<Article> FindArticles(const SiteOptions& options, TreeFindings& findings) {
  using platform::FileStatus;
  std::vector<Article> articles;
  std::set<std::string> seen;
  const auto add = [&](const std::string& path, const char* why = nullptr) {
    if (!seen.insert(path).second) return;
    Article a;
    a.path = path;
    if (why != nullptr) Skip(a, why);
    articles.push_back(std::move(a));
  };
  const auto real = [](const fs::path& path) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? std::string() : Utf8FromPath(resolved);
  };
  const auto removeIfLeft = [&](const std::string& path) {
    if (!options.dryRun && OutputFile::IsLeftTemporary(path) && platform::RemoveFile(path) == 0) {
      ++findings.temporariesRemoved;
    }
  };
  // The paths given, resolved: where a link may lead.
  std::vector<std::string> folders;
  std::set<std::string> files;
  for (const std::string& given : options.paths) {
    const std::string resolved = real(PathFromUtf8(given));
    if (resolved.empty()) continue;
    (platform::StatusOf(resolved).kind == FileStatus::Kind::kFolder ? folders.push_back(resolved)
                                                                    : (void)files.insert(resolved));
  }
  // The article that path (found in a folder, or given) stands for.
  const auto consider = [&](const std::string& path) {
    const FileStatus own = platform::StatusOf(path, platform::Links::kDoNotFollow);
    if (own.kind == FileStatus::Kind::kRegular) {
      const std::string resolved = real(PathFromUtf8(path));
      add(resolved.empty() ? path : resolved);
      return;
    }
    if (own.kind != FileStatus::Kind::kLink) {
      add(path, own.kind == FileStatus::Kind::kMissing ? N_("cannot read it")
                                                       : N_("it is not a regular file"));
      return;
    }
    const std::string resolved = real(PathFromUtf8(path));
    if (resolved.empty()) {
      add(path, N_("cannot read it"));
    } else if (platform::StatusOf(resolved).kind != FileStatus::Kind::kRegular) {
      add(path, N_("it is not a regular file"));
    } else if (!InsideGiven(resolved, folders, files)) {
      add(path, N_("it is a link to a file outside the paths given"));
    } else {
      add(resolved);
    }
  };
  for (const std::string& given : options.paths) {
    std::error_code ec;
    const fs::path root = PathFromUtf8(given);
    const std::string realRoot = real(root);
    if (realRoot.empty() || platform::StatusOf(realRoot).kind != FileStatus::Kind::kFolder) {
      const std::string name = Utf8FromPath(root.filename());
      if (Matches(options.exclude, name, name)) continue;
      if (!realRoot.empty()) {
        // Temporary files of this article that a killed run left.
        const fs::path parent = PathFromUtf8(realRoot).parent_path();
        const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
        const std::string base = Utf8FromPath(PathFromUtf8(realRoot).filename());
        for (const std::string& left : platform::ListFolder(folder, "." + base + ".*")) {
          removeIfLeft(folder + "/" + left);
        }
      }
      consider(given);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(PathFromUtf8(realRoot),
                                        fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = Utf8FromPath(it->path().filename());
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory(ec)) {
          it.disable_recursion_pending();
        } else {
          removeIfLeft(Utf8FromPath(it->path()));
        }
        continue;
      }
      // Folders are walked, not followed through links.
      if (it->is_directory(ec)) continue;
      const std::string relative = Utf8FromPath(it->path().lexically_relative(realRoot));
      if (!Matches(options.include, name, relative)) continue;
      if (Matches(options.exclude, name, relative)) continue;
      found.push_back(Utf8FromPath(it->path()));
    }
    std::sort(found.begin(), found.end());
    for (const std::string& path : found) consider(path);
  }
  return articles;
}

// Reads the article at path (a real path) into bytes; the reason it cannot
// be (a message of the catalogue), or null.
const char* ReadArticle(const std::string& path, std::int64_t maxBytes, std::string& bytes) {
  int error = 0;
  switch (platform::ReadRegularFile(path, maxBytes, bytes, error)) {
    case platform::ReadState::kRead:
      return nullptr;
    case platform::ReadState::kNotRegular:
      return N_("it is not a regular file");
    case platform::ReadState::kTooLarge:
      return N_("it is larger than --max-size");
    case platform::ReadState::kFailed:
      break;
  }
  return N_("cannot read it");
}

// Why path cannot be rewritten in place (a message of the catalogue); null
// when it can. A file without any write permission bit counts as read-only
// for everyone, the administrator too.
const char* WhyNotWritable(const std::string& path) {
  const platform::FileStatus status = platform::StatusOf(path);
  if (status.kind != platform::FileStatus::Kind::kRegular) return N_("cannot read it");
  if ((status.mode & 0222) == 0 || !platform::MayWrite(path)) return N_("it is read-only");
  const fs::path parent = PathFromUtf8(path).parent_path();
  const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
  if (!platform::MayWrite(folder)) return N_("its folder is read-only");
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

// Writes bytes as path, whole or not at all; with model given the file
// takes its permissions, owner and group.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& why,
                const std::string& model = "") {
  OutputFile file;
  if (!file.Open(path, why)) return false;
  if (!model.empty()) file.TakeAttributesOf(model);
  return file.Commit(bytes, why);
}

// A name for the backup of the article at path that names nothing yet:
// path + ".orig", or else ".orig.1", ".orig.2" and so on; empty when none
// of the first hundred is free.
std::string FreeBackupName(const std::string& path) {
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
    json += "{\"path\":" + JsonQuotedBytes(a.path) + ",\"state\":\"" + StateName(a.state) + "\"";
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

  // The journal first: a second run on it waits briefly, then stops here. A
  // dry run only looks at it, if there is one.
  std::string journalPath =
      options.journal.empty() ? DefaultJournalPath(ProcessEnvironment()) : options.journal;
  if (journalPath.empty()) {
    err << "pelorin relink: "
        << Tr("no place for the journal (HOME is not set); give --journal FILE") << "\n";
    return kExitUsage;
  }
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
  if (opened.state != JournalOpen::State::kOpen && opened.state != JournalOpen::State::kAbsent) {
    err << "pelorin relink: " << Fill(Tr("the journal cannot be used: {1}"), {opened.error})
        << "\n";
    return kExitUsage;
  }
  // Null only for a dry run without a journal.
  SqliteJournal* journal = opened.journal.get();
  const auto knownAddress = [&](const std::string& source) {
    return journal != nullptr ? journal->AddressOf(source) : std::string();
  };

  // Every article is read, and checked for writing, before anything moves.
  TreeFindings findings;
  std::vector<Article> articles = FindArticles(options, findings);
  if (findings.temporariesRemoved > 0) {
    err << "pelorin relink: "
        << Fill(TrCount("removed {1} temporary file left by an earlier run that was stopped",
                        "removed {1} temporary files left by earlier runs that were stopped",
                        findings.temporariesRemoved),
                {std::to_string(findings.temporariesRemoved)})
        << "\n";
  }
  std::vector<FoundLink> distinct;
  std::set<std::string> gathered;
  // The address each article says it is published at, by picture address
  // (for the Referer rule "article").
  std::map<std::string, std::string> articleOf;
  for (Article& a : articles) {
    if (a.state == Article::State::kSkipped) continue;
    std::string bytes;
    if (const char* why = ReadArticle(a.path, options.maxBytes, bytes)) {
      Skip(a, why);
      continue;
    }
    a.utf8 = FirstNonUtf8Byte(bytes) == std::string_view::npos;
    if (const char* why = options.dryRun ? nullptr : WhyNotWritable(a.path)) {
      Skip(a, why);
      continue;
    }
    const std::string text = TextOf(bytes, a.utf8);
    a.links = CollectLinks(text);
    // A picture in several articles goes with the first one's address.
    const std::string page = ArticleUrlOf(text);
    for (const FoundLink& link : a.links) {
      if (!page.empty()) articleOf.emplace(link.address, page);
      if (gathered.insert(link.address).second) distinct.push_back(link);
    }
  }

  platform::SleepingMessagePump pump;
  platform::SystemClock clock;
  ProgramServices services(
      config, ChoosePictureFolder(config, ProcessEnvironment(), platform::ProgramFolder()), pump,
      clock, makeStore);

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
  if (options.dryRun) {
    for (const FoundLink& link : distinct) {
      if (IsOnDomain(link.address, config.domain)) continue;
      LinkOutcome o;
      o.oldAddress = link.written;
      o.fetchAddress = link.address;
      o.newAddress = knownAddress(link.address);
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
    CheckedJournal checked(*journal, check, [journal](const std::string& address) {
      journal->ForgetAddress(address);
    });
    CountingJournal counts(checked);
    RunParts parts = services.parts();
    parts.journal = &counts;
    parts.articleOf = std::move(articleOf);
    {
      std::vector<std::string> knownAddresses;
      for (const FoundLink& link : distinct) knownAddresses.push_back(knownAddress(link.address));
      check.CheckAll(knownAddresses);
    }
    SiteProgress progress(err, terminal && !options.quiet, static_cast<int>(articles.size()), pump);
    watcher.emplace(pump);
    report = RelinkRun(parts, config.domain).RunLinks(distinct, progress);
    progress.End();
    storedCount = counts.stored;
    storedBytes = counts.storedBytes;
    fetchedBytes = counts.fetchedBytes;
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
    if (report.end == RelinkReport::End::kNoFolder) {
      err << "pelorin relink: " << TextToUtf8(FinalMessage(report)) << "\n";
      return kExitSomeKept;
    }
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
  for (const LinkOutcome& o : report.links) {
    if (o.reused != LinkOutcome::Reuse::kNone) ++reusedPictures;
  }
  for (Article& a : articles) {
    if (a.state == Article::State::kSkipped) {
      ++skipped;
      err << "pelorin relink: " << Fill(Tr("skipped {1}: {2}"), {a.path, a.shown}) << "\n";
      continue;
    }
    if (pump.QuitRequested()) {
      // Interrupted: the articles not reached yet stay as they are.
      Skip(a, N_("not written: the run was interrupted"));
      ++notWritten;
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
    if (const char* unread = ReadArticle(a.path, options.maxBytes, bytes)) {
      Skip(a, unread);
    } else if (a.utf8 && FirstNonUtf8Byte(bytes) != std::string_view::npos) {
      Skip(a, N_("it is no longer UTF-8 text (it was changed during the run)"));
    } else {
      const std::string rewritten = BytesOf(RewriteLinks(TextOf(bytes, a.utf8), pairs), a.utf8);
      if (rewritten == bytes) continue;
      std::string why;
      OutputFile file;
      const std::string backup = options.backup ? FreeBackupName(a.path) : std::string();
      if (options.backup && backup.empty()) {
        Skip(a, N_("no free name for its backup ({1} and the next hundred exist)"),
             {a.path + ".orig"});
      } else if (options.backup && !WriteWhole(backup, bytes, why, a.path)) {
        Skip(a, N_("cannot write {1}: {2}"), {backup, why});
      } else if (!file.Open(a.path, why) || !file.Commit(rewritten, why)) {
        Skip(a, N_("cannot write it: {1}"), {why});
      } else {
        a.state = Article::State::kChanged;
        ++changed;
        if (file.TargetLinks() > 1) {
          // Replacing the file gives this name a file of its own.
          err << "pelorin relink: "
              << Fill(Tr("{1} had {2} names (hard links); only this one has the new links, the "
                         "others keep the old text"),
                      {a.path, std::to_string(file.TargetLinks())})
              << "\n";
        }
        if (!backup.empty() && backup != a.path + ".orig") {
          err << "pelorin relink: "
              << Fill(Tr("{1} exists; the backup of {2} is {3}"),
                      {a.path + ".orig", a.path, backup})
              << "\n";
        }
        continue;
      }
    }
    ++skipped;
    err << "pelorin relink: " << Fill(Tr("skipped {1}: {2}"), {a.path, a.shown}) << "\n";
  }
  const int signal = watcher ? watcher->Signal() : 0;
  if (notWritten > 0 || signal != 0) {
    err << "pelorin relink: "
        << Fill(TrCount("interrupted; {1} article was not written (run again to go on)",
                        "interrupted; {1} articles were not written (run again to go on)",
                        notWritten),
                {std::to_string(notWritten)})
        << "\n";
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const int articleCount = static_cast<int>(articles.size());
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
  if (!options.report.empty()) {
    std::string why;
    if (!WriteWhole(options.report,
                    ReportJson(articles, outcomes, config.domain, options.dryRun, summaryJson),
                    why)) {
      err << "pelorin relink: "
          << Fill(Tr("cannot write the report {1}: {2}"), {options.report, why}) << "\n";
    }
  }
  if (journal != nullptr && journal->RecordFailed()) {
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
                  {n(articleCount), n(changed), n(skipped), n(storedCount), Bytes(storedBytes),
                   n(reusedPictures), n(keptLinks), time})
          << "\n";
    }
  }
  if (signal != 0) return 128 + signal;
  return keptLinks == 0 && skipped == 0 ? kExitOk : kExitSomeKept;
}

std::string InPlaceHelp() {
  return Tr(
      "  pelorin relink --in-place PATH... [--include GLOB] [--exclude GLOB]\n"
      "                 [--backup] [--journal FILE] [--dry-run] [--report FILE.json]\n"
      "                 [--keys time|content|PATTERN] [--max-size BYTES] [--quiet]\n"
      "                                 move the pictures of every article (.md,\n"
      "                                 .markdown, .html, .htm) under PATH and\n"
      "                                 rewrite each article in place; only regular\n"
      "                                 files of at most --max-size (64M) are read,\n"
      "                                 and links only to files under a PATH\n");
}

}  // namespace pelorin
