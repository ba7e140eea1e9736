/*
 * Carries out the runs and undo commands over the journal of runs. Both share ParseArguments,
 * which fills one RunsArgs, allowing --json only for runs and the undo switches and run number
 * only for undo. Both find the journal at --journal or the default path. runs opens it read-only,
 * pairs each run with the runs that undid it, and prints either one JSON line per run or a table
 * whose columns fit their widest cell. undo checks its settings and that the journal exists before
 * opening it for one run, may preview and confirm object removal, calls UndoRun once for real,
 * then tells what became of each article and object and derives the exit status from those counts.
 */
#include "cli/runs_command.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <ostream>

#include "base/paths.h"
#include "cli/command_line.h"
#include "cli/outcome_json.h"
#include "session/messages.h"
#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "session/undo.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// How long undo waits for another run's hold on the journal.
constexpr std::chrono::milliseconds kJournalWait{2000};

// Options of both commands. run 0 means no run was given, which UndoRun takes as the last run of
// the store. force, deleteObjects, yes and dryRun are only ever set for undo, json only for runs.
struct RunsArgs {
  std::string journal;  // empty: the usual place
  bool json = false;
  std::int64_t run = 0;
  bool force = false;
  bool deleteObjects = false;
  bool yes = false;
  bool dryRun = false;
};

// Reads the arguments of runs (undo false) or undo. -1 to go on, otherwise
// the exit status.
int ParseArguments(const std::vector<std::string>& args, bool undo, RunsArgs& options,
                   std::ostream& out, std::ostream& err) {
  // Prefix of every message, built from args[0], so it reads "pelorin runs: " or "pelorin undo: ".
  const std::string who = "pelorin " + args[0] + ": ";
  // Each switch is tested together with the command, so a switch of the other command falls to the
  // last branch as an unexpected argument; for example, --json given to undo.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--journal") {
      // A missing or empty file name is refused here, so options.journal stays empty only when the
      // default place is meant.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        err << who << Tr("--journal needs a file name") << "\n";
        return kExitUsage;
      }
      options.journal = args[++i];
    } else if (a == "-h" || a == "--help") {
      out << RunsHelp();
      return kExitOk;
    } else if (!undo && a == "--json") {
      options.json = true;
    } else if (undo && a == "--force") {
      options.force = true;
    } else if (undo && a == "--delete-objects") {
      options.deleteObjects = true;
    } else if (undo && (a == "--yes" || a == "-y")) {
      options.yes = true;
    } else if (undo && a == "--dry-run") {
      options.dryRun = true;
    } else if (undo && options.run == 0 && !a.empty() &&
               a.find_first_not_of("0123456789") == std::string::npos) {
      // Only the first bare number is the run: all digits and no sign, so "-3" is an unexpected
      // argument, and a second number also falls to the last branch.
      options.run = std::strtoll(a.c_str(), nullptr, 10);
      // All digits can still be zero: "0" or "000" parse to 0 and are told as no such run, exit 2.
      if (options.run <= 0) {
        err << who << Fill(Tr("no run {1}"), {a}) << "\n";
        return kExitUsage;
      }
    } else {
      err << who << Fill(Tr("unexpected argument \"{1}\""), {ShownArgument(a)}) << "\n"
          << RunsHelp();
      return kExitUsage;
    }
  }
  // -1 tells the caller to go on; every exit status returned above is 0 or more.
  return -1;
}

// What the journal says about run besides its columns.
std::string Notes(const RunRecord& run, const std::multimap<std::int64_t, std::int64_t>& undoneBy) {
  // Notes are joined with "; ". Example: run 4 that undoes run 2, was undone by runs 6 and 9 and
  // never ended gives "undoes run 2; undone by run 6; undone by run 9; stopped before its end".
  std::string notes;
  const auto add = [&notes](const std::string& note) {
    notes += (notes.empty() ? "" : "; ") + note;
  };
  if (run.undoes != 0) add(Fill(Tr("undoes run {1}"), {std::to_string(run.undoes)}));
  const auto [from, to] = undoneBy.equal_range(run.id);
  for (auto it = from; it != to; ++it) {
    add(Fill(Tr("undone by run {1}"), {std::to_string(it->second)}));
  }
  if (!run.ended) add(Tr("stopped before its end"));
  return notes;
}

}  // namespace

// An argument with none of blank, tab, newline or either quote goes as it is; any other, the empty
// one included, is wrapped in single quotes with each single quote written as '\''. Example:
// {"undo", "it's"} gives pelorin undo 'it'\''s', and {""} gives pelorin ''.
std::string CommandText(const std::vector<std::string>& args) {
  std::string text = "pelorin";
  for (const std::string& a : args) {
    text += ' ';
    if (!a.empty() && a.find_first_of(" \t\n'\"") == std::string::npos) {
      text += a;
      continue;
    }
    text += '\'';
    for (const char c : a) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

int RunRuns(const std::vector<std::string>& args, const Config& config, std::ostream& out,
            std::ostream& err) {
  RunsArgs options;
  // Parsed with undo false, so only --journal, --json and help are accepted here.
  if (const int status = ParseArguments(args, false, options, out, err); status >= 0) {
    return status;
  }
  // An empty path means no default place could be found from the environment, and the user must
  // name one.
  const std::string path =
      options.journal.empty() ? DefaultJournalPath(ProcessEnvironment()) : options.journal;
  if (path.empty()) {
    err << "pelorin runs: " << Tr("no place for the journal (HOME is not set); give --journal FILE")
        << "\n";
    return kExitUsage;
  }
  // Opened read-only with a zero wait, since listing never changes the journal. A state other than
  // failed may still leave journal null, which the next statement treats as no runs.
  JournalOpen opened =
      SqliteJournal::Open(path, JournalScope(config), {}, SqliteJournal::Access::kReadOnly);
  if (opened.state == JournalOpen::State::kFailed) {
    err << "pelorin runs: " << Fill(Tr("the journal cannot be used: {1}"), {opened.error}) << "\n";
    return kExitUsage;
  }
  const std::vector<RunRecord> runs =
      opened.journal ? opened.journal->Runs() : std::vector<RunRecord>();
  // Maps each undone run id to the ids of the runs that undid it; a multimap, because a run may be
  // undone more than once, and equal keys keep the order of runs.
  std::multimap<std::int64_t, std::int64_t> undoneBy;
  for (const RunRecord& r : runs) {
    if (r.undoes != 0) undoneBy.emplace(r.undoes, r.id);
  }
  // JSON comes before the empty check, so with --json an empty journal prints nothing and still
  // exits 0.
  if (options.json) {
    for (const RunRecord& r : runs) {
      const auto n = [](auto v) { return std::to_string(v); };
      std::string by;
      const auto [from, to] = undoneBy.equal_range(r.id);
      for (auto it = from; it != to; ++it) by += (by.empty() ? "" : ",") + n(it->second);
      // Command, backend and bucket go through JsonQuotedBytes; time is written between quotes as
      // it stands.
      out << "{\"run\":" << n(r.id) << ",\"time\":\"" << r.time
          << "\",\"command\":" << JsonQuotedBytes(r.command)
          << ",\"backend\":" << JsonQuotedBytes(r.backend)
          << ",\"bucket\":" << JsonQuotedBytes(r.bucket) << ",\"articles\":" << n(r.articles)
          << ",\"kept\":" << n(r.articlesKept) << ",\"objects\":" << n(r.objects)
          << ",\"removed\":" << n(r.removed) << ",\"undoes\":" << n(r.undoes) << ",\"undoneBy\":["
          << by << "],\"ended\":" << (r.ended ? "true" : "false") << "}\n";
    }
    return kExitOk;
  }
  // An empty list is told on standard error and is not an error: exit 0.
  if (runs.empty()) {
    err << Fill(Tr("no runs of backend {1}, bucket \"{2}\" in the journal {3}"),
                {config.backend, config.bucket, path})
        << "\n";
    return kExitOk;
  }
  out << Fill(Tr("Runs of backend {1}, bucket \"{2}\":"), {config.backend, config.bucket}) << "\n";
  // The headings are translated; the columns are as wide as the widest.
  const std::vector<std::string> heads = {Tr("run"),     Tr("time"),    Tr("articles"), Tr("kept"),
                                          Tr("objects"), Tr("removed"), Tr("command")};
  std::vector<std::vector<std::string>> rows;
  for (const RunRecord& r : runs) {
    rows.push_back({std::to_string(r.id), r.time, std::to_string(r.articles),
                    std::to_string(r.articlesKept), std::to_string(r.objects),
                    std::to_string(r.removed), r.command});
  }
  std::vector<std::size_t> widths(heads.size(), 0);
  // Columns on a terminal: a Chinese character (the headings' translation)
  // takes two.
  const auto shownWidth = [](const std::string& utf8) {
    // Counts one column per character, skipping UTF-8 continuation bytes (10xxxxxx); a character
    // whose lead byte is 0xE3 to 0xE9 or 0xEF counts two. Example: "run" is 3, and two three-byte
    // characters led by 0xE8 are 4.
    std::size_t n = 0;
    for (const unsigned char c : utf8) {
      if ((c & 0xC0) == 0x80) continue;
      n += (c >= 0xE3 && c <= 0xE9) || c == 0xEF ? 2 : 1;
    }
    return n;
  };
  // Each column is as wide as its widest cell, heading included.
  for (std::size_t c = 0; c < heads.size(); ++c) {
    widths[c] = shownWidth(heads[c]);
    for (const auto& row : rows) widths[c] = std::max(widths[c], shownWidth(row[c]));
  }
  const auto line = [&](const std::vector<std::string>& cells, const std::string& notes) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // min keeps the unsigned pad from wrapping when a cell is wider than its column, which
      // cannot happen with the widths above but costs nothing.
      const std::size_t pad = widths[c] - std::min(widths[c], shownWidth(cells[c]));
      // Column 1 (time) and the last column (command) are text and stay left-aligned; the others
      // are numbers, padded on the left so their digits line up on the right.
      const bool number = c != 1 && c != cells.size() - 1;
      if (c > 0) text += "  ";
      // The last cell is never padded, so no line ends in blanks before its notes.
      if (c + 1 == cells.size()) {
        text += cells[c];
      } else {
        text += number ? std::string(pad, ' ') + cells[c] : cells[c] + std::string(pad, ' ');
      }
    }
    if (!notes.empty()) text += "  (" + notes + ")";
    out << text << "\n";
  };
  line(heads, "");
  // rows[i] was built from runs[i], so one index serves both.
  for (std::size_t i = 0; i < runs.size(); ++i) line(rows[i], Notes(runs[i], undoneBy));
  return kExitOk;
}

int RunUndo(const std::vector<std::string>& args, const Config& config, std::istream& in,
            std::ostream& out, std::ostream& err, bool inputIsTerminal,
            const StoreMaker& makeStore) {
  RunsArgs options;
  // Parsed with undo true: the run number and the undo switches are accepted, --json is not.
  if (const int status = ParseArguments(args, true, options, out, err); status >= 0) {
    return status;
  }
  const std::string path =
      options.journal.empty() ? DefaultJournalPath(ProcessEnvironment()) : options.journal;
  if (path.empty()) {
    err << "pelorin undo: " << Tr("no place for the journal (HOME is not set); give --journal FILE")
        << "\n";
    return kExitUsage;
  }
  // Removal needs the store settings and a way to confirm, and both are checked before the journal
  // is touched. A dry run needs neither, since it removes nothing.
  if (options.deleteObjects && !options.dryRun) {
    const std::vector<std::string> missing = MissingSettings(config, StoreUse::kRemove);
    if (!missing.empty()) {
      err << "pelorin undo: " << MissingMessage(missing) << "\n";
      return kExitUsage;
    }
    // Without --yes the confirmation below is read from in, which is only asked for when input is
    // a terminal.
    if (!options.yes && !inputIsTerminal) {
      err << "pelorin undo: "
          << Tr("--delete-objects asks before removing anything; without a terminal to ask on, "
                "give --yes")
          << "\n";
      return kExitUsage;
    }
  }
  // Opening for a run would make a journal where there is none.
  std::error_code noFile;
  // The error-code form of exists does not throw; a path it cannot examine counts as no journal.
  if (!std::filesystem::exists(PathFromUtf8(path), noFile)) {
    err << "pelorin undo: " << Fill(Tr("there is no journal {1}: no run to undo"), {path}) << "\n";
    return kExitUsage;
  }
  // A dry run opens read-only; a real undo takes the journal for one run, waiting up to
  // kJournalWait for another run's hold.
  JournalOpen opened = SqliteJournal::Open(
      path, JournalScope(config), kJournalWait,
      options.dryRun ? SqliteJournal::Access::kReadOnly : SqliteJournal::Access::kOneRun);
  if (opened.state == JournalOpen::State::kBusy) {
    err << "pelorin undo: "
        << Fill(Tr("another run is using the journal {1}; try again when it has ended"), {path})
        << "\n";
    return kExitUsage;
  }
  // Absent is told with the same words as the existence check above.
  if (opened.state == JournalOpen::State::kAbsent) {
    err << "pelorin undo: " << Fill(Tr("there is no journal {1}: no run to undo"), {path}) << "\n";
    return kExitUsage;
  }
  if (opened.state != JournalOpen::State::kOpen) {
    err << "pelorin undo: " << Fill(Tr("the journal cannot be used: {1}"), {opened.error}) << "\n";
    return kExitUsage;
  }
  SqliteJournal& journal = *opened.journal;

  // The undo is recorded as a run of its own, so it carries the store, the undo limit and the
  // command text built by CommandText.
  UndoOptions undo;
  undo.run = options.run;
  undo.force = options.force;
  undo.deleteObjects = options.deleteObjects;
  undo.dryRun = options.dryRun;
  undo.command = CommandText(args);
  undo.undoLimit = config.undoLimit;
  undo.backend = config.backend;
  undo.bucket = config.bucket;

  // Asked on a terminal: how many objects would go, before anything is done.
  if (options.deleteObjects && !options.dryRun && !options.yes) {
    // The preview is a copy of the options with dryRun set and no store, so it changes nothing; it
    // only counts the objects a real undo would remove.
    UndoOptions look = undo;
    look.dryRun = true;
    const UndoResult seen = UndoRun(journal, look, nullptr);
    int going = 0;
    for (const UndoObject& o : seen.objects) going += o.state == UndoObject::State::kRemoved;
    // Only a preview that ends kDone with something to remove asks. Otherwise nothing is asked,
    // and the real UndoRun below reports its own end.
    if (seen.end == UndoResult::End::kDone && going > 0) {
      err << Fill(TrCount("Undoing run {1} removes {2} object from bucket \"{3}\" that nothing "
                          "else uses. Go on? [y/N] ",
                          "Undoing run {1} removes {2} objects from bucket \"{3}\" that nothing "
                          "else uses. Go on? [y/N] ",
                          going),
                  {std::to_string(seen.undone.id), std::to_string(going), config.bucket})
          << std::flush;
      std::string answer;
      std::getline(in, answer);
      // A trailing carriage return from a CRLF line is dropped before comparing.
      if (!answer.empty() && answer.back() == '\r') answer.pop_back();
      // Accepted answers are y, Y, yes or the translated yes. Anything else, an empty line or end
      // of input included, declines with exit 1.
      if (answer != "y" && answer != "Y" && answer != "yes" && answer != Tr("yes")) {
        err << "pelorin undo: " << Tr("nothing was done") << "\n";
        return kExitSomeKept;
      }
    }
  }

  std::unique_ptr<ObjectStore> store;
  // A store is made only for a real removal; otherwise UndoRun gets null and removes nothing.
  if (options.deleteObjects && !options.dryRun) store = makeStore(config, StoreContext{});
  const UndoResult result = UndoRun(journal, undo, store.get());
  // Only kDone goes on to the listing. Every other end returns here: 2 for no such run or a run of
  // another store, 1 when the undo could not be recorded.
  switch (result.end) {
    case UndoResult::End::kDone:
      break;
    case UndoResult::End::kNoRun:
      err << "pelorin undo: "
          << (options.run == 0 ? Fill(Tr("the journal has no run of backend {1}, bucket \"{2}\""),
                                      {config.backend, config.bucket})
                               : Fill(Tr("no run {1}"), {std::to_string(options.run)}))
          << "\n";
      return kExitUsage;
    case UndoResult::End::kOtherScope:
      err << "pelorin undo: "
          << Fill(Tr("run {1} was of backend {2}, bucket \"{3}\"; undo it with that store's "
                     "configuration"),
                  {std::to_string(result.undone.id), result.undone.backend, result.undone.bucket})
          << "\n";
      return kExitUsage;
    case UndoResult::End::kNotRecorded:
      err << "pelorin undo: "
          << Fill(Tr("the undo could not be recorded in the journal {1}; nothing was done"), {path})
          << "\n";
      return kExitSomeKept;
  }

  const bool dry = options.dryRun;
  // id is the run being undone, used in the messages; result.run is the run that records this
  // undo.
  const std::string id = std::to_string(result.undone.id);
  int restored = 0;
  int linksBack = 0;
  int forced = 0;
  int already = 0;
  int leftAlone = 0;
  int failed = 0;
  int toRemoved = 0;
  // Each article adds to exactly one state count. Articles already as before are counted but not
  // printed.
  for (const UndoArticle& a : result.articles) {
    switch (a.state) {
      case UndoArticle::State::kRestored:
        ++restored;
        out << Fill(dry ? Tr("would restore: {1}") : Tr("restored: {1}"), {a.path}) << "\n";
        break;
      case UndoArticle::State::kLinksBack:
        ++linksBack;
        out << Fill(dry ? Tr("would turn back the links of {1} (its text before was not kept: "
                             "not byte for byte)")
                        : Tr("turned back the links of {1} (its text before was not kept: not "
                             "byte for byte)"),
                    {a.path})
            << "\n";
        break;
      case UndoArticle::State::kForced:
        ++forced;
        out << Fill(dry ? Tr("would turn back only the links of {1} (changed since run {2})")
                        : Tr("turned back only the links of {1} (changed since run {2})"),
                    {a.path, id})
            << "\n";
        break;
      case UndoArticle::State::kAlreadyBefore:
        ++already;
        break;
      case UndoArticle::State::kLeftAlone:
        ++leftAlone;
        out << Fill(Tr("left alone: {1} (changed since run {2}; --force turns back only its "
                       "links)"),
                    {a.path, id})
            << "\n";
        break;
      case UndoArticle::State::kFailed:
        ++failed;
        out << Fill(Tr("not put back: {1} ({2})"), {a.path, a.why}) << "\n";
        break;
    }
    // Summed over every article whatever its state, for the single warning below.
    toRemoved += a.linksToRemoved;
  }
  int removed = 0;
  int inUse = 0;
  int refused = 0;
  for (const UndoObject& o : result.objects) {
    const std::string address = TextToUtf8(o.publicAddress);
    switch (o.state) {
      case UndoObject::State::kRemoved:
        ++removed;
        out << Fill(dry ? Tr("would remove: {1}") : Tr("removed: {1}"), {address}) << "\n";
        break;
      case UndoObject::State::kInUse:
        ++inUse;
        out << Fill(Tr("kept (still in use): {1}"), {address}) << "\n";
        break;
      case UndoObject::State::kFailed:
        ++refused;
        out << Fill(Tr("not removed: {1} ({2})"), {address, o.why}) << "\n";
        break;
    }
  }
  // Standard output is flushed before the warning and summary go to standard error, so on one
  // terminal the per-item lines come first.
  out << std::flush;
  if (toRemoved > 0) {
    err << "pelorin undo: "
        << Fill(TrCount("{1} link in the articles given back points at an object that run {2} "
                        "removed; it is gone from the bucket",
                        "{1} links in the articles given back point at objects that run {2} "
                        "removed; they are gone from the bucket",
                        toRemoved),
                {std::to_string(toRemoved), id})
        << "\n";
  }
  const auto n = [](int v) { return std::to_string(v); };
  // "links only" adds linksBack and forced, and the article total is every article UndoRun
  // returned. Example: 3 restored, 1 links back and 1 forced with 5 articles gives articles: 5,
  // restored: 3, links only: 2.
  std::string summary =
      dry ? Fill(Tr("dry run: undo of run {1}: articles: {2}, would restore: {3}, links only: "
                    "{4}, already as before: {5}, left alone: {6}, not put back: {7}"),
                 {id, n(static_cast<int>(result.articles.size())), n(restored),
                  n(linksBack + forced), n(already), n(leftAlone), n(failed)})
          : Fill(Tr("undo of run {1} (recorded as run {2}): articles: {3}, restored: {4}, links "
                    "only: {5}, already as before: {6}, left alone: {7}, not put back: {8}"),
                 {id, std::to_string(result.run), n(static_cast<int>(result.articles.size())),
                  n(restored), n(linksBack + forced), n(already), n(leftAlone), n(failed)});
  // The object counts are added only with --delete-objects; a dry run has no refusals to tell.
  if (options.deleteObjects) {
    summary += Fill(dry ? Tr("; objects: would remove {1}, in use {2}")
                        : Tr("; objects: removed {1}, in use {2}, refused {3}"),
                    {n(removed), n(inUse), n(refused)});
  }
  err << summary << "\n";
  // Exit 0 only when no article was left alone or failed and the store refused no object; objects
  // still in use do not count against it.
  return leftAlone == 0 && failed == 0 && refused == 0 ? kExitOk : kExitSomeKept;
}

// The whole help is passed to Tr as one block.
std::string RunsHelp() {
  return Tr(
      "  pelorin runs [--json] [--journal FILE]\n"
      "                                 list the runs the journal recorded for the\n"
      "                                 configured store: id, time, articles changed\n"
      "                                 (and whose text before is kept), objects\n"
      "                                 created and removed, command\n"
      "  pelorin undo [RUN] [--force] [--delete-objects [--yes]] [--dry-run]\n"
      "               [--journal FILE]\n"
      "                                 put the articles of RUN (the last run by\n"
      "                                 default) back as they were before it; an\n"
      "                                 article changed since is left alone, or with\n"
      "                                 --force gets only its links turned back;\n"
      "                                 --delete-objects then removes the objects\n"
      "                                 RUN created that nothing else uses (asking\n"
      "                                 first, or --yes); an undo is a run too\n");
}

}  // namespace pelorin
