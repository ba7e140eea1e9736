// The configuration file and the command line: a secret key planted among
// fuzzed lines or arguments is never part of a message, the description of
// the settings, or anything the command line prints.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "session/config.h"
#include "fuzz_support.h"

using namespace pelorin;
using fuzz::Check;

namespace {

const std::string kArgSecret = "Arg-Secret-0f9e8d7c6b5a4938271605f4e3d2c1b0a9f8e7d6";
const std::string kEnvSecret = "Env-Secret-1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";
const std::string kFileSecret = "File-Secret-9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b";
// Hosts where nothing listens: a storage command that gets as far as the
// network is refused at once, on this machine.
const char kNowhere[] = "127.0.0.1:9";

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

void SetUpEnvironment() {
  char dir[] = "/tmp/pelorin-fuzz-config-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  std::string home = dir;
  ::mkdir((home + "/pelorin").c_str(), 0700);
  std::ofstream(home + "/pelorin/config") << "secret_key = " << kFileSecret << "\n";
  ::setenv("HOME", dir, 1);
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  for (const char* name :
       {"PELORIN_UPLOAD_HOST", "PELORIN_MANAGE_HOST", "PELORIN_LIST_HOST", "PELORIN_DOMAIN"})
    ::setenv(name, kNowhere, 1);
  ::setenv("PELORIN_PACE_MS", "0", 1);
  for (const char* name :
       {"PELORIN_ACCESS_KEY", "PELORIN_BUCKET", "PELORIN_PICTURE_DIR", "http_proxy", "https_proxy",
        "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
}

bool Safe(const ConfigLoad& load) {
  if (!load.result.ok() || load.rest.empty()) return true;
  const std::string& command = load.rest[0];
  bool help = false;
  for (const auto& a : load.rest) help = help || a == "--help" || a == "-h";
  if (command == "relink" || command == "upload")
    return help;  // they read files and fetch pictures
  if (command == "delete" || command == "list") {
    const Config& c = load.config;
    return help || (c.manageHost == kNowhere && c.listHost == kNowhere &&
                    c.uploadHost == kNowhere && c.pace.count() == 0);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const std::string* s : {&kArgSecret, &kEnvSecret, &kFileSecret})
    if (Contains(rest, s->substr(0, 10))) return 0;

  // The user file: the planted line goes in at a line boundary.
  {
    std::string text = rest;
    std::size_t at = text.find('\n', (flags * text.size()) / 256);
    std::string planted = "\nsecret_key = " + kFileSecret + "\n";
    text.insert(at == std::string::npos ? text.size() : at, planted);
    Config config;
    std::string error = ApplyConfigText(text, config);
    if (config.secretKey == kFileSecret) {
      Check(!Contains(error, kFileSecret), "a file's error message holds no secret", error);
      Check(!Contains(Describe(config), kFileSecret), "the description holds no secret",
            Describe(config));
    }
  }

  // The command line: arguments separated by zero bytes, the secret option
  // planted among them, the environment's secret set or not.
  std::vector<std::string> args = fuzz::Pieces(data + 1, size - 1, '\0', 12);
  if (args.size() == 1 && args[0].empty()) args.clear();
  std::size_t at = flags % (args.size() + 1);
  for (std::size_t i = 0; i < at; ++i)
    if (args[i] == "--") at = i;  // after "--" nothing is an option
  if (flags & 0x40) {
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), {"--secret-key", kArgSecret});
  } else if (flags & 0x20) {
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), "--secret-key=" + kArgSecret);
  }
  if (flags & 0x80) {
    ::setenv("PELORIN_SECRET_KEY", kEnvSecret.c_str(), 1);
  } else {
    ::unsetenv("PELORIN_SECRET_KEY");
  }
  ConfigLoad load = LoadConfig(args, ProcessEnvironment());
  const std::string& secret = load.config.secretKey;
  bool planted = secret == kArgSecret || secret == kEnvSecret || secret == kFileSecret;
  if (planted) {
    Check(!Contains(load.result.message, secret), "a command-line error holds no secret",
          load.result.message);
    Check(!Contains(Describe(load.config), secret), "the description holds no secret");
  }
  for (const std::string& a : args)
    Check(a == kArgSecret || !Contains(ShownArgument(a), kArgSecret),
          "a shown --name=value leaves out the value", ShownArgument(a));
  if (!Safe(load)) return 0;
  std::istringstream in;
  std::ostringstream out, err;
  RunCommandLine(args, in, out, err, false);
  if (planted) {
    Check(!Contains(out.str(), secret), "the standard output holds no secret", out.str());
    Check(!Contains(err.str(), secret), "the standard error holds no secret", err.str());
  }
  return 0;
}
