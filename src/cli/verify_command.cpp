/*
 * Runs the verify command: it parses the arguments, reads the articles (or standard input) and
 * records the line of each link. Repeated addresses are merged into one Checked that lists every
 * place linking it, and each address is looked up in the journal's recorded sizes and hashes. The
 * distinct addresses go to VerifyAddresses on a TransferEngine built from the configuration's
 * limits, while VerifyProgress redraws a terminal line and an InterruptWatcher can stop the run.
 * Outcomes are copied back into the checks by index and ordered worst first. They are printed as
 * text or JSON lines, and optionally written as a JSON document or an HTML page.
 */
#include "cli/verify_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <utility>

#include "article/addresses.h"
#include "article/links.h"
#include "base/strings.h"
#include "cli/article_files.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/outcome_json.h"
#include "cli/progress_line.h"
#include "cli/report_pages.h"
#include "platform/clock.h"
#include "platform/message_pump.h"
#include "platform/transfer_runner.h"
#include "run/host_choice.h"
#include "run/verify.h"
#include "session/article_files.h"
#include "session/messages.h"
#include "session/output_file.h"
#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "session/stores.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// How long verify waits for a run's hold on the journal: it only reads it.
constexpr std::chrono::milliseconds kJournalWait{0};

// The largest picture the page shows, and all it shows together: a page
// of a few thousand pictures stays one that a browser opens.
constexpr std::int64_t kPagePictureBytes = 256 << 10;
// kPagePictureBytes is 256 << 10 = 262144 bytes per picture, and this is 64 << 20 = 67108864 bytes
// for all pictures on one page. At the per-picture size, about 256 full-size pictures fit before
// later ones are left out.
constexpr std::size_t kPageBytes = std::size_t{64} << 20;

// The name standard input's article goes by.
constexpr const char kStandardInput[] = "-";

// Everything the command line asked for. It is filled by ParseVerifyArguments and only read
// afterwards.
struct VerifyArgs {
  ArticleTree tree;
  HostOptions hosts;
  std::string journal;  // empty: the usual place
  std::string report;   // empty: none
  bool deep = false;
  // own and others cannot both be set: the parser rejects that pair.
  bool own = false;     // only the bucket's own addresses
  bool others = false;  // only addresses elsewhere
  bool json = false;
  bool quiet = false;
  bool verbose = false;
};

// Returns -1 when the run should go on, or else the exit status to end with: kExitOk after --help,
// kExitUsage on a bad argument, or whatever a tree or host option parser returned.
int ParseVerifyArguments(const std::vector<std::string>& args, VerifyArgs& options,
                         std::ostream& out, std::ostream& err) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Going by how the result is used, a negative value leaves the argument for the tests below,
    // zero means it was consumed, and a positive value is the status to stop with.
    if (const int taken = TakeTreeOption(args, i, options.tree, err, "verify"); taken >= 0) {
      if (taken > 0) return taken;
      continue;
    }
    if (const int taken = TakeHostOption(args, i, options.hosts, err, "verify"); taken >= 0) {
      if (taken > 0) return taken;
      continue;
    }
    // Takes the argument after the option into the given field and advances i past it. A missing
    // or empty value is refused, so "--report ''" is a usage error rather than "no report".
    const auto value = [&](std::string& into) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        err << "pelorin verify: " << Fill(Tr("{1} needs a value"), {a}) << "\n";
        return false;
      }
      into = args[++i];
      return true;
    };
    if (a == "--deep") {
      options.deep = true;
    } else if (a == "--own") {
      options.own = true;
    } else if (a == "--others") {
      options.others = true;
    } else if (a == "--json") {
      options.json = true;
    } else if (a == "-q" || a == "--quiet") {
      options.quiet = true;
      options.verbose = false;
    } else if (a == "-v" || a == "--verbose") {
      options.verbose = true;
      options.quiet = false;
    } else if (a == "--journal" || a == "--report") {
      if (!value(a == "--journal" ? options.journal : options.report)) return kExitUsage;
    } else if (a == "-h" || a == "--help") {
      out << VerifyHelp();
      return kExitOk;
    } else if (a == "--") {
      for (++i; i < args.size(); ++i) options.tree.paths.push_back(args[i]);
    } else if (a == "-" || (!a.empty() && a[0] != '-')) {
      options.tree.paths.push_back(a);
    } else {
      err << "pelorin verify: " << Fill(Tr("unexpected argument \"{1}\""), {ShownArgument(a)})
          << "\n"
          << VerifyHelp();
      return kExitUsage;
    }
  }
  if (options.own && options.others) {
    err << "pelorin verify: " << Tr("--own and --others exclude each other") << "\n";
    return kExitUsage;
  }
  // Standard input cannot be mixed with files: {"-"} alone is accepted, but {"-", "a.md"} is
  // refused.
  if (std::count(options.tree.paths.begin(), options.tree.paths.end(), kStandardInput) > 0 &&
      options.tree.paths.size() > 1) {
    err << "pelorin verify: " << Tr("standard input (\"-\") is the only article when given")
        << "\n";
    return kExitUsage;
  }
  return -1;
}

// One place an address is linked from.
struct Occurrence {
  // An index into the articles vector of RunVerify, which PageOf and the output also index by.
  std::size_t article = 0;  // index into the articles
  int line = 0;             // from 1
};

// A distinct address and where it is linked.
struct Checked {
  // The address and, when the journal knows it, the size and hash recorded for it.
  VerifyTarget target;
  std::vector<Occurrence> occurrences;
  // Left default until VerifyAddresses returns, then set from the outcome at the same index.
  VerifyOutcome outcome;
};

// The line (from 1) of each link of text, links in order.
std::vector<int> LinesOf(const std::string& text, const std::vector<FoundLink>& links) {
  std::vector<int> lines;
  lines.reserve(links.size());
  int line = 1;
  std::size_t at = 0;
  for (const FoundLink& link : links) {
    const std::size_t end = std::min(link.offset, text.size());
    line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(at),
                                        text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    at = end;
    lines.push_back(line);
  }
  return lines;
}

// What the journal recorded, by every address it knows: each picture's
// source and its copy's public address.
std::map<std::string, RecordedPicture> RecordedAddresses(SqliteJournal* journal) {
  // Both the source and the public address of each entry map to the same hash and size, so a link
  // to either one is compared. When two entries share a key, the later one wins. With no journal
  // the map is empty and nothing is compared.
  std::map<std::string, RecordedPicture> known;
  if (journal == nullptr) return known;
  for (const JournalEntry& e : journal->Entries()) {
    known[e.source] = {e.hash, e.size};
    known[e.publicAddress] = {e.hash, e.size};
  }
  return known;
}

// The outcome in the user's words: state and why.
std::string StateText(const VerifyOutcome& o) {
  switch (o.state) {
    case VerifyOutcome::State::kAlive:
      return Tr("alive");
    case VerifyOutcome::State::kDead:
      // A status of 0 means there was no HTTP status to show, so the outcome's detail is shown
      // instead.
      return o.status != 0 ? Fill(Tr("dead (HTTP {1})"), {std::to_string(o.status)})
                           : Fill(Tr("dead ({1})"), {o.detail});
    case VerifyOutcome::State::kChanged:
      return Fill(Tr("changed ({1})"), {o.detail});
    case VerifyOutcome::State::kNotPicture:
      return o.contentType.empty() ? Tr("not a picture")
                                   : Fill(Tr("not a picture ({1})"), {o.contentType});
  }
  // Reached only for a state value outside the four cases.
  return "";
}

// One JSON object for an address, with no newline. Optional fields appear only when known: status
// when nonzero, reason and contentType when non-empty, size when not negative, and recorded when
// the journal had the address. Example:
// {"address":"…","state":"…","status":404,"attempts":1,"occurrences":[{"article":"a.md","line":3}]}.
std::string AddressJson(const Checked& c, const std::vector<Article>& articles) {
  const VerifyOutcome& o = c.outcome;
  std::string json = "{\"address\":" + JsonQuoted(c.target.address) + ",\"state\":\"" +
                     VerifyStateName(o.state) + "\"";
  if (o.status != 0) json += ",\"status\":" + std::to_string(o.status);
  if (!o.detail.empty()) json += ",\"reason\":" + JsonQuotedBytes(o.detail);
  if (!o.contentType.empty()) json += ",\"contentType\":" + JsonQuotedBytes(o.contentType);
  if (o.size >= 0) json += ",\"size\":" + std::to_string(o.size);
  if (c.target.recorded) {
    json += ",\"recorded\":{\"size\":" + std::to_string(c.target.recorded->size) + ",\"hash\":\"" +
            c.target.recorded->hash + "\"}";
  }
  json += ",\"attempts\":" + std::to_string(o.attempts) + ",\"occurrences\":[";
  for (size_t k = 0; k < c.occurrences.size(); ++k) {
    // The article is named by its path; the same path appears in every occurrence from that
    // article.
    json += (k ? "," : "") + std::string("{\"article\":") +
            JsonQuotedBytes(articles[c.occurrences[k].article].path) +
            ",\"line\":" + std::to_string(c.occurrences[k].line) + "}";
  }
  return json + "]}";
}

// Counts of the outcomes.
struct Tally {
  int alive = 0;
  int dead = 0;
  int changed = 0;
  int notPicture = 0;
  // Each outcome is counted once in exactly one of the four counts.
  void Add(const VerifyOutcome& o) {
    switch (o.state) {
      case VerifyOutcome::State::kAlive:
        ++alive;
        break;
      case VerifyOutcome::State::kDead:
        ++dead;
        break;
      case VerifyOutcome::State::kChanged:
        ++changed;
        break;
      case VerifyOutcome::State::kNotPicture:
        ++notPicture;
        break;
    }
  }
  // Everything not alive, which is what makes the run exit with kExitSomeKept.
  int Problems() const { return dead + changed + notPicture; }
};

// The live line on a terminal: addresses checked of all, and how many are
// not alive so far.
class VerifyProgress {
 public:
  // The tally and counts are kept even when show is false; only drawing is skipped. Only the
  // picture counts are updated by this class. articlesDone is set to -1 here and never changed.
  VerifyProgress(std::ostream& err, bool show, int articles, int addresses)
      : err_(err), show_(show), line_([] { return std::chrono::steady_clock::now(); }) {
    counts_.articles = articles;
    counts_.articlesDone = -1;
    counts_.pictures = addresses;
  }
  // Clears a drawn line when the progress goes out of scope, so that later output starts on an
  // empty line.
  ~VerifyProgress() { End(); }

  void Checked(const VerifyOutcome& outcome) {
    tally_.Add(outcome);
    ++counts_.picturesDone;
    // The fraction done: with 3 of 12 addresses checked this is 0.25. With no addresses it is 1.0,
    // which avoids a division by zero.
    counts_.done = counts_.pictures > 0 ? static_cast<double>(counts_.picturesDone) /
                                              static_cast<double>(counts_.pictures)
                                        : 1.0;
    if (!show_) return;
    std::string line = line_.Update(counts_);
    if (tally_.Problems() > 0) {
      line += "  " + Fill(Tr("{1} not alive"), {std::to_string(tally_.Problems())});
    }
    // "\r" returns to the line start and ESC [K erases to its end. The line is therefore redrawn
    // in place, and a shorter line leaves no remains of a longer one.
    err_ << "\r\x1b[K" << line << std::flush;
    shown_ = true;
  }
  void End() {
    // Erases only a line that was actually drawn, so nothing is written when progress was never
    // shown.
    if (shown_) err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  std::ostream& err_;
  bool show_;
  ProgressLine line_;
  ProgressCounts counts_;
  Tally tally_;
  bool shown_ = false;
};

// The page of the report (cli/report_pages.h).
std::string PageOf(const std::vector<Checked>& checks, const std::map<std::string, size_t>& indexOf,
                   const std::vector<Article>& articles, const std::vector<std::vector<int>>& lines,
                   const std::string& summary) {
  // The pictures share the kPageBytes budget in check order. A picture that would push the running
  // total past it is left out, but a later, smaller one may still fit.
  std::vector<PageAddress> addresses;
  std::size_t shown = 0;
  for (const Checked& c : checks) {
    PageAddress a;
    a.address = TextToUtf8(c.target.address);
    a.state = c.outcome.state;
    a.stateText = StateText(c.outcome);
    if (shown + c.outcome.body.size() <= kPageBytes) {
      a.picture = c.outcome.body;
      shown += a.picture.size();
    }
    // Occurrences keep the article index, which matches the index PageArticle entries get below.
    for (const Occurrence& o : c.occurrences) a.occurrences.emplace_back(o.article, o.line);
    addresses.push_back(std::move(a));
  }
  std::vector<PageArticle> pageArticles;
  for (size_t i = 0; i < articles.size(); ++i) {
    PageArticle p;
    p.path = articles[i].path;
    if (articles[i].state == Article::State::kSkipped) p.reason = articles[i].shown;
    for (size_t k = 0; k < articles[i].links.size(); ++k) {
      const auto at = indexOf.find(articles[i].links[k].address);
      // A link that was filtered out by --own, --others or the host choice is not in indexOf and
      // gets npos. lines[i][k] pairs with links[k] because both were built from the same list.
      p.links.emplace_back(at == indexOf.end() ? std::string::npos : at->second, lines[i][k]);
    }
    pageArticles.push_back(std::move(p));
  }
  return VerifyPage(addresses, pageArticles, summary);
}

}  // namespace

int RunVerify(const std::vector<std::string>& args, const Config& config, std::istream& in,
              std::ostream& out, std::ostream& err, bool terminal) {
  VerifyArgs options;
  // A negative status means parsing succeeded and the run continues.
  if (const int status = ParseVerifyArguments(args, options, out, err); status >= 0) return status;
  const std::string domain = PublicDomain(config);
  // IsOnDomain needs the bucket's domain. Without it, --own and --others could not tell addresses
  // apart, so they are refused rather than silently checking nothing or everything.
  if ((options.own || options.others) && domain.empty()) {
    err << "pelorin verify: "
        << Fill(Tr("{1} needs the bucket's domain (domain in the configuration)"),
                {options.own ? "--own" : "--others"})
        << "\n";
    return kExitUsage;
  }
  // Taken before the articles are read, so the summary's time covers reading, checking and output.
  const auto started = std::chrono::steady_clock::now();

  // The articles and their links.
  std::vector<Article> articles;
  std::vector<std::vector<int>> lines;
  // No path at all also means standard input, not the current folder.
  const bool fromStdin = options.tree.paths.empty() || options.tree.paths[0] == kStandardInput;
  if (fromStdin) {
    Article a;
    a.path = kStandardInput;
    articles.push_back(std::move(a));
  } else {
    TreeFindings findings;
    // Articles that cannot be taken come back with state kSkipped and are passed over below.
    articles = FindArticles(options.tree, false, findings);
  }
  lines.resize(articles.size());
  for (size_t i = 0; i < articles.size(); ++i) {
    Article& a = articles[i];
    if (a.state == Article::State::kSkipped) continue;
    std::string bytes;
    if (fromStdin) {
      // Standard input is read here, in the loop, and only for its single article. A hard stream
      // error marks that article skipped.
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) Skip(a, N_("cannot read it"));
    } else if (const char* why = ReadArticle(a.path, options.tree.maxBytes, bytes)) {
      Skip(a, why);
    }
    if (a.state == Article::State::kSkipped) continue;
    // Offsets and lines are taken from the converted text, so they agree with the links
    // CollectLinks finds in it.
    a.utf8 = FirstNonUtf8Byte(bytes) == std::string_view::npos;
    const std::string text = TextOf(bytes, a.utf8);
    a.links = CollectLinks(text);
    lines[i] = LinesOf(text, a.links);
  }

  // The journal is only read: a run holding it does not stop verify.
  std::string journalPath =
      options.journal.empty() ? DefaultJournalPath(ProcessEnvironment()) : options.journal;
  std::unique_ptr<SqliteJournal> journal;
  if (!journalPath.empty()) {
    JournalOpen opened = SqliteJournal::Open(journalPath, JournalScope(config), kJournalWait,
                                             SqliteJournal::Access::kReadOnly);
    // Only a journal named with --journal is required to open. A failure at the default place just
    // means nothing is compared with recorded sizes or hashes.
    if (opened.state == JournalOpen::State::kFailed && !options.journal.empty()) {
      err << "pelorin verify: " << Fill(Tr("the journal cannot be used: {1}"), {opened.error})
          << "\n";
      return kExitUsage;
    }
    journal = std::move(opened.journal);
  }
  const std::map<std::string, RecordedPicture> recorded = RecordedAddresses(journal.get());

  // Each distinct address once, with every place that links it.
  const HostChoice hosts(options.hosts.only, options.hosts.skip);
  std::vector<Checked> checks;
  std::map<std::string, size_t> indexOf;
  for (size_t i = 0; i < articles.size(); ++i) {
    for (size_t k = 0; k < articles[i].links.size(); ++k) {
      const std::string& address = articles[i].links[k].address;
      const bool own = !domain.empty() && IsOnDomain(address, domain);
      // A filtered link gets no entry in indexOf, which is how PageOf later knows it was not
      // checked.
      if ((options.own && !own) || (options.others && own) || !hosts.Chooses(address)) continue;
      // The first link to an address creates its Checked. Later links only add occurrences, so
      // each address is fetched once and checks follow first-seen order.
      auto [at, added] = indexOf.emplace(address, checks.size());
      if (added) {
        Checked c;
        c.target.address = address;
        if (auto r = recorded.find(address); r != recorded.end()) c.target.recorded = r->second;
        checks.push_back(std::move(c));
      }
      checks[at->second].occurrences.push_back({i, lines[i][k]});
    }
  }

  // The checks, on the run's engine and limits; nothing is uploaded.
  platform::SleepingMessagePump pump;
  platform::SystemClock clock;
  std::unique_ptr<platform::TransferRunner> runner =
      platform::MakeTransferRunner(KeepResponsive(pump));
  std::mt19937 random(std::random_device{}());
  // The engine takes the configuration's limits, a steady clock and a source of uniform values in
  // [0, 1).
  TransferEngine engine(
      *runner, nullptr, LimitsOf(config), [] { return std::chrono::steady_clock::now(); },
      [&random] { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }, clock);
  std::vector<VerifyTarget> targets;
  targets.reserve(checks.size());
  // Targets are in the same order as checks, and the code takes outcome n to be that of checks[n].
  for (const Checked& c : checks) targets.push_back(c.target);
  const auto reportEndsWith = [&](std::string_view ending) {
    const std::string_view report = options.report;
    // Case-insensitive, so "out.HTML" or "r.htm" gives the page. Any other name, "r.txt" included,
    // gets the JSON document.
    return report.size() >= ending.size() &&
           EqualsNoCase(report.substr(report.size() - ending.size()), ending);
  };
  const bool htmlReport = reportEndsWith(".html") || reportEndsWith(".htm");
  VerifyOptions verifyOptions;
  verifyOptions.deep = options.deep;
  // The page shows the pictures themselves.
  if (htmlReport) verifyOptions.keepBodyBytes = kPagePictureBytes;
  std::optional<std::vector<VerifyOutcome>> outcomes;
  int signal = 0;
  {
    // The block scope ends both objects before any output. The progress line is erased and the
    // interrupt handler is gone before results are printed.
    VerifyProgress progress(err, terminal && !options.quiet, static_cast<int>(articles.size()),
                            static_cast<int>(targets.size()));
    InterruptWatcher watcher(pump);
    outcomes = VerifyAddresses(engine, targets, verifyOptions,
                               [&](std::size_t, const VerifyOutcome& o) { progress.Checked(o); });
    // Read while the watcher still exists, since its state goes with it.
    signal = watcher.Signal();
  }
  if (!outcomes) {
    err << "pelorin verify: " << Tr("interrupted; nothing was reported") << "\n";
    // An empty result means the run was stopped, and nothing is printed or written. With a signal
    // the status is 128 plus its number, so signal 2 gives 130.
    return signal != 0 ? 128 + signal : kExitSomeKept;
  }
  Tally tally;
  for (size_t n = 0; n < checks.size(); ++n) {
    checks[n].outcome = (*outcomes)[n];
    tally.Add(checks[n].outcome);
  }

  // What is not alive first, worst first; then, when asked, the rest.
  std::vector<size_t> order(checks.size());
  for (size_t n = 0; n < order.size(); ++n) order[n] = n;
  // Dead ranks 0, changed 1, not a picture 2 and alive 3. stable_sort keeps first-seen order
  // within a rank.
  const auto rank = [&](size_t n) {
    switch (checks[n].outcome.state) {
      case VerifyOutcome::State::kDead:
        return 0;
      case VerifyOutcome::State::kChanged:
        return 1;
      case VerifyOutcome::State::kNotPicture:
        return 2;
      case VerifyOutcome::State::kAlive:
        break;
    }
    return 3;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return rank(x) < rank(y); });
  for (const size_t n : order) {
    const Checked& c = checks[n];
    // JSON lines include alive addresses too; --verbose matters only for the text form.
    if (options.json) {
      out << AddressJson(c, articles) << "\n";
      continue;
    }
    if (c.outcome.state == VerifyOutcome::State::kAlive && !options.verbose) continue;
    out << StateText(c.outcome) << ": " << TextToUtf8(c.target.address) << "\n";
    for (const Occurrence& o : c.occurrences) {
      out << "  " << articles[o.article].path << ":" << o.line << "\n";
    }
  }
  out << std::flush;

  // Skipped articles are reported after the results, and each one makes the exit status
  // kExitSomeKept.
  int skipped = 0;
  for (const Article& a : articles) {
    if (a.state != Article::State::kSkipped) continue;
    ++skipped;
    err << "pelorin verify: " << Fill(Tr("skipped {1}: {2}"), {a.path, a.shown}) << "\n";
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char time[32];
  // One decimal: 3.14159 seconds becomes "3.1". The same text goes into the summary line and the
  // JSON's "seconds".
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const auto n = [](auto v) { return std::to_string(v); };
  const std::string summary =
      Fill(Tr("addresses: {1}, alive: {2}, dead: {3}, changed: {4}, not pictures: {5}; "
              "articles: {6}, skipped: {7}; time: {8} s"),
           {n(checks.size()), n(tally.alive), n(tally.dead), n(tally.changed), n(tally.notPicture),
            n(articles.size()), n(skipped), time});
  if (!options.report.empty()) {
    std::string document;
    if (htmlReport) {
      document = PageOf(checks, indexOf, articles, lines, summary);
    } else {
      // The JSON document lists the addresses in the same worst-first order as standard output,
      // every article (with "skipped" or "read"), and the summary counts.
      document = "{\"addresses\":[";
      for (size_t k = 0; k < order.size(); ++k) {
        document += (k ? ",\n" : "\n") + AddressJson(checks[order[k]], articles);
      }
      document += "],\n\"articles\":[";
      for (size_t i = 0; i < articles.size(); ++i) {
        const Article& a = articles[i];
        document += (i ? ",\n" : "\n") + std::string("{\"path\":") + JsonQuotedBytes(a.path) +
                    ",\"state\":\"" + (a.state == Article::State::kSkipped ? "skipped" : "read") +
                    "\"";
        if (!a.reason.empty()) document += ",\"reason\":" + JsonQuoted(Utf8ToText(a.reason));
        document += ",\"links\":" + n(a.links.size()) + "}";
      }
      document += "],\n\"summary\":{\"articles\":" + n(articles.size()) +
                  ",\"skipped\":" + n(skipped) + ",\"addresses\":" + n(checks.size()) +
                  ",\"alive\":" + n(tally.alive) + ",\"dead\":" + n(tally.dead) +
                  ",\"changed\":" + n(tally.changed) + ",\"notPicture\":" + n(tally.notPicture) +
                  ",\"seconds\":" + time + "}}\n";
    }
    std::string why;
    OutputFile file;
    // The file is written only through Commit. On failure, the summary line below is not printed.
    if (!file.Open(options.report, why) || !file.Commit(document, why)) {
      err << "pelorin verify: "
          << Fill(Tr("cannot write the report {1}: {2}"), {options.report, why}) << "\n";
      return kExitSomeKept;
    }
  }
  if (!options.quiet) err << summary << "\n";
  // Success needs every checked address alive and every article read; with no addresses and no
  // skips this is kExitOk.
  return tally.Problems() == 0 && skipped == 0 ? kExitOk : kExitSomeKept;
}

// Returned through Tr, so the help is shown in the user's language where a translation exists.
std::string VerifyHelp() {
  return Tr(
      "  pelorin verify [PATH...] [--deep] [--own|--others] [--json]\n"
      "                 [--report FILE.json|FILE.html] [--journal FILE] [--include GLOB]\n"
      "                 [--exclude GLOB] [--max-size BYTES] [--only-hosts PATTERN,...]\n"
      "                 [--skip-hosts PATTERN,...] [--quiet|--verbose]\n"
      "                                 check that every picture the articles under\n"
      "                                 PATH (or the article on standard input) link\n"
      "                                 is still there: alive, dead, changed (not\n"
      "                                 the size or, with --deep, the bytes the\n"
      "                                 journal recorded) or not a picture; --own\n"
      "                                 checks only the bucket's addresses, --others\n"
      "                                 only the rest; exit 0 when all are alive\n");
}

}  // namespace pelorin
