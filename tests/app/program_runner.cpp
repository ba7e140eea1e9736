/*
 * Helpers for end-to-end tests on POSIX. RunProgram spawns a program with its standard streams
 * bound to files in a private temporary folder, polls until the program exits or a deadline
 * passes, and then reads the output files back. TempFolder creates a unique folder with mkdtemp
 * and removes it, with everything in it, when destroyed. Because the output goes to files rather
 * than pipes, a child that writes a lot never blocks while the parent only polls.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pelorin::test {

// A file that cannot be opened yields an empty string.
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
  // mkdtemp fills in the X's in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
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

  std::map<std::string, std::string> vars;
  // Starts from a copy of this process's environment; any entry without '=' is dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> envStrings;
  // Because the map is ordered, the child's environment is sorted by name.
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers point into envStrings, so envStrings must not change size after this loop.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens descriptors 0, 1 and 2 on the files before its program starts.
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so program must be a path.
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // exitCode stays -1 and err holds the message; no output files are read.
  if (spawned != 0) {
    result.err = "cannot start " + program;
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (true) {
    // Polled with WNOHANG every 10 ms, so the deadline can be checked between polls.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child is reaped after the kill so that no zombie is left. -1 marks the timeout, so
      // exitCode stays -1.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal also leaves exitCode at -1.
  if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = ReadFileBytes(outPath);
  result.err = ReadFileBytes(errPath);
  return result;
}

}  // namespace pelorin::test
