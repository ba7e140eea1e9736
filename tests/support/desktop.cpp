/*
 * Starts and manages child processes with posix_spawn for tests that drive a window. Child runs a
 * long-lived program with stdin from /dev/null and its output in one file, polls it with
 * non-blocking waitpid, and ends it with SIGTERM and then SIGKILL. Command runs a short program to
 * completion through temporary input and output files. VirtualDisplay starts Xvfb and learns its
 * display number through a pipe. A pid_ of -1 marks a process that never started or has already
 * been reaped, and each method checks it before signalling or waiting.
 */
#include "support/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/program_runner.h"

extern char** environ;

namespace pelorin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& outPath) {
  // envp and argv own the strings whose pointers posix_spawnp reads, so both must outlive the
  // call.
  CStringArray envp(MergedEnvironment(env));
  CStringArray argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in order, so fd 1 is already open on outPath when it is duplicated onto fd 2,
  // and both streams share one file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp searches PATH. On failure pid_ goes back to -1, so Started() reports false and
  // Stop and Kill do nothing.
  if (posix_spawnp(&pid_, argv.data()[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

int Child::WaitExit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms. On timeout it returns -1 and leaves pid_ set, so Stop can still end the
  // child.
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    int status = 0;
    // Once the child is reaped, pid_ is cleared so no later waitpid or kill can reach a reused id.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // This gives about 2 s (100 × 20 ms) for SIGTERM before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (!Running()) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Command(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, int* status,
                    const std::string& input) {
  // The file names are derived from the test process's id, and both files are removed before
  // returning.
  const std::string base =
      fs::temp_directory_path() / ("pelorin-cmd-" + std::to_string(::getpid()));
  std::ofstream(base + ".in", std::ios::binary) << input;
  CStringArray envp(MergedEnvironment(env));
  CStringArray argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (base + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (base + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The command's stderr is discarded; only stdout is returned.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv.data()[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int st = -1;
  if (rc == 0) {
    // xclip -i stays in the background serving the selection; it forks, so
    // the process we wait for ends at once.
    ::waitpid(pid, &st, 0);
  }
  // Reports -1 when the spawn failed or the child ended by a signal.
  if (status) *status = (rc == 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  std::string out = ReadFileBytes(base + ".out");
  fs::remove(base + ".in");
  fs::remove(base + ".out");
  return out;
}

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  // If pipe fails, pid_ stays -1 and Name() stays empty.
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child keeps only the write end, whose number goes to -displayfd; Xvfb writes the display
  // number and a newline there.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb",       "-displayfd", fd,    "-screen", "0",
                                   "640x480x24", "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // For example, reading "1\n" gives ":1".
  if (!number.empty()) display_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace pelorin::test
