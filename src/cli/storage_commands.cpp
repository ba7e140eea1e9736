/*
 * Runs the upload, delete and list commands against the object store. RunStorageCommand picks the
 * command from args[0]. Each command then parses its arguments with ParseOptions, answers --help
 * on out before reporting any parse error, checks with MissingSettingsText that the config has
 * what the store needs, and only then builds a store through makeStore. Bad arguments and missing
 * settings end in Usage with kExitUsage; a store refusal prints Refusal's text and returns
 * kExitRefused. Keys arrive as UTF-8 and pass through Utf8ToText on the way to the store, and
 * through TextToUtf8 on the way back to the user.
 */
#include "cli/storage_commands.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "base/paths.h"
#include "session/messages.h"
#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "session/stores.h"
#include "storage/listing.h"
#include "util/codepage.h"
#include "util/text.h"

namespace pelorin {
namespace {

// Marked with N_ so the text can be translated; each use passes it through Tr when it is printed.
constexpr const char* kUploadUsage =
    N_("usage: pelorin upload FILE [--key KEY] [--form]\n"
       "  Stores FILE in the bucket under KEY (default: the file's name) and prints\n"
       "  its public address. Block upload by default; --form sends one form upload.\n");
constexpr const char* kDeleteUsage =
    N_("usage: pelorin delete KEY [--journal FILE]\n"
       "  Removes KEY from the bucket, and from the journal of in-place runs (FILE,\n"
       "  or the usual one), so that no later run links to it.\n");
constexpr const char* kListUsage =
    N_("usage: pelorin list [--prefix P] [--marker M] [--limit N] [--delimiter D]\n"
       "  Prints the bucket's keys, one a line (with a delimiter, then the common\n"
       "  prefixes). Without --limit it lists to the end; with it, one page of at\n"
       "  most N keys (1 to 1000), and the next marker, if any, on stderr.\n");

// How long delete waits for SQLite's own lock on the journal.
constexpr std::chrono::milliseconds kJournalWait{2000};

// values keeps every option in order, duplicates included, and Value reads it; a non-empty error
// means parsing stopped there.
struct Options {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> values;  // option, value
  std::set<std::string> flags;
  std::string error;
};

// Splits args (after the command) into positional arguments, options with a
// value ("--key K" or "--key=K") and flags. Unknown options are errors.
Options ParseOptions(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                     const std::set<std::string>& flags) {
  Options options;
  bool onlyPositional = false;
  // Starts at 1 because args[0] is the command name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", anything not starting with '-', and everything after "--" are positional.
    if (onlyPositional || arg.size() < 2 || arg.compare(0, 1, "-") != 0) {
      options.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    // Recorded for every command. An error met earlier still stops parsing, so "upload --bogus
    // --help" is a usage error and not help.
    if (arg == "--help" || arg == "-h") {
      options.flags.insert("--help");
      continue;
    }
    // Only the part before '=' is looked up among the value options. Flags are matched whole, so
    // "--form=x" counts as an unknown option.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (withValue.count(name)) {
      if (equals != std::string::npos) {
        options.values.emplace_back(name, arg.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken even if it starts with '-': "--key --form" makes the key
        // "--form".
        options.values.emplace_back(name, args[++i]);
      } else {
        // A value option at the end of args stops parsing with this error.
        options.error = Fill(Tr("{1} needs a value"), {name});
        return options;
      }
    } else if (flags.count(arg)) {
      options.flags.insert(arg);
    } else {
      options.error = Fill(Tr("unknown option {1}"), {ShownArgument(arg)});
      return options;
    }
  }
  return options;
}

// Returns nullopt when the option is absent; "--key a --key b" yields "b".
std::optional<std::string> Value(const Options& options, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& [option, value] : options.values) {
    if (option == name) found = value;  // the last one wins
  }
  return found;
}

// Names the settings a command needs and does not have (the backend's
// check), in the user's language; empty when none is missing.
std::string MissingSettingsText(const Config& config, StoreUse use) {
  // Builds the list pairwise with the translated "{1}, {2}" pattern, so names A, B, C become "A,
  // B" and then "A, B, C".
  std::string missing;
  for (const std::string& name : MissingSettings(config, use)) {
    missing =
        missing.empty() ? Tr(name.c_str()) : Fill(Tr("{1}, {2}"), {missing, Tr(name.c_str())});
  }
  return missing;
}

// What to tell the user about a refused request, in UTF-8.
std::string Refusal(const Result& result) {
  // Works on a copy so that only the message is converted to UTF-8 for display.
  Result shown = result;
  shown.message = TextToUtf8(result.message);
  return ResultText(shown);
}

// Splits only on '/'. A path ending in '/' yields an empty name, which Upload then rejects as an
// empty key.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tells a usage error, followed by usage (a translated usage text, or none).
int Usage(std::ostream& err, const std::string& message, const std::string& usage) {
  // With an empty usage only the message line is written, which is how configuration and file
  // errors are reported.
  err << "pelorin: " << message << "\n" << usage;
  return kExitUsage;
}

int Upload(const std::vector<std::string>& args, const Config& config, std::ostream& out,
           std::ostream& err, const StoreMaker& makeStore) {
  const Options options = ParseOptions(args, {"--key"}, {"--form"});
  if (options.flags.count("--help")) {
    out << Tr(kUploadUsage);
    return kExitOk;
  }
  if (!options.error.empty()) return Usage(err, options.error, Tr(kUploadUsage));
  if (options.positional.size() != 1)
    return Usage(err, Tr("upload takes one FILE"), Tr(kUploadUsage));
  const std::string missing = MissingSettingsText(config, StoreUse::kUpload);
  if (!missing.empty()) return Usage(err, Fill(Tr("not configured: {1}"), {missing}), "");

  const std::string& path = options.positional.front();
  // Without --key the key is the file's base name, so "img/a.png" is stored as "a.png".
  const std::string keyUtf8 = Value(options, "--key").value_or(BaseName(path));
  if (keyUtf8.empty()) return Usage(err, Tr("the key is empty"), Tr(kUploadUsage));
  {
    std::error_code error;
    // The path must be a regular file and must also open for reading. The error_code overload
    // keeps is_regular_file from throwing.
    std::ifstream probe(path, std::ios::binary);
    if (!std::filesystem::is_regular_file(PathFromUtf8(path), error) || !probe) {
      return Usage(err, Fill(Tr("cannot read {1}"), {path}), "");
    }
  }
  const std::string key = Utf8ToText(keyUtf8);

  std::unique_ptr<ObjectStore> store = makeStore(config, StoreContext{});
  // --form forces a single request; otherwise kAny leaves the choice of transfer to the store.
  const Result stored = store->PutFile(
      path, key, options.flags.count("--form") ? Transfer::kOneRequest : Transfer::kAny);
  // A local file failure during the transfer is reported like the earlier probe failure, as a
  // usage error rather than a refusal.
  if (stored.code == ResultCode::kLocalFile)
    return Usage(err, Fill(Tr("cannot read {1}"), {path}), "");
  if (!stored.ok()) {
    err << "pelorin upload: " << Refusal(stored) << "\n";
    return kExitRefused;
  }
  const std::string address = store->PublicAddress(key);
  // Falls back to printing the key as given when the store has no public address for it.
  out << (address.empty() ? keyUtf8 : address) << "\n";
  return kExitOk;
}

int Delete(const std::vector<std::string>& args, const Config& config, std::ostream& out,
           std::ostream& err, const StoreMaker& makeStore) {
  const Options options = ParseOptions(args, {"--journal"}, {});
  if (options.flags.count("--help")) {
    out << Tr(kDeleteUsage);
    return kExitOk;
  }
  if (!options.error.empty()) return Usage(err, options.error, Tr(kDeleteUsage));
  if (options.positional.size() != 1 || options.positional.front().empty()) {
    return Usage(err, Tr("delete takes one KEY"), Tr(kDeleteUsage));
  }
  const std::string missing = MissingSettingsText(config, StoreUse::kRemove);
  if (!missing.empty()) return Usage(err, Fill(Tr("not configured: {1}"), {missing}), "");

  // An explicit "--journal=" gives an empty path, which is rejected below instead of falling back
  // to the default.
  const std::string journalPath =
      Value(options, "--journal").value_or(DefaultJournalPath(ProcessEnvironment()));
  if (journalPath.empty()) return Usage(err, Tr("--journal needs a file name"), Tr(kDeleteUsage));

  const std::string key = Utf8ToText(options.positional.front());
  // The bucket is changed first; the journal is touched only after the removal succeeded.
  const Result removed = makeStore(config, StoreContext{})->Remove(key);
  if (!removed.ok()) {
    err << "pelorin delete: " << Refusal(removed) << "\n";
    return kExitRefused;
  }
  // A journal that still knew the key would have later runs link to it.
  std::error_code noJournal;
  // A journal that does not exist, or whose existence cannot be checked, has nothing to forget, so
  // none is created.
  if (!std::filesystem::exists(PathFromUtf8(journalPath), noJournal)) return kExitOk;
  // Opened in shared access, waiting up to kJournalWait for SQLite's lock.
  JournalOpen journal = SqliteJournal::Open(journalPath, JournalScope(config), kJournalWait,
                                            SqliteJournal::Access::kShared);
  // A journal that cannot be opened and a negative Forget both give a refusal, even though the key
  // is already gone from the bucket.
  if (journal.state != JournalOpen::State::kOpen || journal.journal->Forget(key) < 0) {
    err << "pelorin delete: "
        << Fill(Tr("{1} was removed, but the journal {2} could not forget it; a later in-place "
                   "run checks it before linking to it"),
                {options.positional.front(), journalPath})
        << "\n";
    return kExitRefused;
  }
  return kExitOk;
}

int List(const std::vector<std::string>& args, const Config& config, std::ostream& out,
         std::ostream& err, const StoreMaker& makeStore) {
  const Options options =
      ParseOptions(args, {"--prefix", "--marker", "--limit", "--delimiter"}, {});
  if (options.flags.count("--help")) {
    out << Tr(kListUsage);
    return kExitOk;
  }
  if (!options.error.empty()) return Usage(err, options.error, Tr(kListUsage));
  if (!options.positional.empty()) {
    return Usage(err, Fill(Tr("unexpected argument {1}"), {options.positional.front()}),
                 Tr(kListUsage));
  }
  // Zero stands for "no --limit given".
  int limit = 0;
  const std::optional<std::string> limitText = Value(options, "--limit");
  if (limitText) {
    std::size_t used = 0;
    try {
      // used counts the characters stoi consumed, so "12x" stops at 2 of 3 and is rejected.
      // Out-of-range text throws and ends with used = 0.
      limit = std::stoi(*limitText, &used);
    } catch (...) {
      used = 0;
    }
    if (used == 0 || used != limitText->size() || limit < 1 || limit > 1000) {
      return Usage(err, Tr("--limit takes a number from 1 to 1000"), Tr(kListUsage));
    }
  }
  // Checked after the arguments, so a bad --limit is reported before a missing setting.
  const std::string missing = MissingSettingsText(config, StoreUse::kList);
  if (!missing.empty()) return Usage(err, Fill(Tr("not configured: {1}"), {missing}), "");

  std::unique_ptr<ObjectStore> store = makeStore(config, StoreContext{});
  ListRequest request;
  // Absent options become empty strings in the request.
  request.prefix = Utf8ToText(Value(options, "--prefix").value_or(""));
  request.delimiter = Utf8ToText(Value(options, "--delimiter").value_or(""));
  request.marker = Utf8ToText(Value(options, "--marker").value_or(""));
  request.limit = limit;
  // Keys and markers come from the network: no control character of theirs
  // reaches the terminal (a key is printed whole, not cut).
  const auto shown = [](const std::string& text) {
    // npos as the length means a key is never shortened, only cleaned of control characters.
    return TextToUtf8(ShowableText(text, std::string::npos));
  };
  // For each page, keys are printed before common prefixes.
  const auto print = [&](const ListPage& page) {
    for (const std::string& key : page.keys) out << shown(key) << "\n";
    for (const std::string& prefix : page.commonPrefixes) out << shown(prefix) << "\n";
  };
  // With --limit one page is fetched; the next marker goes to err so that out holds only keys.
  if (limitText) {
    ListPage page;
    const Result listed = store->List(request, page);
    if (!listed.ok()) {
      err << "pelorin list: " << Refusal(listed) << "\n";
      return kExitRefused;
    }
    print(page);
    if (!page.nextMarker.empty())
      err << Fill(Tr("next marker: {1}"), {shown(page.nextMarker)}) << "\n";
    out.flush();
    return kExitOk;
  }
  // ListAll fetches page after page and calls print on each one; its end reason tells whether the
  // listing completed or stalled.
  const ListingEnd end = ListAll(*store, request, print);
  switch (end.why) {
    case ListingEnd::Why::kComplete:
      break;
    case ListingEnd::Why::kFailed:
      err << "pelorin list: " << Refusal(end.result) << "\n";
      return kExitRefused;
    case ListingEnd::Why::kMarkerRepeated:
      err << "pelorin list: "
          << Fill(Tr("the listing does not advance (marker {1})"), {shown(end.marker)}) << "\n";
      return kExitRefused;
    case ListingEnd::Why::kNoProgress:
      err << "pelorin list: "
          << Fill(Tr("the listing does not advance: {1} pages brought no new key (marker {2})"),
                  {std::to_string(ListingBounds().maxPagesWithoutProgress), shown(end.marker)})
          << "\n";
      return kExitRefused;
  }
  out.flush();
  return kExitOk;
}

}  // namespace

// The three commands' usage texts, translated and joined in order.
std::string StorageCommandsHelp() {
  return Tr(kUploadUsage) + Tr(kDeleteUsage) + Tr(kListUsage);
}

int RunStorageCommand(const std::vector<std::string>& args, const Config& config, std::ostream& out,
                      std::ostream& err, const StoreMaker& makeStore) {
  const std::string help = StorageCommandsHelp();
  // Without a command, the help of all three commands follows the error.
  if (args.empty()) return Usage(err, Tr("no command"), help);
  if (args[0] == "upload") return Upload(args, config, out, err, makeStore);
  if (args[0] == "delete") return Delete(args, config, out, err, makeStore);
  if (args[0] == "list") return List(args, config, out, err, makeStore);
  return Usage(err, Fill(Tr("unknown command {1}"), {args[0]}), help);
}

}  // namespace pelorin
