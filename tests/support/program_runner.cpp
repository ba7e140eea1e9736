/*
 * Helpers for running the program under test and reading what it leaves behind: whole-file reads
 * and writes, a temporary folder that deletes itself, the environment every child gets, argv and
 * envp arrays for posix_spawn, a matcher for public picture addresses in output, and RunProgram.
 * RunProgram feeds stdin from a file, captures stdout and stderr in separate files, and kills the
 * child once a deadline passes. The desktop helpers reuse MergedEnvironment, CStringArray and
 * ReadFileBytes.
 */
#include "support/program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace pelorin::test {

// A missing or unreadable file yields an empty string.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TempFolder::TempFolder(const std::string& tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("pelorin-" + tag + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place. If it fails, path_ stays empty and the destructor
  // removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // This uses the error_code overload, so the destructor never throws.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    // Entries without '=' are dropped, and a later duplicate name overwrites an earlier one.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // A child speaks English unless the test picks its language: the tests
  // read its messages, and a developer's own language must not fail them.
  // The other locale categories stay as inherited.
  if (!overrides.count("LANGUAGE") && !overrides.count("LC_ALL") &&
      !overrides.count("LC_MESSAGES")) {
    vars.erase("LANGUAGE");
    // LC_ALL would override LC_MESSAGES, so its value moves to LANG and every LC_ variable is
    // dropped. For example, LC_ALL=fr_FR.UTF-8 becomes LANG=fr_FR.UTF-8 with LC_MESSAGES=C.
    if (auto all = vars.find("LC_ALL"); all != vars.end()) {
      const std::string locale = all->second;
      for (auto it = vars.begin(); it != vars.end();)
        it = it->first.rfind("LC_", 0) == 0 ? vars.erase(it) : std::next(it);
      vars["LANG"] = locale;
    }
    vars["LC_MESSAGES"] = "C";
  }
  // Nor does a proxy of the machine's reach a child unless the test gives
  // one: the servers of the tests are on 127.0.0.1.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "PELORIN_PROXY"}) {
    vars.erase(name);
  }
  for (const auto& [name, value] : overrides) {
    // An empty value removes the variable, so a test cannot pass a variable set to the empty
    // string.
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

CStringArray::CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
  // The pointers refer to the buffers in strings_, which is not changed afterwards; the trailing
  // nullptr ends the array as posix_spawn expects.
  for (std::string& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

size_t PublicAddressLength(std::string_view text, const std::string& domain) {
  const std::string head = "http://" + domain + "/";
  if (text.substr(0, head.size()) != head) return 0;
  size_t i = head.size();
  auto digits = [&] {
    size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    return n;
  };
  // digits() advances the shared index i as it counts.
  if (digits() != 14) return 0;
  // The comma expression consumes the '_' first, then requires at least one digit after it.
  if (i < text.size() && text[i] == '_' && (++i, digits() == 0)) return 0;
  // The extension of the picture's kind.
  for (std::string_view ext :
       {".png", ".jpg", ".gif", ".webp", ".bmp", ".ico", ".tif", ".avif", ".heic", ".svg"}) {
    // The extension comparison is case-sensitive, so ".PNG" does not match.
    if (text.substr(i, ext.size()) == ext) return i + ext.size();
  }
  return 0;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& stdinText, int timeoutSeconds) {
  ProgramResult result;
  TempFolder io("run");
  const std::string inPath = io.path() + "/in";
  const std::string outPath = io.path() + "/out";
  const std::string errPath = io.path() + "/err";
  WriteFileBytes(inPath, stdinText);

  CStringArray envp(MergedEnvironment(env));
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  CStringArray argv(std::move(argStrings));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Returns at once with only err set.
  if (spawned != 0) {
    result.err = "cannot start " + program;
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Past the deadline the child is killed and reaped, and a status of -1 marks the timeout so
    // exitCode is left untouched.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal also leaves exitCode untouched.
  if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  // The files are read before io's destructor deletes the folder.
  result.out = ReadFileBytes(outPath);
  result.err = ReadFileBytes(errPath);
  return result;
}

}  // namespace pelorin::test
