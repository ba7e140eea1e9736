// Upload benchmarks.
//
// BM_MakeUploadToken: the cost of one upload token (two JSON documents, the
// policy text, its signature).
//
// BM_UploadFile256MiB: a 256 MiB file stored with UploadFile on a local
// emulator, and in the same run the same make-block and make-file requests
// sent by the curl command (one process, one kept-alive connection, each
// block streamed from a file of its own with -T, and no "Expect:
// 100-continue" wait, as our transport sends none). Reports
// both throughputs, ours as a ratio of curl's, and the peak resident memory
// of this process during our upload (its blocks are read one at a time).
//
//   cmake --build <dir> --target bench_upload_bench
//   <dir>/bench_upload_bench
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "storage/block/storage_client.h"
#include "support/servers.h"

namespace {

using pelorin::StorageClient;
namespace test = pelorin::test;
namespace fs = std::filesystem;

constexpr std::int64_t kFileSize = 256LL * 1024 * 1024;
constexpr std::int64_t kBlock = StorageClient::kBlockSize;

void BM_MakeUploadToken(benchmark::State& state) {
  StorageClient client;
  client.SetAccount(test::RandomKey(), test::RandomKey(), "bench-bucket", "127.0.0.1:1");
  for (auto _ : state) benchmark::DoNotOptimize(client.MakeUploadToken());
}
BENCHMARK(BM_MakeUploadToken)->Unit(benchmark::kMicrosecond);

// Peak resident memory of this process in KiB since the last ResetPeakRss.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The scratch files of the comparison: the file itself and, for curl, one
// file per block.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "pelorin-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data()) ? pattern : "";
    file = dir + "/big.bin";
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(static_cast<std::size_t>(kBlock), '\0');
    for (std::int64_t done = 0; done < kFileSize; done += kBlock) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t word = rng();
        std::memcpy(block.data() + i, &word, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      const std::string blockPath = dir + "/block" + std::to_string(blocks.size());
      std::ofstream(blockPath, std::ios::binary)
          .write(block.data(), static_cast<std::streamsize>(block.size()));
      blocks.push_back(blockPath);
    }
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string dir;
  std::string file;
  std::vector<std::string> blocks;
};

std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// Sends the make-block requests of every block and the make-file request with
// curl; returns false when the service did not store the file.
bool CurlUpload(const test::EmulatorProcess& emulator, const Scratch& scratch,
                const std::string& token, const std::string& key) {
  const std::string host = emulator.UploadHost();
  std::string command = "curl";
  for (std::size_t i = 0; i < scratch.blocks.size(); ++i) {
    if (i > 0) command += " --next";
    command +=
        " -s -S -w '\\n' -H 'Expect:' -H 'Content-Type: application/octet-stream' -H "
        "'Authorization: UpToken " +
        token + "' -X POST -T " + scratch.blocks[i] + " http://" + host + "/mkblk/" +
        std::to_string(kBlock);
  }
  std::istringstream replies(RunCommand(command));
  std::string line, contexts;
  while (std::getline(replies, line)) {
    const std::size_t at = line.find("\"ctx\":\"");
    if (at == std::string::npos) return false;
    const std::size_t start = at + 7;
    if (!contexts.empty()) contexts += ',';
    contexts += line.substr(start, line.find('"', start) - start);
  }
  const std::string encodedKey = test::UrlSafeBase64(key);
  const std::string reply = RunCommand(
      "curl -s -S -H 'Expect:' -H 'Content-Type: text/plain' -H 'Authorization: UpToken " + token +
      "' --data-binary '" + contexts + "' http://" + host + "/mkfile/" + std::to_string(kFileSize) +
      "/fname/" + encodedKey + "/key/" + encodedKey);
  return reply.find("\"hash\"") != std::string::npos;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_UploadFile256MiB(benchmark::State& state) {
  test::EmulatorProcess emulator;
  test::EmulatorOptions options;
  options.accounts.push_back({test::RandomKey(), test::RandomKey(), "bench-bucket"});
  if (!emulator.Start(options)) {
    state.SkipWithError(("emulator: " + emulator.Error()).c_str());
    return;
  }
  const test::EmulatorAccount& account = options.accounts.front();
  Scratch scratch;
  StorageClient client;
  client.SetHosts(
      pelorin::StorageHosts{emulator.UploadHost(), emulator.ManageHost(), emulator.ListHost()});
  client.SetAccount(account.accessKey, account.secretKey, account.bucket);

  double ours = 0, theirs = 0;
  long peakKiB = 0;
  for (auto _ : state) {
    emulator.Reset();
    ResetPeakRss();
    auto start = std::chrono::steady_clock::now();
    std::string reply;
    if (!client.UploadFile(scratch.file, "ours.bin", &reply)) {
      state.SkipWithError(("UploadFile failed: " + reply).c_str());
      return;
    }
    const double ourSeconds = Seconds(std::chrono::steady_clock::now() - start);
    peakKiB = std::max(peakKiB, PeakRssKiB());

    const std::string token = test::UploadToken(account, test::PolicyJson(account.bucket));
    start = std::chrono::steady_clock::now();
    if (!CurlUpload(emulator, scratch, token, "curl.bin")) {
      state.SkipWithError("curl upload failed");
      return;
    }
    const double curlSeconds = Seconds(std::chrono::steady_clock::now() - start);
    ours += ourSeconds;
    theirs += curlSeconds;
    state.SetIterationTime(ourSeconds);
  }
  const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ours_MiB_per_s"] = mib * runs / ours;
  state.counters["curl_MiB_per_s"] = mib * runs / theirs;
  state.counters["ratio_to_curl"] = theirs / ours;
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}
BENCHMARK(BM_UploadFile256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
