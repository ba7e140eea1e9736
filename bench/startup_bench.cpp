// Start-up cost of the command line against curl's: `pelorin --version` and
// `curl --version`, run in pairs (the order alternating), each run's CPU time
// (user + system) and peak resident memory as the kernel counts them for
// the child (wait4). Prints the medians of the runs, their ratios, and the
// shared libraries each program loads.
//
//   bench_startup_bench [PELORIN [REFERENCE]]
//
// PELORIN defaults to the pelorin beside this program (the same build
// folder), REFERENCE to curl. BENCH_RUNS sets the number of pairs (10).
// Goal: pelorin's CPU within 1.5x of curl's, its peak memory at most 14 MiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace {

struct Sample {
  double cpuMs = 0;
  double peakMiB = 0;
};

// Runs program with --version, its output thrown away; exits the benchmark
// when it cannot be run or fails.
Sample RunOnce(const std::string& program) {
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execlp(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s --version failed (status %d)\n", program.c_str(), status);
    std::exit(1);
  }
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int LibraryCount(const std::string& program) {
  const std::string command = "ldd \"$(command -v '" + program + "')\" 2>/dev/null | wc -l";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int count = -1;
  if (std::fscanf(pipe, "%d", &count) != 1) count = -1;
  pclose(pipe);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pelorin = argc > 1 ? argv[1] : pelorin::platform::ProgramFolder() + "/pelorin";
  const std::string reference = argc > 2 ? argv[2] : "curl";
  const char* runsSetting = std::getenv("BENCH_RUNS");
  const int runs = runsSetting != nullptr ? std::max(1, std::atoi(runsSetting)) : 10;

  // One run of each first, so that both start from a warm file cache.
  RunOnce(pelorin);
  RunOnce(reference);
  std::vector<double> cpu[2];
  std::vector<double> peak[2];
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int which = (i + k) % 2;
      const Sample s = RunOnce(which == 0 ? pelorin : reference);
      cpu[which].push_back(s.cpuMs);
      peak[which].push_back(s.peakMiB);
    }
  }
  const double cpuOurs = Median(cpu[0]);
  const double cpuTheirs = Median(cpu[1]);
  const double peakOurs = Median(peak[0]);
  const double peakTheirs = Median(peak[1]);
  std::printf("start-up, medians of %d paired runs of --version:\n", runs);
  std::printf("  %-12s %7.2f ms CPU  %6.1f MiB peak  %3d shared libraries  (%s)\n", "pelorin",
              cpuOurs, peakOurs, LibraryCount(pelorin), pelorin.c_str());
  std::printf("  %-12s %7.2f ms CPU  %6.1f MiB peak  %3d shared libraries\n", reference.c_str(),
              cpuTheirs, peakTheirs, LibraryCount(reference));
  const double cpuRatio = cpuTheirs > 0 ? cpuOurs / cpuTheirs : 0;
  std::printf(
      "  CPU ratio %.2f (goal: at most 1.5)   peak %.1f MiB (goal: at most 14), %.2fx %s's\n",
      cpuRatio, peakOurs, peakTheirs > 0 ? peakOurs / peakTheirs : 0, reference.c_str());
  return 0;
}
