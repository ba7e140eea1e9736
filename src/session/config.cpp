/*
 * Loads, checks and shows the program's settings from one table, kSettings, that holds each
 * setting's file key, option, environment name and label. LoadConfig starts from the built-in
 * defaults. It then applies the user's file, the environment and the command-line options in that
 * order, so each source overrides the one before it and loading stops at the first refusal. Every
 * value goes through Assign, which picks a parser by the member pointer the setting fills, or by
 * its key for keys and referer. Arguments that are not settings pass through to rest. Once every
 * source is in, the proxy variables (outside Windows) and the backend's SettingsFault are checked.
 * The same table drives Describe, the help text and the missing-settings message.
 */
#include "session/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "session/messages.h"
#include "session/stores.h"

#ifndef PELORIN_DEFAULT_ACCESS_KEY
// Each default can be set at build time; otherwise the matching field starts empty and must come
// from another source.
#define PELORIN_DEFAULT_ACCESS_KEY ""
#endif
#ifndef PELORIN_DEFAULT_SECRET_KEY
#define PELORIN_DEFAULT_SECRET_KEY ""
#endif
#ifndef PELORIN_DEFAULT_BUCKET
#define PELORIN_DEFAULT_BUCKET ""
#endif
#ifndef PELORIN_DEFAULT_DOMAIN
#define PELORIN_DEFAULT_DOMAIN ""
#endif
#ifndef PELORIN_DEFAULT_UPLOAD_HOST
#define PELORIN_DEFAULT_UPLOAD_HOST ""
#endif
#ifndef PELORIN_DEFAULT_MANAGE_HOST
#define PELORIN_DEFAULT_MANAGE_HOST ""
#endif
#ifndef PELORIN_DEFAULT_LIST_HOST
#define PELORIN_DEFAULT_LIST_HOST ""
#endif

namespace pelorin {
namespace {

// One setting: its user-file key, option name, environment name and display
// name, and the text field it fills (nullptr for the numbers: the pace, and
// the counts and sizes that name their field and range).
struct Setting {
  const char* key;
  const char* option;
  const char* env;
  const char* label;
  // Assign tests flag, then count, then the key names keys and referer, then size. A setting that
  // matches none of these and has a null field is the pace. Setting field on a size or count entry
  // would change how it is parsed.
  std::string Config::*field;
  // low and high bound the value only for count settings.
  int Config::*count = nullptr;
  int low = 0;
  int high = 0;
  // The backend whose section holds it; null: every backend's.
  const char* section = nullptr;
  // A size in bytes (the field and the count are null, as for the pace).
  std::int64_t Config::*size = nullptr;
  // The lowest allowed size. Assign's refusal text can spell only 0, 1 or "5 MiB".
  std::int64_t lowest = 0;
  // A yes-or-no setting: its option may stand alone, meaning yes.
  bool Config::*flag = nullptr;
};

constexpr std::int64_t kMiB = 1024 * 1024;

// The table's order sets the order in which environment variables are applied, the lines of
// Describe and the lines of the help text. NamesOfSetting relies on its names list running
// parallel to this table.
constexpr Setting kSettings[] = {
    {"backend", "--backend", "PELORIN_BACKEND", N_("backend"), &Config::backend},
    {"access_key", "--access-key", "PELORIN_ACCESS_KEY", N_("access key"), &Config::accessKey},
    {"secret_key", "--secret-key", "PELORIN_SECRET_KEY", N_("secret key"), &Config::secretKey},
    {"bucket", "--bucket", "PELORIN_BUCKET", N_("bucket"), &Config::bucket},
    {"domain", "--domain", "PELORIN_DOMAIN", N_("domain"), &Config::domain, nullptr, 0, 0, "block"},
    {"upload_host", "--upload-host", "PELORIN_UPLOAD_HOST", N_("upload host"), &Config::uploadHost,
     nullptr, 0, 0, "block"},
    {"manage_host", "--manage-host", "PELORIN_MANAGE_HOST", N_("manage host"), &Config::manageHost,
     nullptr, 0, 0, "block"},
    {"list_host", "--list-host", "PELORIN_LIST_HOST", N_("list host"), &Config::listHost, nullptr,
     0, 0, "block"},
    {"upload", "--upload", "PELORIN_UPLOAD", N_("upload"), &Config::upload, nullptr, 0, 0, "block"},
    {"endpoint", "--endpoint", "PELORIN_ENDPOINT", N_("endpoint"), &Config::endpoint, nullptr, 0, 0,
     "s3"},
    {"region", "--region", "PELORIN_REGION", N_("region"), &Config::region, nullptr, 0, 0, "s3"},
    {"session_token", "--session-token", "PELORIN_SESSION_TOKEN", N_("session token"),
     &Config::sessionToken, nullptr, 0, 0, "s3"},
    {"addressing", "--addressing", "PELORIN_ADDRESSING", N_("addressing"), &Config::addressing,
     nullptr, 0, 0, "s3"},
    {"public_url", "--public-url", "PELORIN_PUBLIC_URL", N_("public URL"), &Config::publicUrl,
     nullptr, 0, 0, "s3"},
    {"key_prefix", "--key-prefix", "PELORIN_KEY_PREFIX", N_("key prefix"), &Config::keyPrefix,
     nullptr, 0, 0, "s3"},
    {"cache_control", "--cache-control", "PELORIN_CACHE_CONTROL", N_("cache control"),
     &Config::cacheControl, nullptr, 0, 0, "s3"},
    {"acl", "--acl", "PELORIN_ACL", N_("ACL"), &Config::acl, nullptr, 0, 0, "s3"},
    {"multipart_threshold", "--multipart-threshold", "PELORIN_MULTIPART_THRESHOLD",
     N_("multipart threshold"), nullptr, nullptr, 0, 0, "s3", &Config::multipartThreshold, 1},
    {"multipart_part_size", "--multipart-part-size", "PELORIN_MULTIPART_PART_SIZE", N_("part size"),
     nullptr, nullptr, 0, 0, "s3", &Config::multipartPartSize, 5 * kMiB},
    {"conditional_writes", "--conditional-writes", "PELORIN_CONDITIONAL_WRITES",
     N_("conditional writes"), &Config::conditionalWrites, nullptr, 0, 0, "s3"},
    {"picture_dir", "--picture-dir", "PELORIN_PICTURE_DIR", N_("picture folder"),
     &Config::pictureDir},
    {"pace_ms", "--pace-ms", "PELORIN_PACE_MS", N_("pace"), nullptr},
    {"jobs", "--jobs", "PELORIN_JOBS", N_("transfers at once"), nullptr, &Config::jobs, 1, 256},
    {"retries", "--retries", "PELORIN_RETRIES", N_("retries"), nullptr, &Config::retries, 0, 10},
    {"local", "--local", "PELORIN_LOCAL", N_("local pictures"), nullptr, nullptr, 0, 0, nullptr,
     nullptr, 0, &Config::local},
    // How downloads go and pictures are named; Assign reads the first two.
    {"keys", "--keys", "PELORIN_KEYS", N_("keys"), nullptr},
    {"referer", "--referer", "PELORIN_REFERER", N_("Referer rules"), nullptr},
    {"user_agent", "--user-agent", "PELORIN_USER_AGENT", N_("user agent"), &Config::userAgent},
    {"proxy", "--proxy", "PELORIN_PROXY", N_("proxy"), &Config::proxy},
    {"data_uris", "--data-uris", "PELORIN_DATA_URIS", N_("pictures inside articles"), nullptr,
     nullptr, 0, 0, nullptr, nullptr, 0, &Config::dataUris},
    {"undo_limit", "--undo-limit", "PELORIN_UNDO_LIMIT", N_("undo limit"), nullptr, nullptr, 0, 0,
     nullptr, &Config::undoLimit, 0},
};

// A yes-or-no value: the usual words for each, any case.
bool ParseFlag(const std::string& text, bool& out) {
  // Only ASCII letters are lowered, so "YES" and "On" are accepted. No trimming is done here: file
  // values arrive trimmed, but a value of " yes" from the environment is refused.
  std::string v;
  for (char c : text) v += LowerAscii(c);
  if (v == "yes" || v == "true" || v == "on" || v == "1") {
    out = true;
  } else if (v == "no" || v == "false" || v == "off" || v == "0") {
    out = false;
  } else {
    // On refusal, out is left as it was.
    return false;
  }
  return true;
}

// Settings read by a routine of their own rather than into a text field.
bool IsKeys(const Setting& s) {
  // keys and referer have no text field, so they are known by their file key.
  return std::string_view(s.key) == "keys";
}
bool IsReferer(const Setting& s) {
  return std::string_view(s.key) == "referer";
}

// Why the keys setting value was refused, in the user's language.
std::string KeysProblemText(KeyPatternProblem problem, const std::string& detail) {
  // detail fills the placeholder of the messages that quote part of the pattern.
  switch (problem) {
    case KeyPatternProblem::kNone:
      return "";
    case KeyPatternProblem::kEmpty:
      return Tr("keys must be time, content or a pattern such as {year}/{month}/{name}.{ext}");
    case KeyPatternProblem::kUnknownField:
      return Fill(Tr("unknown field {1} in the keys pattern (known: {year} {month} {day} {hour} "
                     "{minute} {second} {sha256} {sha1} {md5} {name} {ext} {host})"),
                  {detail});
    case KeyPatternProblem::kUnclosedBrace:
      return Fill(Tr("the keys pattern has an unmatched brace at \"{1}\""), {detail});
    case KeyPatternProblem::kBadCut:
      return Fill(Tr("{1} in the keys pattern: the digits kept must be from 1 to the digest's "
                     "length"),
                  {detail});
    case KeyPatternProblem::kNoField:
      return Tr("the keys pattern holds no field, so every picture would get the same key");
    case KeyPatternProblem::kBadPlace:
      return Fill(Tr("the keys pattern may not begin or end with \"/\", hold \"//\", \".\" or "
                     "\"..\" as a folder, a control character, \"\\\", \"?\", \"#\" or \"%\" "
                     "(found \"{1}\")"),
                  {detail});
  }
  // Reached only for a value outside the enumerators listed.
  return "";
}

std::string Trim(std::string_view s) {
  // Trimming the carriage return lets files with CRLF line ends parse.
  return std::string(TrimBytes(s, " \t\r\n"));
}

// Parses a pace in milliseconds: decimal digits only, at most one hour.
bool ParsePace(const std::string& text, std::chrono::milliseconds& out) {
  // Allowing at most seven digits keeps the sum well inside long before the range test. For
  // example, "3600001" is refused and "0" is accepted.
  if (text.empty() || text.size() > 7) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 3600000) return false;
  out = std::chrono::milliseconds(value);
  return true;
}

// Parses a count: decimal digits only, from low to high.
bool ParseCount(const std::string& text, int low, int high, int& out) {
  // Allowing at most four digits keeps the value at 9999 or below, so int cannot overflow. For
  // example, jobs "0" is refused because low is 1, and "0256" is read as 256.
  if (text.empty() || text.size() > 4) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// Parses a size in bytes: decimal digits, optionally followed by K, M or G
// (KiB, MiB, GiB, also written so), from low to 5 GiB (S3's largest part).
bool ParseSize(const std::string& text, std::int64_t low, std::int64_t& out) {
  // When every character is a digit, find_first_not_of returns npos and min turns it into the
  // text's length.
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > 10) return false;
  std::int64_t value = std::stoll(text.substr(0, digits));
  if (digits < text.size()) {
    const std::string unit = text.substr(digits);
    // Units must be written exactly as listed. For example, "64M" gives 64 × 1048576 = 67108864,
    // while "64m" and "5.5G" are refused because their units are "m" and ".5G".
    const std::int64_t scale = unit == "K" || unit == "KiB"   ? 1024
                               : unit == "M" || unit == "MiB" ? kMiB
                               : unit == "G" || unit == "GiB" ? 1024 * kMiB
                                                              : 0;
    if (scale == 0) return false;
    value *= scale;
  }
  // 5 × 1024 MiB is 5368709120, so "5G" is still accepted.
  if (value < low || value > 5 * 1024 * kMiB) return false;
  out = value;
  return true;
}

// Stores value into the setting; returns an error message or the empty text.
std::string Assign(const Setting& s, const std::string& value, Config& config,
                   const std::string& where) {
  // Each branch returns, so a setting is parsed by exactly one rule, in the order flag, count,
  // keys, referer, size, pace, text.
  if (s.flag != nullptr) {
    if (!ParseFlag(value, config.*(s.flag))) {
      return Fill(Tr("{1}: {2} must be yes or no, got \"{3}\""), {where, s.key, value});
    }
    return "";
  }
  if (s.count != nullptr) {
    if (!ParseCount(value, s.low, s.high, config.*(s.count))) {
      return Fill(Tr("{1}: {2} must be a whole number from {3} to {4}, got \"{5}\""),
                  {where, s.key, std::to_string(s.low), std::to_string(s.high), value});
    }
    return "";
  }
  if (IsKeys(s)) {
    std::string detail;
    const KeyPatternProblem problem = KeyPattern::Parse(value, config.keys, detail);
    if (problem == KeyPatternProblem::kNone) return "";
    return Fill(Tr("{1}: {2}"), {where, KeysProblemText(problem, detail)});
  }
  if (IsReferer(s)) {
    std::string bad;
    if (RefererRules::Parse(value, config.referer, bad)) return "";
    return Fill(Tr("{1}: referer rule \"{2}\" is not HOST=none, HOST=origin, HOST=article or "
                   "HOST=http(s)://ADDRESS"),
                {where, bad});
  }
  if (s.size != nullptr) {
    if (!ParseSize(value, s.lowest, config.*(s.size))) {
      return Fill(Tr("{1}: {2} must be a number of bytes from {3} to 5 GiB (with K, M or G for "
                     "KiB, MiB, GiB), got \"{4}\""),
                  {where, s.key,
                   s.lowest == 0   ? "0"
                   : s.lowest == 1 ? "1"
                                   : "5 MiB",
                   value});
    }
    return "";
  }
  // Keys and referer also have a null field, but the branches above have already returned for
  // them, so only the pace reaches here.
  if (s.field == nullptr) {
    if (!ParsePace(value, config.pace)) {
      return Fill(
          Tr("{1}: pace must be a whole number of milliseconds (0 to 3600000), got \"{2}\""),
          {where, value});
    }
    return "";
  }
  if (s.field == &Config::domain && value.find('/') != std::string::npos) {
    // Public addresses are built as "http://" + domain + "/" + key.
    return Fill(Tr("{1}: domain must be a host name, optionally with \":port\", without "
                   "\"http://\" or a path; got \"{2}\""),
                {where, value});
  }
  // An empty proxy is not parsed. It leaves the choice to the environment, as in ProxyShown and
  // ProxyChoiceOf.
  if (s.field == &Config::proxy && !value.empty()) {
    platform::ProxyServer server;
    std::string why;
    if (!ParseProxyAddress(value, server, why)) {
      return Fill(Tr("{1}: the proxy \"{2}\" cannot be used: {3}"),
                  {where, MaskedProxyAddress(value), why});
    }
#ifdef _WIN32
    if (server.address.rfind("http://", 0) != 0) {
      return Fill(Tr("{1}: the proxy \"{2}\" cannot be used: Windows speaks only to http:// "
                     "proxies"),
                  {where, MaskedProxyAddress(value)});
    }
#endif
  }
  // These three take only a name from a fixed list, compared exactly and case-sensitively. The
  // field is left unchanged when the value is refused.
  if (s.field == &Config::backend || s.field == &Config::upload ||
      s.field == &Config::conditionalWrites) {
    const std::vector<std::string>& choices = s.field == &Config::backend ? BackendNames()
                                              : s.field == &Config::upload
                                                  ? UploadModeNames()
                                                  : ConditionalWriteNames();
    std::string names;
    for (const std::string& name : choices) {
      if (value == name) {
        config.*(s.field) = value;
        return "";
      }
      // The list of choices is built only for the refusal message.
      names = names.empty() ? name : Fill(Tr("{1}, {2}"), {names, name});
    }
    return Fill(Tr("{1}: {2} must be one of {3}; got \"{4}\""), {where, s.key, names, value});
  }
  // Any other text field takes the value as given, including the empty text.
  config.*(s.field) = value;
  return "";
}

// The proxy in effect for display, passwords as "***": the setting, else
// the environment's proxies with the variables they came from.
std::string ProxyShown(const Config& config) {
  // As in ProxyChoiceOf, the proxy setting takes precedence over the environment's variables.
  const ProxyVariables& vars = config.proxyVariables;
  std::string shown;
  if (!config.proxy.empty()) {
    shown = MaskedProxyAddress(config.proxy);
  } else if (!vars.empty()) {
    const auto add = [&](const platform::ProxyServer& server, const std::string& name,
                         const char* scheme) {
      // A scheme with no server is left out, so the text may name only http or only https.
      if (server.empty()) return;
      const std::string one = Fill(Tr("{1} for {2} ({3})"), {server.Shown(), scheme, name});
      shown = shown.empty() ? one : Fill(Tr("{1}, {2}"), {shown, one});
    };
    add(vars.choice.http, vars.httpName, "http://");
    add(vars.choice.https, vars.httpsName, "https://");
  } else {
#ifdef _WIN32
    // With nothing set, Windows falls back to the system's proxy, because ProxyChoiceOf sets
    // choice.system.
    return Tr("(the system's)");
#else
    return Tr("(none)");
#endif
  }
  // The bypass list is shown whichever source supplied the proxy, since ProxyChoiceOf copies it in
  // both cases.
  if (!vars.choice.bypass.empty()) {
    shown = Fill(Tr("{1}; straight to {2} ({3})"), {shown, vars.choice.bypass, vars.bypassName});
  }
  return shown;
}

// A linear scan that returns the first setting with the key.
const Setting* FindByKey(const std::string& key) {
  for (const Setting& s : kSettings) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

const Setting* FindByOption(const std::string& option) {
  for (const Setting& s : kSettings) {
    if (option == s.option) return &s;
  }
  return nullptr;
}

}  // namespace

Environment ProcessEnvironment() {
  // The variable is read when the lookup is called, not when the Environment is made. An unset
  // variable gives nullopt, while a variable set to empty gives "".
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Config BuiltInConfig() {
  Config c;
  c.accessKey = PELORIN_DEFAULT_ACCESS_KEY;
  c.secretKey = PELORIN_DEFAULT_SECRET_KEY;
  c.bucket = PELORIN_DEFAULT_BUCKET;
  c.domain = PELORIN_DEFAULT_DOMAIN;
  c.uploadHost = PELORIN_DEFAULT_UPLOAD_HOST;
  c.manageHost = PELORIN_DEFAULT_MANAGE_HOST;
  c.listHost = PELORIN_DEFAULT_LIST_HOST;
  return c;
}

// A variable that is set but empty counts as unset. When none of the three gives a path, the
// result is empty and LoadConfig reads no file.
std::string UserConfigPath(const Environment& env) {
  auto xdg = env("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) return *xdg + "/pelorin/config";
  auto home = env("HOME");
  if (home && !home->empty()) return *home + "/.config/pelorin/config";
  // Windows keeps a user's settings in the roaming application folder.
  auto appData = env("APPDATA");
  if (appData && !appData->empty()) return *appData + "\\pelorin\\config";
  return "";
}

// This is only the name shown to users. On other systems it names the XDG location even when the
// file was found through HOME.
const char* UserConfigShownName() {
#ifdef _WIN32
  return "%APPDATA%\\pelorin\\config";
#else
  return "$XDG_CONFIG_HOME/pelorin/config";
#endif
}

// number counts every line, including blank lines and comments, so messages point at the real line
// of the file. Only the first '=' splits a line, so "referer = a=b" gives the value "a=b". Only a
// whole line beginning with '#' is a comment. The first bad line stops reading, and the lines
// before it stay applied.
std::string ApplyConfigText(const std::string& text, Config& config) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    const std::string where = Fill(Tr("config line {1}"), {std::to_string(number)});
    size_t eq = t.find('=');
    if (eq == std::string::npos) return Fill(Tr("{1}: expected \"key = value\""), {where});
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    const Setting* s = FindByKey(key);
    if (s == nullptr) return Fill(Tr("{1}: unknown key \"{2}\""), {where, key});
    std::string error = Assign(*s, value, config, where);
    if (!error.empty()) return error;
  }
  return "";
}

// A variable that is present but empty is still assigned. For example, PELORIN_BUCKET set to empty
// clears the bucket, and PELORIN_JOBS set to empty is refused.
std::string ApplyEnvironment(const Environment& env, Config& config) {
  for (const Setting& s : kSettings) {
    auto v = env(s.env);
    if (!v) continue;
    std::string error = Assign(s, *v, config, s.env);
    if (!error.empty()) return error;
  }
  return "";
}

namespace {

// load, refused with message.
ConfigLoad Refused(ConfigLoad load, std::string message) {
  // The config built so far is kept with the failure.
  load.result = Result::Fail(ResultCode::kInvalidInput, std::move(message));
  return load;
}

}  // namespace

ConfigLoad LoadConfig(const std::vector<std::string>& args, const Environment& env) {
  ConfigLoad load;
  load.config = BuiltInConfig();

  std::string path = UserConfigPath(env);
  if (!path.empty()) {
    // A missing or unreadable file is skipped without a message. Binary mode keeps carriage
    // returns, which Trim later removes.
    std::ifstream file(path, std::ios::binary);
    if (file) {
      std::ostringstream body;
      body << file.rdbuf();
      std::string error = ApplyConfigText(body.str(), load.config);
      if (!error.empty()) return Refused(std::move(load), path + ": " + error);
    }
  }

  std::string error = ApplyEnvironment(env, load.config);
  if (!error.empty()) return Refused(std::move(load), std::move(error));

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // "--" itself and every argument after it are passed to rest unparsed.
      load.rest.insert(load.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string name = a;
    std::optional<std::string> value;
    size_t eq = a.find('=');
    // Only arguments that begin with "--" are split at '='. For example, "--jobs=4" gives the name
    // "--jobs" and the value "4".
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    const Setting* s = FindByOption(name);
    // Arguments that are not settings keep their order in rest.
    if (s == nullptr) {
      load.rest.push_back(a);
      continue;
    }
    // A flag option without "=value" means yes. For example, in "--local no" the word "no" is
    // passed to rest as a separate argument.
    if (!value && s->flag != nullptr) value = "yes";
    if (!value) {
      // Otherwise the next argument is taken as the value even when it begins with "--". For
      // example, "--bucket --jobs" sets the bucket to "--jobs".
      if (i + 1 >= args.size()) {
        return Refused(std::move(load), Fill(Tr("option {1} needs a value"), {s->option}));
      }
      value = args[++i];
    }
    error = Assign(*s, *value, load.config, Fill(Tr("option {1}"), {s->option}));
    if (!error.empty()) return Refused(std::move(load), std::move(error));
  }
#ifndef _WIN32
  // The usual proxy variables, as other programs read them.
  std::string why;
  if (!ReadProxyVariables(env, load.config.proxyVariables, why)) {
    return Refused(std::move(load),
                   Fill(Tr("the proxy of the environment cannot be used: {1}"), {why}));
  }
#endif
  // Settings that contradict each other can only be judged once every
  // source has been applied.
  if (const std::string fault = SettingsFault(load.config); !fault.empty()) {
    return Refused(std::move(load), Fill(Tr("the {1} settings do not work together: {2}"),
                                         {load.config.backend, fault}));
  }
  return load;
}

std::vector<std::string> MissingForRelink(const Config& config) {
  // These are the settings the relink use needs that config lacks.
  return MissingSettings(config, StoreUse::kRelink);
}

const SettingNames* NamesOfSetting(const std::string& label) {
  // Built once, with entry i describing kSettings[i], so the index found below selects the
  // matching names.
  static const std::vector<SettingNames> names = [] {
    std::vector<SettingNames> all;
    for (const Setting& s : kSettings) all.push_back({s.key, s.option, s.env});
    return all;
  }();
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    // The first setting whose label matches is the one returned.
    if (label == kSettings[i].label) return &names[i];
  }
  return nullptr;
}

// Labels are translated for the message, while environment names and file keys stay as written.
// Each label adds the names of every setting that carries it.
std::string MissingMessage(const std::vector<std::string>& missing) {
  if (missing.empty()) return "";
  std::string labels;
  std::string envs;
  std::string keys;
  const auto add = [](std::string& list, const std::string& item) {
    list = list.empty() ? item : Fill(Tr("{1}, {2}"), {list, item});
  };
  for (const std::string& label : missing) {
    add(labels, Tr(label.c_str()));
    for (const Setting& s : kSettings) {
      if (label != s.label) continue;
      add(envs, s.env);
      add(keys, s.key);
    }
  }
  return Fill(Tr("Not configured: {1}.\nSet them in the environment ({2}), with options, or as "
                 "\"key = value\" lines in {4} ({3})."),
              {labels, envs, keys, UserConfigShownName()});
}

std::string Describe(const Config& config) {
  std::string d;
  for (const Setting& s : kSettings) {
    // Settings of another backend's section are left out. For example, with backend "s3" the
    // domain is not shown.
    if (s.section != nullptr && config.backend != s.section) continue;
    std::string value;
    if (s.flag != nullptr) {
      value = config.*(s.flag) ? Tr("yes") : Tr("no");
    } else if (s.count != nullptr) {
      value = std::to_string(config.*(s.count));
    } else if (IsKeys(s)) {
      value = config.keys.text();
    } else if (IsReferer(s)) {
      value = config.referer.empty() ? Tr("(none)") : config.referer.text();
    } else if (s.size != nullptr) {
      value = std::to_string(config.*(s.size));
    } else if (s.field == nullptr) {
      value = Fill(Tr("{1} ms"), {std::to_string(config.pace.count())});
    } else if (s.field == &Config::proxy) {
      value = ProxyShown(config);
    } else if (s.field == &Config::secretKey || s.field == &Config::sessionToken) {
      // For the secret key and the session token, only whether they are set is shown.
      value = (config.*(s.field)).empty() ? Tr("(not set)") : Tr("(set)");
    } else {
      const std::string& v = config.*(s.field);
      value = v.empty() ? Tr("(not set)") : v;
    }
    d += Fill(Tr("{1}: {2}"), {Tr(s.label), value}) + "\n";
  }
  return d;
}

platform::ProxyChoice ProxyChoiceOf(const Config& config) {
  platform::ProxyChoice choice;
  platform::ProxyServer server;
  std::string why;
  // A proxy setting that parses serves both http and https. Otherwise the environment's choice is
  // used, with the system proxy added on Windows.
  if (!config.proxy.empty() && ParseProxyAddress(config.proxy, server, why)) {
    choice.http = server;
    choice.https = server;
  } else {
    choice = config.proxyVariables.choice;
#ifdef _WIN32
    choice.system = true;
#endif
  }
  // The bypass list always comes from the environment, even when the proxy comes from the setting.
  choice.bypass = config.proxyVariables.choice.bypass;
  return choice;
}

std::string ShownArgument(const std::string& argument) {
  const size_t eq = argument.find('=');
  // Hides the value of a "--name=value" argument. For example, "--secret-key=x" is shown as
  // "--secret-key=...". A value given as a separate argument is not hidden here.
  if (argument.rfind("--", 0) != 0 || eq == std::string::npos) return argument;
  return argument.substr(0, eq) + "=...";
}

std::string ConfigOptionsHelp() {
  std::string h;
  for (const Setting& s : kSettings) {
    std::string line = std::string("  ") + s.option + (s.flag != nullptr ? "" : " VALUE");
    // Options are padded to 26 columns so the labels line up. Lines of 26 characters or more get
    // no padding.
    if (line.size() < 26) line.append(26 - line.size(), ' ');
    h += line + Tr(s.label) + " (" + s.env + ")\n";
  }
  return h;
}

}  // namespace pelorin
