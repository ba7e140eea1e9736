/*
 * Translates the command line's messages: UseUserLanguage binds a catalogue once, and Tr, TrCount
 * and ResultText then consult it, falling back to the English text they were given. On gettext
 * systems the state they share is g_messageFolder, which stays empty until a folder holding the
 * catalogue is bound. On Windows the shared state is g_catalogue, the built-in catalogue picked by
 * the UI language. Fill puts numbered arguments into a translated pattern, which is how ResultText
 * joins a failure's kind, its message and its status.
 */
#include "session/messages.h"

#include <sys/stat.h>

#include <clocale>
#include <vector>

#include "platform/shell.h"

#ifndef _WIN32
#include <libintl.h>
#define PELORIN_GETTEXT 1
#else
#include "session/win32/built_in_catalogue.h"
#endif

#ifndef PELORIN_INSTALLED_LOCALE_DIR
// Empty when the build names no install folder; UseUserLanguage skips empty folders, so then only
// the folders beside the program are searched.
#define PELORIN_INSTALLED_LOCALE_DIR ""
#endif

namespace pelorin {
namespace {

// The folder the catalogue was found in; empty while none is bound.
std::string g_messageFolder;

#ifdef _WIN32
// The catalogue built into the program, for a Chinese UI language.
const MoCatalogue* g_catalogue = nullptr;
#endif

#ifdef PELORIN_GETTEXT
constexpr char kDomain[] = "pelorin";
// The one catalogue, named for the language alone so that every zh_* locale
// finds it.
constexpr char kCatalogue[] = "/zh/LC_MESSAGES/pelorin.mo";

// Only a regular file counts, so a folder or a missing path where the catalogue should be sends
// the search on to the next folder.
bool IsFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
#endif

}  // namespace

void UseUserLanguage() {
#ifdef _WIN32
  g_catalogue = win32::UserLanguageCatalogue();
#endif
#ifdef PELORIN_GETTEXT
  // Only LC_MESSAGES follows the environment; the other categories keep the C locale.
  std::setlocale(LC_MESSAGES, "");
  std::vector<std::string> folders;
  const std::string program = platform::ProgramFolder();
  if (!program.empty()) {
    folders.push_back(program + "/locale");
    folders.push_back(program + "/../share/locale");
  }
  folders.push_back(PELORIN_INSTALLED_LOCALE_DIR);
  // Folders are tried in order of preference, and the first that holds the catalogue is bound;
  // later ones are never looked at.
  for (const std::string& folder : folders) {
    if (folder.empty() || !IsFile(folder + kCatalogue)) continue;
    ::bindtextdomain(kDomain, folder.c_str());
    // The catalogue's texts come out in UTF-8 whatever the locale's
    // character set.
    ::bind_textdomain_codeset(kDomain, "UTF-8");
    // Set only after binding, so Tr and TrCount call gettext only when a catalogue of this
    // program's own was found.
    g_messageFolder = folder;
    return;
  }
#endif
}

std::string MessageFolder() {
  return g_messageFolder;
}

std::string Tr(const char* message) {
#ifdef PELORIN_GETTEXT
  // Without a catalogue bound, the lookup would search the system's folder
  // for a catalogue of ours that may be another version's.
  if (!g_messageFolder.empty()) return ::dgettext(kDomain, message);
#endif
#ifdef _WIN32
  if (g_catalogue != nullptr) {
    if (const auto found = g_catalogue->Find(message)) return std::string(*found);
  }
#endif
  return message;
}

std::string TrCount(const char* singular, const char* plural, long count) {
#ifdef PELORIN_GETTEXT
  if (!g_messageFolder.empty()) {
    return ::dngettext(kDomain, singular, plural, static_cast<unsigned long>(count));
  }
#endif
#ifdef _WIN32
  if (g_catalogue != nullptr) {
    if (const auto found =
            g_catalogue->FindPlural(singular, plural, static_cast<unsigned long>(count)))
      return std::string(*found);
  }
#endif
  // The English fallback gives the singular for a count of 1 and the plural for anything else,
  // including 0 and negative counts.
  return count == 1 ? singular : plural;
}

std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A place is exactly three characters: '{', a digit from 1 to 9 and '}'; "{0}", "{10}" or a
    // lone '{' is copied unchanged.
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9' && pattern[i + 2] == '}') {
      // Digit '1' maps to index 0: "{2}" with arguments {"a", "b"} gives n = 1 and inserts "b",
      // but with only one argument it stays "{2}".
      const size_t n = static_cast<size_t>(pattern[i + 1] - '1');
      if (n < args.size()) {
        // The inserted argument is appended to out while i keeps walking the pattern, so places
        // inside an argument are never replaced.
        out += *(args.begin() + n);
        i += 2;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

std::string ResultText(const Result& result) {
  const char* kind = "";
  switch (result.code) {
    case ResultCode::kOk:
      return Tr("ok");
    case ResultCode::kLocalFile:
      // N_ only marks the text, so the table holds English; the one translation happens at
      // Tr(kind) below.
      kind = N_("a local file could not be read or written");
      break;
    case ResultCode::kTransport:
      kind = N_("no answer");
      break;
    case ResultCode::kAuthorization:
      kind = N_("the storage service refused the keys or the token");
      break;
    case ResultCode::kTokenExpired:
      kind = N_("the upload token was out of date");
      break;
    case ResultCode::kKeyExists:
      kind = N_("the key is taken");
      break;
    case ResultCode::kNotFound:
      kind = N_("not found");
      break;
    case ResultCode::kBadReply:
      kind = N_("a reply that cannot be understood");
      break;
    case ResultCode::kServiceError:
      kind = N_("the storage service answered with an error");
      break;
    case ResultCode::kRejected:
      kind = N_("the reply is not what was asked for");
      break;
    case ResultCode::kInvalidInput:
      kind = N_("the input or the configuration cannot be used");
      break;
  }
  std::string text = Tr(kind);
  // For example, "not found" with the message "a.png" and status 404 gives "not found: a.png
  // (status 404)"; a status of 0 or less adds nothing.
  if (!result.message.empty()) text = Fill(Tr("{1}: {2}"), {text, result.message});
  if (result.status > 0) {
    text = Fill(Tr("{1} (status {2})"), {text, std::to_string(result.status)});
  }
  return text;
}

}  // namespace pelorin
