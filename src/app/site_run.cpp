/*
 * Moves the pictures of articles on disk and rewrites each article in place. RelinkInPlace parses
 * the arguments, opens the journal, then reads every article found under the given paths: it
 * detects UTF-8 or GB18030, checks that the file can be written, and collects its links into one
 * list of distinct addresses. A dry run only looks each address up in the journal. A real run
 * hands the list to RelinkRun, with counting wrappers around the fetcher and the store and a
 * terminal progress line. Each article is then read again, its relinked links are rewritten, and
 * the file is written whole, optionally after a ".orig" backup. Finally it writes an optional JSON
 * report, prints a summary and returns an exit status.
 */
#include "app/site_run.h"

#include <fnmatch.h>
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

#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/links.h"
#include "app/outcome_json.h"
#include "app/output_file.h"
#include "app/relink.h"
#include "app/relink_services.h"
#include "app/sqlite_journal.h"
#include "platform/message_pump.h"
#include "platform/shell.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// How long a run waits for another run's hold on the journal.
constexpr std::chrono::milliseconds kJournalWait{2000};

// Settings of one in-place run. The four usual include globs stay only until the first --include
// replaces them, an empty journal means DefaultJournalPath, and keys are named by time stamp
// unless --keys says content.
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

// Builds the path through char8_t so that the bytes are read as UTF-8 rather than in the system's
// narrow encoding; StringOf turns a path back into the same bytes.
fs::path PathOf(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}
std::string StringOf(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// What became of one article.
struct Article {
  // kWouldChange is set only by a dry run; kSkipped always comes with a reason, which is printed
  // and reported.
  enum class State { kUnchanged, kChanged, kWouldChange, kSkipped };
  std::string path;
  // True when no byte breaks UTF-8. It decides whether the text is converted on reading (TextOf)
  // and converted back on writing (BytesOf).
  bool utf8 = true;
  State state = State::kUnchanged;
  std::string reason;  // kSkipped: why
  // Its links as the text spells them, in order.
  std::vector<FoundLink> links;
};

// The state words of the JSON report. The empty text is returned only for a value outside the
// enum.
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

// Returns -1 when the run should go on, otherwise the exit status to stop with (kExitUsage on bad
// input, kExitOk after --help). args[0] is skipped. For example, "--include *.md --include *.txt"
// gives include {"*.md", "*.txt"}, because only the first --include clears the defaults.
int ParseSiteArguments(const std::vector<std::string>& args, SiteOptions& options,
                       std::ostream& out, std::ostream& err) {
  bool defaultIncludes = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the value and advances i past it. It fails when the option is the
    // last argument.
    const auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        err << "pelorin relink: " << a << " needs a value\n";
        return false;
      }
      into = args[++i];
      return true;
    };
    std::string v;
    // The flag that chose this mode; it is accepted here and does nothing more.
    if (a == "--in-place") {
    } else if (a == "--backup") {
      options.backup = true;
    } else if (a == "--dry-run") {
      options.dryRun = true;
    } else if (a == "-q" || a == "--quiet") {
      options.quiet = true;
    } else if (a == "-v" || a == "--verbose") {
      // -q and -v may both be given; the later one wins.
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
        err << "pelorin relink: unknown key naming \"" << ShownArgument(v)
            << "\" (time or content)\n";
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
      // Also reached for an empty argument and for a lone "-", since neither counts as a path.
      err << "pelorin relink: unexpected argument \"" << ShownArgument(a) << "\" with --in-place\n"
          << InPlaceHelp();
      return kExitUsage;
    }
  }
  if (options.paths.empty()) {
    err << "pelorin relink: --in-place needs at least one file or folder\n";
    return kExitUsage;
  }
  return -1;
}

bool Matches(const std::vector<std::string>& globs, const std::string& name,
             const std::string& relative) {
  for (const std::string& g : globs) {
    if (::fnmatch(g.c_str(), name.c_str(), 0) == 0) return true;
    if (::fnmatch(g.c_str(), relative.c_str(), 0) == 0) return true;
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
    // Duplicates are judged by the path string exactly as given or found; the first occurrence
    // fixes the article's place in the order.
    if (!seen.insert(path).second) return;
    Article a;
    a.path = path;
    articles.push_back(std::move(a));
  };
  for (const std::string& given : options.paths) {
    std::error_code ec;
    const fs::path root = PathOf(given);
    // Anything that is not a folder is added as given, a missing path too, and only the excludes
    // apply to it. A missing file later fails ReadBytes and becomes a skipped article.
    if (!fs::is_directory(root, ec)) {
      const std::string name = StringOf(root.filename());
      if (!Matches(options.exclude, name, name)) add(given);
      continue;
    }
    std::vector<std::string> found;
    // Folders that cannot be read are passed over. Any other error ends the walk of this root, and
    // the files found until then are kept.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = StringOf(it->path().filename());
      // Hidden entries are skipped, and hidden folders are not entered at all.
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      // Symbolic links count as what they point at; one that points nowhere
      // is an article that cannot be read.
      if (it->is_directory(ec) || !(it->is_regular_file(ec) || it->is_symlink(ec))) continue;
      const std::string relative = StringOf(it->path().lexically_relative(root));
      if (!Matches(options.include, name, relative)) continue;
      if (Matches(options.exclude, name, relative)) continue;
      found.push_back(StringOf(it->path()));
    }
    // Sorting by bytes makes the order independent of the order in which the walk returns entries.
    std::sort(found.begin(), found.end());
    for (const std::string& path : found) add(path);
  }
  return articles;
}

// Reads the whole file. It returns false when the file cannot be opened or the read fails; an
// empty file gives true and empty bytes.
bool ReadBytes(const std::string& path, std::string& bytes) {
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return !in.bad();
}

// Why path cannot be rewritten in place; empty when it can. A file without
// any write permission bit counts as read-only for everyone, the
// administrator too.
std::string WhyNotWritable(const std::string& path) {
  // A failing stat is reported as unreadable, whatever its errno.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "cannot read it";
  if ((info.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) return "it is read-only";
  const fs::path parent = PathOf(path).parent_path();
  // A bare file name has an empty parent, so the current folder "." is the one checked. The folder
  // must be writable and searchable.
  const std::string folder = parent.empty() ? "." : StringOf(parent);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "its folder is read-only";
  return "";
}

// An article's text from its bytes: UTF-8 when they are UTF-8, GB18030
// otherwise (the text's own form, kept byte for byte).
std::string TextOf(const std::string& bytes, bool utf8) {
  // UTF-8 bytes are recoded to the GB18030 text form; any other bytes are used as they stand.
  // BytesOf undoes the recoding for writing.
  return utf8 ? Utf8ToText(bytes) : bytes;
}
std::string BytesOf(const std::string& text, bool utf8) {
  return utf8 ? TextToUtf8(text) : text;
}

// Counts what moves: bytes downloaded (responses that came) and bytes
// stored.
class CountingFetcher final : public PictureFetcher {
 public:
  // Adds the body size of every response, including bodies that are later rejected; a fetch with
  // no response adds its empty body, that is, nothing.
  explicit CountingFetcher(PictureFetcher& inner) : inner_(inner) {}
  FetchResult Fetch(const std::string& address) override {
    FetchResult r = inner_.Fetch(address);
    fetched += static_cast<std::int64_t>(r.body.size());
    return r;
  }
  std::int64_t fetched = 0;

 private:
  PictureFetcher& inner_;
};

// Only successful Put calls raise stored and storedBytes. PutFile, Remove and List pass through
// without being counted.
class CountingStore final : public ObjectStore {
 public:
  explicit CountingStore(ObjectStore& inner) : inner_(inner) {}
  Result Put(const std::string& key, std::string_view bytes) override {
    Result r = inner_.Put(key, bytes);
    if (r.ok()) {
      ++stored;
      storedBytes += static_cast<std::int64_t>(bytes.size());
    }
    return r;
  }
  Result PutFile(const std::string& path, const std::string& key, Transfer transfer) override {
    return inner_.PutFile(path, key, transfer);
  }
  Result Remove(const std::string& key) override { return inner_.Remove(key); }
  Result List(const ListRequest& request, ListPage& page) override {
    return inner_.List(request, page);
  }
  std::string PublicAddress(const std::string& key) const override {
    return inner_.PublicAddress(key);
  }
  int stored = 0;
  std::int64_t storedBytes = 0;

 private:
  ObjectStore& inner_;
};

// Uses binary units with one decimal. For example, 1023 gives "1023 B", 1536 gives "1.5 KiB" and
// 2097152 gives "2.0 MiB".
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

// "1 picture", "2 pictures".
std::string Counted(int n, const std::string& noun) {
  // For example, 0 gives "0 pictures".
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The live line on a terminal: pictures done of all, bytes, rate, time left.
class SiteProgress final : public RunEvents {
 public:
  // The clock for the rate and the time left starts when the object is constructed. With show
  // false, nothing is ever written.
  SiteProgress(std::ostream& err, bool show, int articles, platform::MessagePump& pump,
               const CountingFetcher& fetcher)
      : err_(err), show_(show), articles_(articles), pump_(pump), fetcher_(fetcher) {}
  ~SiteProgress() override { End(); }

  void LinksFound(int count) override {
    total_ = count;
    Show();
  }
  // The index given is shown as the number of pictures fetched so far.
  void Downloaded(int index, int, const LinkOutcome&) override {
    downloaded_ = index;
    Show();
  }
  void Uploaded(const LinkOutcome&) override {
    ++uploaded_;
    Show();
  }
  // Lets the run stop when the message pump asks to quit.
  bool QuitRequested() override { return pump_.QuitRequested(); }

  // Clears the line with a carriage return and the erase-to-end-of-line sequence, only when
  // something was drawn. The destructor calls it, so no progress line is left behind on return.
  void End() {
    if (shown_) err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  void Show() {
    if (!show_) return;
    using namespace std::chrono;
    const double seconds = duration<double>(steady_clock::now() - start_).count();
    // Each link needs two steps, a download and an upload. With total 10, 6 fetched, 4 stored and
    // 20 s gone, done is 10, all is 20, and the estimate is 20*10/10 = 20 s left.
    const int done = downloaded_ + uploaded_;
    const int all = 2 * total_;
    std::string line = std::to_string(articles_) + " articles, pictures " +
                       std::to_string(downloaded_) + "/" + std::to_string(total_) + " fetched, " +
                       std::to_string(uploaded_) + " stored, " + Bytes(fetcher_.fetched);
    // No rate is shown during the first half second, where a tiny duration would inflate it.
    if (seconds > 0.5) {
      line += ", " +
              Bytes(static_cast<std::int64_t>(static_cast<double>(fetcher_.fetched) / seconds)) +
              "/s";
      // The estimate needs at least one finished step, both to divide by done and to have anything
      // to extrapolate; it is also left out once everything is done.
      if (done > 0 && all > done) {
        const auto left = static_cast<long>(seconds * (all - done) / done);
        line += ", about " + std::to_string(left) + " s left";
      }
    }
    err_ << "\r\x1b[K" << line << std::flush;
    shown_ = true;
  }

  std::ostream& err_;
  bool show_;
  int articles_;
  platform::MessagePump& pump_;
  const CountingFetcher& fetcher_;
  int total_ = 0;
  int downloaded_ = 0;
  int uploaded_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Writes bytes as path, whole or not at all; with mode set (nonzero) the
// file gets that mode.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& why,
                mode_t mode = 0) {
  OutputFile file;
  if (!file.Open(path, why) || !file.Commit(bytes, why)) return false;
  // The mode is applied after the file is committed. Mode 0 leaves the file with whatever mode
  // OutputFile gave it.
  if (mode != 0 && ::chmod(path.c_str(), mode) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// One link of the report: its outcome in the article, by fetch address.
struct Outcomes {
  // Keyed by fetch address. The pointers point into report.links, so that vector must neither
  // change nor die while they are used.
  std::map<std::string, const LinkOutcome*> byAddress;
  // Null when the address has no outcome, as for on-domain links in a dry run.
  const LinkOutcome* Of(const FoundLink& link) const {
    auto it = byAddress.find(link.address);
    return it == byAddress.end() ? nullptr : it->second;
  }
};

// Every link of every article gets an entry. A link without an outcome shows a default (kNotRun)
// outcome, links on the domain show kAlreadyHosted, and oldAddress is set to this article's own
// spelling, since articles may write one address differently. Paths and reasons are passed through
// Utf8ToText before quoting.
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

// Matches "--in-place" in any position, args[0] and after "--" included.
bool WantsInPlace(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--in-place") != args.end();
}

int RelinkInPlace(const std::vector<std::string>& args, const Config& config, std::ostream& out,
                  std::ostream& err, bool terminal) {
  SiteOptions options;
  // A status of 0 or more means parsing decided the outcome: stop with it.
  if (const int status = ParseSiteArguments(args, options, out, err); status >= 0) return status;
  const std::vector<std::string> missing = MissingForRelink(config);
  if (!missing.empty()) {
    err << "pelorin relink: " << MissingMessage(missing) << "\n";
    return kExitUsage;
  }
  // The start of the whole run, used for the seconds in the summary and in the final line.
  const auto started = std::chrono::steady_clock::now();

  // The journal first: a second run on it waits briefly, then stops here.
  std::string journalPath =
      options.journal.empty() ? DefaultJournalPath(ProcessEnvironment()) : options.journal;
  if (journalPath.empty()) {
    err << "pelorin relink: no place for the journal (HOME is not set); give --journal FILE\n";
    return kExitUsage;
  }
  // Waits up to kJournalWait when another run holds the journal, then gives up with kBusy.
  JournalOpen opened = SqliteJournal::Open(journalPath, JournalScope(config), kJournalWait);
  if (opened.state == JournalOpen::State::kBusy) {
    err << "pelorin relink: another run is using the journal " << journalPath
        << "; try again when it has ended\n";
    return kExitUsage;
  }
  if (opened.state != JournalOpen::State::kOpen) {
    err << "pelorin relink: " << opened.error << "\n";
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
      a.state = Article::State::kSkipped;
      a.reason = "cannot read it";
      continue;
    }
    // One byte that breaks UTF-8 makes the whole article GB18030.
    a.utf8 = FirstNonUtf8Byte(bytes) == std::string_view::npos;
    // A dry run writes nothing, so it does not check whether articles can be written.
    if (!options.dryRun) a.reason = WhyNotWritable(a.path);
    if (!a.reason.empty()) {
      a.state = Article::State::kSkipped;
      continue;
    }
    a.links = CollectLinks(TextOf(bytes, a.utf8));
    for (const FoundLink& link : a.links) {
      // Keeps the first FoundLink of each address, with its spelling from the first article it
      // appears in. An address linked from five articles is downloaded and stored only once.
      if (gathered.insert(link.address).second) distinct.push_back(link);
    }
  }

  platform::SleepingMessagePump pump;
  platform::SystemClock clock;
  ProgramServices services(
      config, ChoosePictureFolder(config, ProcessEnvironment(), platform::ProgramFolder()), pump,
      clock);
  RunParts inner = services.parts();
  CountingFetcher fetcher(inner.fetcher);
  CountingStore store(inner.store);
  // The counting wrappers take the place of the program's fetcher and store, so every transfer of
  // the run is counted; the journal lets the run reuse pictures it already moved.
  RunParts parts{fetcher, store, inner.folder, inner.clock, nullptr, &journal, options.keys};

  RelinkReport report;
  Outcomes outcomes;
  int toFetch = 0;
  int known = 0;
  // Nothing is transferred. Each off-domain address is counted as known when the journal has a
  // public address for it, and as one to fetch otherwise; unknown ones keep the default kNotRun
  // state.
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
    SiteProgress progress(err, terminal && !options.quiet, static_cast<int>(articles.size()), pump,
                          fetcher);
    int interruption = 0;
    {
      InterruptWatcher watcher(pump);
      report = RelinkRun(parts, config.domain, config.pace).RunLinks(distinct, progress);
      // The signal is read while the watcher still exists, before the destructor ends the watch.
      interruption = watcher.Signal();
    }
    progress.End();
    if (report.end == RelinkReport::End::kQuit) {
      err << "pelorin relink: interrupted; no article was written (the " << store.stored
          << " pictures stored so far are in the journal: run again to go on)\n";
      // A signal gives the shell convention 128 plus its number (SIGINT, 2, gives 130); a quit
      // without a signal gives kExitSomeKept.
      return interruption != 0 ? 128 + interruption : kExitSomeKept;
    }
    if (report.end == RelinkReport::End::kNoFolder) {
      err << "pelorin relink: " << TextToUtf8(FinalMessage(report)) << "\n";
      return kExitSomeKept;
    }
  }
  // The report is final from here on, so the pointers taken into report.links stay valid.
  for (const LinkOutcome& o : report.links) outcomes.byAddress[o.fetchAddress] = &o;

  // Each article whose links changed is written whole, or not at all.
  int changed = 0;
  int skipped = 0;
  int keptLinks = 0;
  // Counts every distinct address reused in any way; inJournal below counts only reuse by address.
  int reusedPictures = 0;
  for (const LinkOutcome& o : report.links) {
    if (o.reused != LinkOutcome::Reuse::kNone) ++reusedPictures;
  }
  for (Article& a : articles) {
    if (a.state == Article::State::kSkipped) {
      ++skipped;
      err << "pelorin relink: skipped " << a.path << ": " << a.reason << "\n";
      continue;
    }
    // pairs maps this article's spelling of each relinked address to its new address. toMove holds
    // addresses that are neither relinked nor kept, which in a dry run are the ones still to
    // fetch.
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
        // Counted per occurrence in each article: a kept address linked from three articles adds
        // 3.
        ++keptLinks;
      } else {
        toMove.insert(link.address);
      }
    }
    if (options.dryRun) {
      out << a.path << ": " << a.links.size() << " links, " << toMove.size()
          << " pictures to move, " << inJournal.size() << " already in the journal\n";
      // The article is marked as one that would change when any of its links would be rewritten or
      // moved.
      if (!pairs.empty() || !toMove.empty()) {
        a.state = Article::State::kWouldChange;
        ++changed;
      }
      continue;
    }
    // Nothing to rewrite, so the article stays kUnchanged and is not opened again.
    if (pairs.empty()) continue;
    // The article as it is now: edits made during the transfers are kept,
    // and its links are found again.
    std::string bytes;
    if (!ReadBytes(a.path, bytes) ||
        (a.utf8 && FirstNonUtf8Byte(bytes) != std::string_view::npos)) {
      a.state = Article::State::kSkipped;
      a.reason = "cannot read it again";
    } else {
      const std::string rewritten = BytesOf(RewriteLinks(TextOf(bytes, a.utf8), pairs), a.utf8);
      std::string why;
      struct stat info {};
      // The original permission bits, or 0 when stat fails. They are given only to the backup; the
      // rewritten article is written without a mode.
      const mode_t mode = ::stat(a.path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
      const std::string backup = a.path + ".orig";
      // Byte equality means no link was left to rewrite, for example after edits made during the
      // run. The article stays kUnchanged and is not counted.
      if (rewritten == bytes) {
        continue;
      } else if (options.backup && ::access(backup.c_str(), F_OK) != 0 &&
                 !WriteWhole(backup, bytes, why, mode)) {
        // An existing backup is the older original: it is kept.
        a.state = Article::State::kSkipped;
        a.reason = "cannot write " + backup + ": " + why;
      } else if (!WriteWhole(a.path, rewritten, why)) {
        a.state = Article::State::kSkipped;
        a.reason = "cannot write it: " + why;
      } else {
        a.state = Article::State::kChanged;
        ++changed;
        continue;
      }
    }
    // Both the reading failure and the writing failures above end here.
    ++skipped;
    err << "pelorin relink: skipped " << a.path << ": " << a.reason << "\n";
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const int articleCount = static_cast<int>(articles.size());
  // picturesMoved counts only successful Put calls through the counting store.
  const std::string summaryJson =
      "{\"articles\":" + std::to_string(articleCount) + ",\"changed\":" + std::to_string(changed) +
      ",\"skipped\":" + std::to_string(skipped) +
      ",\"picturesMoved\":" + std::to_string(store.stored) +
      ",\"picturesReused\":" + std::to_string(reusedPictures) +
      ",\"picturesToFetch\":" + std::to_string(toFetch) +
      ",\"linksKept\":" + std::to_string(keptLinks) +
      ",\"bytesFetched\":" + std::to_string(fetcher.fetched) +
      ",\"bytesStored\":" + std::to_string(store.storedBytes) + ",\"seconds\":" + time + "}";
  if (!options.report.empty()) {
    std::string why;
    // A report that cannot be written is only reported; it does not change the exit status.
    if (!WriteWhole(options.report,
                    ReportJson(articles, outcomes, config.domain, options.dryRun, summaryJson),
                    why)) {
      err << "pelorin relink: cannot write the report " << options.report << ": " << why << "\n";
    }
  }
  if (journal.RecordFailed()) {
    err << "pelorin relink: some pictures could not be recorded in the journal " << journalPath
        << "; a later run moves them again\n";
  }
  if (!options.quiet) {
    if (options.dryRun) {
      err << "dry run: " << Counted(articleCount, "article") << ", " << changed << " would change; "
          << Counted(toFetch, "picture") << " to move, " << known << " already in the journal\n";
    } else {
      err << Counted(articleCount, "article") << ": " << changed << " changed, " << skipped
          << " skipped; " << Counted(store.stored, "picture") << " moved ("
          << Bytes(store.storedBytes) << "), " << reusedPictures << " reused from the journal, "
          << Counted(keptLinks, "link") << " kept; " << time << " s\n";
    }
  }
  // In a dry run no outcome is kKept, so only unreadable articles make the status kExitSomeKept.
  return keptLinks == 0 && skipped == 0 ? kExitOk : kExitSomeKept;
}

// Printed for --help and after an unexpected argument.
std::string InPlaceHelp() {
  return "  pelorin relink --in-place PATH... [--include GLOB] [--exclude GLOB]\n"
         "                 [--backup] [--journal FILE] [--dry-run] [--report FILE.json]\n"
         "                 [--keys time|content] [--quiet]\n"
         "                                 move the pictures of every article (.md,\n"
         "                                 .markdown, .html, .htm) under PATH and\n"
         "                                 rewrite each article in place\n";
}

}  // namespace pelorin
