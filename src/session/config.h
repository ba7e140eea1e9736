// The program's configuration: the storage backend and its settings (for the
// block-upload service, the default: the account, the public download domain
// and the service's three hosts), the picture folder and the pause between
// transfers.
//
// Sources, later ones winning:
//   1. values built in at build time (the PELORIN_DEFAULT_* CMake cache
//      variables, empty by default),
//   2. the user file $XDG_CONFIG_HOME/pelorin/config (default
//      ~/.config/pelorin/config; on Windows %APPDATA%\pelorin\config),
//      "key = value" lines; the program only reads it,
//   3. the environment (PELORIN_ACCESS_KEY, PELORIN_SECRET_KEY, ...),
//   4. command-line options (--access-key VALUE or --access-key=VALUE, ...).
//
// Keys of the user file, option names and environment names, one row each:
//   backend      --backend      PELORIN_BACKEND
//   access_key   --access-key   PELORIN_ACCESS_KEY
//   secret_key   --secret-key   PELORIN_SECRET_KEY
//   bucket       --bucket       PELORIN_BUCKET
//   domain       --domain       PELORIN_DOMAIN
//   upload_host  --upload-host  PELORIN_UPLOAD_HOST
//   manage_host  --manage-host  PELORIN_MANAGE_HOST
//   list_host    --list-host    PELORIN_LIST_HOST
//   upload       --upload       PELORIN_UPLOAD
//   endpoint     --endpoint     PELORIN_ENDPOINT
//   region       --region       PELORIN_REGION
//   session_token --session-token PELORIN_SESSION_TOKEN
//   addressing   --addressing   PELORIN_ADDRESSING
//   public_url   --public-url   PELORIN_PUBLIC_URL
//   key_prefix   --key-prefix   PELORIN_KEY_PREFIX
//   cache_control --cache-control PELORIN_CACHE_CONTROL
//   acl          --acl          PELORIN_ACL
//   multipart_threshold --multipart-threshold PELORIN_MULTIPART_THRESHOLD
//   multipart_part_size --multipart-part-size PELORIN_MULTIPART_PART_SIZE
//   conditional_writes --conditional-writes PELORIN_CONDITIONAL_WRITES
//   picture_dir  --picture-dir  PELORIN_PICTURE_DIR
//   pace_ms      --pace-ms      PELORIN_PACE_MS
//   jobs         --jobs         PELORIN_JOBS
//   retries      --retries      PELORIN_RETRIES
//   local        --local        PELORIN_LOCAL
//   keys         --keys         PELORIN_KEYS
//   referer      --referer      PELORIN_REFERER
//   user_agent   --user-agent   PELORIN_USER_AGENT
//   proxy        --proxy        PELORIN_PROXY
//   data_uris    --data-uris    PELORIN_DATA_URIS
//   undo_limit   --undo-limit   PELORIN_UNDO_LIMIT
// backend: which storage backend holds the pictures (session/stores.h names
// them; "block", the block-upload service, by default). access_key,
// secret_key and bucket serve every backend; domain to upload are the
// block backend's section, endpoint to conditional_writes the s3 backend's
// (any S3-compatible bucket): the endpoint "http[s]://host[:port]", the
// region (us-east-1 when empty; "auto" is taken as given), a session token
// of temporary credentials, addressing virtual or path (empty: path for an
// IP address or localhost endpoint, virtual otherwise), the public URL that
// serves the objects (empty: the endpoint's own address), a prefix put
// before every key, Cache-Control and x-amz-acl for every upload, and the
// size from which uploads go in parts and the size of a part (bytes, or a
// number with K, M or G: KiB, MiB, GiB; parts at least 5 MiB), and
// whether the endpoint is trusted to refuse a write over a taken key
// (conditional_writes: "auto", the default, learns it at the first upload;
// "yes" trusts it; "no" makes every upload ask first whether its key is
// taken and sends no condition).
// A configuration whose s3 settings contradict each other is refused as a
// whole (LoadConfig), naming the settings.
// upload: how the block backend sends a picture: "block" (the default:
// make-block per block, then make-file), "form" (one form upload each) or
// "auto" (one form upload when the picture fits one block of 4 MiB, so one
// request instead of two).
// pace_ms: the pause between two downloads from the same source host
// (milliseconds, default 1000); with jobs = 1 the pause after every transfer.
// jobs: how many transfers run at once (1 to 256, default 4; at most 2 of
// them download from one host); 1 moves the pictures one after another, all
// downloads first. retries: how many times a request that failed for a
// passing reason (no connection, a timeout, a dropped connection, HTTP 408,
// 429 or 5xx) is sent again (0 to 10, default 3; 0: never).
// local: whether relink also moves the pictures an article names by a path
// (yes/no, true/false, on/off, 1/0; default no); the option alone, without a
// value, means yes.
// keys: how stored pictures are named, "time" (the default), "content" or a
// pattern (run/key_pattern.h). referer: Referer rules per host pattern
// (run/referer_rules.h); empty: no Referer, but one more try with the
// picture's own site as Referer after a 403. user_agent: the User-Agent of
// downloads; empty: a current browser's.
// proxy: the proxy every request goes through, an address as
// http/proxy_address.h reads it (credentials allowed: messages and
// Describe() show its password as "***"). Without it, requests go as the
// environment's proxy variables say (http_proxy, https_proxy, all_proxy;
// on Windows the system's proxy settings instead); no_proxy names the hosts
// reached straight, also with the setting.
// data_uris: whether relink also moves the pictures an article holds
// itself as data: addresses (yes/no as local; the option alone means yes).
// undo_limit: how many bytes the journal keeps, packed, of the articles runs
// rewrote, so that a run can be undone byte for byte (a size as above, 0 to
// keep none; default 256 MiB); the oldest runs' texts go first.
// In the user file, blank lines and lines starting with '#' are ignored and
// blanks around keys and values are trimmed.
//
// The secret key is never printed: Describe() masks it, and no error message
// quotes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/proxy_address.h"
#include "platform/http_transport.h"
#include "run/key_pattern.h"
#include "run/referer_rules.h"
#include "util/result.h"

namespace pelorin {

struct Config {
  // The storage backend, one of BackendNames() (session/stores.h).
  std::string backend = "block";
  // The block backend's section.
  std::string accessKey;
  std::string secretKey;
  std::string bucket;
  // Host (optionally ":port") under which the bucket's objects are public;
  // public addresses are "http://" + domain + "/" + key.
  std::string domain;
  // Hosts of the storage service, each optionally with ":port".
  std::string uploadHost;
  std::string manageHost;
  std::string listHost;
  // How the block backend sends pictures: "block", "form" or "auto".
  std::string upload = "block";
  // The s3 backend's section (see above); the session token is a secret.
  std::string endpoint;
  std::string region;
  std::string sessionToken;
  std::string addressing;
  std::string publicUrl;
  std::string keyPrefix;
  std::string cacheControl;
  std::string acl;
  std::int64_t multipartThreshold = 16 * 1024 * 1024;
  std::int64_t multipartPartSize = 8 * 1024 * 1024;
  // One of ConditionalWriteNames() (session/stores.h).
  std::string conditionalWrites = "auto";
  // Picture folder chosen by the user; empty means the default one (the
  // folder "png" beside the program when writable, else
  // $XDG_CACHE_HOME/pelorin/png).
  std::string pictureDir;
  // Pause between two downloads from one host (after every transfer when
  // jobs is 1).
  std::chrono::milliseconds pace{1000};
  // Transfers at once.
  int jobs = 4;
  // Further attempts of a request that failed for a passing reason.
  int retries = 3;
  // Whether pictures named by a path (beside the article, under the site's
  // root) are moved too (article/article_links.h).
  bool local = false;
  // How the pictures' keys are named.
  KeyPattern keys;
  // Which Referer downloads send, by host.
  RefererRules referer;
  // The User-Agent of downloads; empty: the downloader's own.
  std::string userAgent;
  // The proxy setting as given; empty: none.
  std::string proxy;
  // The environment's proxy variables (read by LoadConfig, not on Windows).
  ProxyVariables proxyVariables;
  // Whether pictures held in the article as data: addresses are moved too.
  bool dataUris = false;
  // Bytes of rewritten articles kept, packed, for undo, at most.
  std::int64_t undoLimit = std::int64_t{256} * 1024 * 1024;
};

// Reads one environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process.
Environment ProcessEnvironment();

// The values built in at build time.
Config BuiltInConfig();

// Path of the user file: $XDG_CONFIG_HOME/pelorin/config, or
// $HOME/.config/pelorin/config when XDG_CONFIG_HOME is unset or empty, or
// %APPDATA%\pelorin\config when HOME is too (Windows); the empty text when
// none of the three is set.
std::string UserConfigPath(const Environment& env);

// How messages name the user file on this system, where the path itself may
// not be known: "$XDG_CONFIG_HOME/pelorin/config", or on Windows
// "%APPDATA%\pelorin\config".
const char* UserConfigShownName();

// Applies the "key = value" text of a user file to config. Returns the empty
// text on success, otherwise a message naming the line (unknown key, line
// without "=", bad pace value, a domain holding "/"); the lines before the
// fault stay applied.
std::string ApplyConfigText(const std::string& text, Config& config);

// Applies the PELORIN_* variables that are set. Returns the empty text on
// success, otherwise a message (a bad PELORIN_PACE_MS or PELORIN_DOMAIN).
std::string ApplyEnvironment(const Environment& env, Config& config);

struct ConfigLoad {
  Config config;
  // The arguments that are not configuration options, in their order.
  std::vector<std::string> rest;
  // ok on success; otherwise kInvalidInput with what went wrong as the
  // message (an unreadable user file is not an error; a malformed one, a bad
  // value or an option without its value is).
  Result result;
};

// Builds the configuration from all four sources. args are the command-line
// arguments after the program name; configuration options are taken out of
// them wherever they appear (up to a "--" argument, after which everything is
// left in rest).
ConfigLoad LoadConfig(const std::vector<std::string>& args, const Environment& env);

// What a relink run needs and does not have, as the backend's check says
// (MissingSettings(config, StoreUse::kRelink), session/stores.h): a list of
// setting names (for the block backend "access key", "secret key",
// "bucket", "domain", "upload host"), empty when nothing is missing. The
// management and listing hosts are not needed by a run.
std::vector<std::string> MissingForRelink(const Config& config);

// The names of the setting that MissingForRelink calls label: its key in the
// user file, its option and its environment variable; null for a label that
// names no setting.
struct SettingNames {
  const char* key;
  const char* option;
  const char* env;
};
const SettingNames* NamesOfSetting(const std::string& label);

// A message for the user about the missing settings, naming each with the
// environment variable and the user-file key that set it, in the user's
// language (session/messages.h), UTF-8; empty when nothing is missing.
std::string MissingMessage(const std::vector<std::string>& missing);

// Every setting of config's backend and the common ones on its own line, for
// display, in the user's language (UTF-8); the secret key and the session
// token show only whether they are set.
std::string Describe(const Config& config);

// Which proxy the requests of a program with config take: the proxy
// setting for every scheme, else the environment's variables, else (on
// Windows) the system's settings; the no_proxy variable's hosts straight in
// every case.
platform::ProxyChoice ProxyChoiceOf(const Config& config);

// The usage lines of the configuration options, for the program's help.
std::string ConfigOptionsHelp();

// An argument as usage errors show it: a mistyped "--name=value" without its
// value, which may be a secret ("--secret_key=..."); anything else as it is.
std::string ShownArgument(const std::string& argument);

}  // namespace pelorin
