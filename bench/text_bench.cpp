// Link collection, rewriting and replacement over large texts.
//
//   bench_text_bench
//
// BM_CollectAddresses: a 10 MB article (Chinese and ASCII prose) holding
// 10,000 picture links in the usual forms; the same through RegexObject
// beside it.
// BM_RewriteLinks: every link of articles from 1.25 MB to 10 MB (10,000
// links at 10 MB) given its new address. ratio_to_replace is its time over
// one single-address ReplaceText pass over the same text, measured in the
// same iterations; the reported complexity, and the line printed at the end
// through the best time at each size, are the fit of time to size.
// BM_ReplaceText*: one address replaced everywhere in texts from 1.25 MB to
// 10 MB; the reported complexity shows the time growing linearly with the
// size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "article/links.h"
#include "script/regex_object.h"
#include "util/text.h"

namespace pelorin {
namespace {

constexpr std::size_t kTenMegabytes = 10u << 20;

// Prose of about `size` bytes, with `links` picture links spread evenly.
std::string Article(std::size_t size, std::size_t links) {
  const std::string prose =
      "Pictures moved to the bucket keep their place in the text. "
      "\xCE\xC4\xD5\xC2\xC0\xEF\xB5\xC4\xCD\xBC\xC6\xAC\xD2\xC6\xB5\xBD"
      "\xD7\xD4\xBC\xBA\xB5\xC4\xB4\xE6\xB4\xA2\xBF\xD5\xBC\xE4\xA1\xA3\n";
  const std::string forms[] = {
      "![pic](http://img.example.test/a/%zu.png)\n",
      "<img src=\"https://img.example.test/b/%zu.png\" alt=\"x\">\n",
      "[%zu]: http://img.example.test/c/%zu.png \"t\"\n",
      "background:url('http://img.example.test/d/%zu.png?w=1&h=2');\n",
  };
  std::string text;
  text.reserve(size + 256);
  char link[256];
  for (std::size_t k = 0; k < links; ++k) {
    while (text.size() < (k + 1) * (size / (links + 1))) text += prose;
    std::snprintf(link, sizeof link, forms[k % 4].c_str(), k, k);
    text += link;
  }
  while (text.size() < size) text += prose;
  return text;
}

void BM_CollectAddresses(benchmark::State& state) {
  const std::string text = Article(kTenMegabytes, 10000);
  std::size_t found = 0;
  for (auto _ : state) {
    found = CollectLinks(text).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["addresses"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CollectAddresses)->Unit(benchmark::kMillisecond);

// The same links found through RegexObject, each match cut, for comparison.
void BM_CollectAddressesThroughRegexObject(benchmark::State& state) {
  const std::string text = Article(kTenMegabytes, 10000);
  std::int64_t found = 0;
  for (auto _ : state) {
    RegexObject regex;
    regex.Search(kLinkPattern, text);
    found = regex.GetMatchCount();
    for (std::int64_t i = 1; i <= found; ++i) {
      benchmark::DoNotOptimize(CollectLinks(regex.GetMatchText(i)));
    }
  }
  state.counters["addresses"] = static_cast<double>(found);
}
BENCHMARK(BM_CollectAddressesThroughRegexObject)->Unit(benchmark::kMillisecond);

// 1.25, 2.5, 5 and 10 MB.
void TextSizes(benchmark::internal::Benchmark* b) {
  for (std::size_t size = kTenMegabytes / 8; size <= kTenMegabytes; size *= 2) {
    b->Arg(static_cast<std::int64_t>(size));
  }
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The best time of BM_RewriteLinks at each size, in seconds, for the fit
// printed after the run.
std::map<std::size_t, double>& BestRewrite() {
  static std::map<std::size_t, double> best;
  return best;
}

// Every link of the article relinked: the pairs a run hands to RewriteLinks.
void BM_RewriteLinks(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t links = size * 10000 / kTenMegabytes;
  const std::string text = Article(size, links);
  std::vector<std::pair<std::string, std::string>> pairs;
  char address[64];
  for (const FoundLink& link : CollectLinks(text)) {
    std::snprintf(address, sizeof address, "http://cdn.example.test/20261212%010zu.png",
                  pairs.size());
    pairs.emplace_back(link.written, address);
  }
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string out = RewriteLinks(text, pairs);
    const auto middle = std::chrono::steady_clock::now();
    std::string replaced =
        ReplaceText(text, "http://img.example.test/a/", "http://cdn.test/", 1, kNoLimit, true);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(replaced);
    state.SetIterationTime(Seconds(middle - start));
    double& best = BestRewrite().try_emplace(size, Seconds(middle - start)).first->second;
    best = std::min(best, Seconds(middle - start));
    ours += Seconds(middle - start);
    reference += Seconds(end - middle);
  }
  state.counters["links"] = static_cast<double>(pairs.size());
  state.counters["ratio_to_replace"] = ours / reference;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RewriteLinks)
    ->Apply(TextSizes)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void ReplaceOverSize(benchmark::State& state, bool caseSensitive) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = Article(size, size / 1024);
  for (auto _ : state) {
    std::string out = ReplaceText(text, "http://img.example.test/a/", "http://cdn.test/", 1,
                                  kNoLimit, caseSensitive);
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ReplaceTextCaseSensitive(benchmark::State& state) {
  ReplaceOverSize(state, true);
}
void BM_ReplaceTextIgnoringCase(benchmark::State& state) {
  ReplaceOverSize(state, false);
}
BENCHMARK(BM_ReplaceTextCaseSensitive)
    ->Apply(TextSizes)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ReplaceTextIgnoringCase)
    ->Apply(TextSizes)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A pathological needle for naive searching: long, and almost matching
// everywhere. Still linear.
void BM_FindTextPathological(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text(size, 'a');
  const std::string needle = std::string(4096, 'a') + "b";
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindText(text, needle, 1, true));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindTextPathological)
    ->Apply(TextSizes)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A least-squares line through the best rewriting time at each size: a
// linear pass has a small intercept, r^2 near 1 and the same cost per
// megabyte at every size.
void PrintRewriteFit() {
  const std::map<std::size_t, double>& best = BestRewrite();
  if (best.size() < 2) return;
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  std::printf("\nRewriteLinks, best time at each size:");
  for (const auto& [size, seconds] : best) {
    const double x = static_cast<double>(size) / (1 << 20);
    const double y = seconds * 1000;
    std::printf(" %.2f MB %.2f ms;", x, y);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  const double r = (n * sxy - sx * sy) / std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
  const auto first = *best.begin();
  const auto last = *best.rbegin();
  const double growth = (last.second / static_cast<double>(last.first)) /
                        (first.second / static_cast<double>(first.first));
  std::printf(
      "\nfit: time = %.3f ms + %.3f ms/MB * size, r^2 = %.4f; cost per MB at the largest size "
      "over the smallest: %.2f (1 = linear)\n",
      intercept, slope, r * r, growth);
}

}  // namespace
}  // namespace pelorin

int main(int argc, char** argv) {
  // Results of up to 32 MB come from the heap and are reused from one
  // iteration to the next, as in a program that has run for a while: the
  // benchmarks then time the passes, not the kernel mapping fresh pages
  // (which costs more than the passes themselves on a busy virtual machine).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pelorin::PrintRewriteFit();
  return 0;
}
