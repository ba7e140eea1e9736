// Whole-site benchmark: a generated site of 300 articles with 3,000 links
// over 1,200 distinct pictures (480 of them, 40 %, shared between articles),
// moved by `pelorin relink --in-place` against a local emulator and picture
// site, and in the same run the reference: the same articles moved one by
// one with `pelorin relink FILE -o FILE`, as before many-article runs.
//
// Prints: the uploads made (against the distinct pictures), the time of the
// whole-site run and of the 300 single-article runs with their ratio, the
// second run's transfers and time, the whole-site run's peak resident
// memory, and whether a copy of the site killed at random points ten times
// and started again ends byte for byte like the uninterrupted run.
//
//   cmake --build <dir> --target bench_site_bench pelorin
//   <dir>/bench_site_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/program_runner.h"
#include "support/servers.h"

namespace {

namespace test = pelorin::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kArticles = 300;
constexpr int kLinksPerArticle = 10;
constexpr int kPictures = 1200;
constexpr int kShared = 480;  // 40 % of the pictures appear in more than one article

std::string ProgramPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "pelorin").string();
}

std::string PictureBytes(int n, std::mt19937& rng) {
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "picture " + std::to_string(n) + "\n";
  const size_t size = 2000 + rng() % 6000;
  while (bytes.size() < size) bytes += static_cast<char>(rng());
  return bytes;
}

// One child run: exit status, wall time and its peak resident memory.
struct Run {
  int exitCode = -1;
  double seconds = 0;
  long maxRssKiB = 0;
};

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& log = "/dev/null") {
  std::vector<std::string> all = {ProgramPath()};
  all.insert(all.end(), args.begin(), args.end());
  test::CStringArray argv(all);
  test::CStringArray envp(test::MergedEnvironment(env));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Run Wait(pid_t pid, Clock::time_point started) {
  Run r;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.maxRssKiB = usage.ru_maxrss;
  return r;
}

Run RunToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& log = "/dev/null") {
  const auto started = Clock::now();
  return Wait(Spawn(args, env, log), started);
}

int Count(const test::EmulatorProcess& servers, const std::string& server,
          const std::string& prefix) {
  int n = 0;
  for (const test::LoggedRequest& r : servers.Requests()) {
    if (r.server == server && r.target.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

bool SameTree(const std::string& a, const std::string& b) {
  for (int i = 0; i < kArticles; ++i) {
    const std::string name = "/post-" + std::to_string(i) + ".md";
    if (test::ReadFileBytes(a + name) != test::ReadFileBytes(b + name)) return false;
  }
  return true;
}

}  // namespace

int main() {
  test::TempFolder home("site-bench");
  test::EmulatorOptions options;
  options.accounts = {{test::RandomKey(), test::RandomKey(), "bench-bucket"}};
  test::EmulatorProcess servers;
  if (!servers.Start(options)) {
    std::fprintf(stderr, "emulator: %s\n", servers.Error().c_str());
    return 1;
  }

  // The pictures, and the 3,000 link slots: each unshared picture once, each
  // shared one at least twice, the rest drawn from the shared ones.
  std::mt19937 rng(15);
  for (int n = 0; n < kPictures; ++n) {
    test::AddPicture(servers, "pic-" + std::to_string(n) + ".png", PictureBytes(n, rng));
  }
  std::vector<int> slots;
  for (int n = kShared; n < kPictures; ++n) slots.push_back(n);
  for (int n = 0; n < kShared; ++n) slots.insert(slots.end(), {n, n});
  while (slots.size() < static_cast<size_t>(kArticles * kLinksPerArticle)) {
    slots.push_back(static_cast<int>(rng() % kShared));
  }
  std::shuffle(slots.begin(), slots.end(), rng);
  const auto writeSite = [&](const std::string& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < kArticles; ++i) {
      std::string text = "# Post " + std::to_string(i) + "\n\n";
      for (int k = 0; k < kLinksPerArticle; ++k) {
        const int n = slots[static_cast<size_t>(i * kLinksPerArticle + k)];
        text += "Some words about picture " + std::to_string(n) + ".\n\n![](" +
                servers.PictureBase() + "/pic-" + std::to_string(n) + ".png)\n\n";
      }
      test::WriteFileBytes(folder + "/post-" + std::to_string(i) + ".md", text);
    }
  };
  const std::string whole = home.path() + "/whole";
  const std::string single = home.path() + "/single";
  const std::string killed = home.path() + "/killed";
  writeSite(whole);
  writeSite(single);
  writeSite(killed);

  std::map<std::string, std::string> env = test::ProgramAccountEnvironment(servers, "0");
  env["PELORIN_PICTURE_DIR"] = home.path() + "/png";
  env["XDG_DATA_HOME"] = home.path() + "/data";
  env["XDG_CACHE_HOME"] = home.path() + "/cache";
  env["XDG_CONFIG_HOME"] = home.path() + "/config";
  const std::vector<std::string> wholeArgs = {"relink", "--in-place", whole,
                                              "--keys", "content",    "--quiet"};

  servers.ClearRequests();
  const Run first = RunToEnd(wholeArgs, env, home.path() + "/first.log");
  if (first.exitCode != 0) {
    std::fprintf(stderr, "the whole-site run failed:\n%s\n",
                 test::ReadFileBytes(home.path() + "/first.log").substr(0, 2000).c_str());
  }
  const int uploads = Count(servers, "upload", "/mkfile/");
  servers.ClearRequests();
  const Run second = RunToEnd(wholeArgs, env);
  const int secondUploads = Count(servers, "upload", "/");
  const int secondFetches = Count(servers, "pictures", "/");

  // The reference: each article on its own, as one would without --in-place.
  servers.ClearRequests();
  const auto singleStarted = Clock::now();
  int singleFailures = 0;
  for (int i = 0; i < kArticles; ++i) {
    const std::string file = single + "/post-" + std::to_string(i) + ".md";
    if (RunToEnd({"relink", file, "-o", file, "--quiet"}, env).exitCode != 0) ++singleFailures;
  }
  const double singleSeconds = std::chrono::duration<double>(Clock::now() - singleStarted).count();
  const int singleUploads = Count(servers, "upload", "/mkfile/");

  // Killed at random points ten times, with a journal of its own, then run
  // to its end.
  std::map<std::string, std::string> killEnv = env;
  killEnv["XDG_DATA_HOME"] = home.path() + "/kill-data";
  const std::vector<std::string> killArgs = {"relink", "--in-place", killed,
                                             "--keys", "content",    "--quiet"};
  // Each attempt lives a random part of an eighth of the whole run, so every
  // one is cut while work remains.
  std::uniform_real_distribution<double> when(0.1, std::max(0.2, first.seconds / 8));
  int killedMidway = 0;
  for (int k = 0; k < 10; ++k) {
    const auto started = Clock::now();
    const pid_t pid = Spawn(killArgs, killEnv);
    std::this_thread::sleep_for(std::chrono::duration<double>(when(rng)));
    ::kill(pid, SIGKILL);
    if (Wait(pid, started).exitCode == -1) ++killedMidway;
  }
  const Run resumed = RunToEnd(killArgs, killEnv);
  const bool identical = SameTree(killed, whole);

  std::printf("site: %d articles, %d links, %d distinct pictures (%d shared)\n", kArticles,
              kArticles * kLinksPerArticle, kPictures, kShared);
  std::printf("whole-site run: exit %d, %.2f s, uploads %d (distinct pictures %d)\n",
              first.exitCode, first.seconds, uploads, kPictures);
  std::printf("second run: exit %d, %.2f s, %d upload requests, %d picture downloads\n",
              second.exitCode, second.seconds, secondUploads, secondFetches);
  std::printf("%d single-article runs: %.2f s, uploads %d, failed runs %d\n", kArticles,
              singleSeconds, singleUploads, singleFailures);
  std::printf("ratio single-article runs / whole-site run: %.2fx\n", singleSeconds / first.seconds);
  std::printf("whole-site run peak resident memory: %.1f MiB\n",
              static_cast<double>(first.maxRssKiB) / 1024.0);
  std::printf("killed %d times (%d before finishing), then run to the end: exit %d, %s\n", 10,
              killedMidway, resumed.exitCode,
              identical ? "every article identical to the uninterrupted run"
                        : "ARTICLES DIFFER from the uninterrupted run");
  return 0;
}
