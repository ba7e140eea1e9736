// Cost of the JSON object as the block upload and the upload token used it:
// every reply read by a fresh object (engine start-up and support script
// included), every token's policy built by two fresh objects; and the small
// JSON reader and writer that the storage client uses instead, measured side
// by side with it in the same iterations (script_over_lean: how many times
// longer the JSON object takes).
//
//   bench_json_bench
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

#include "script/json_object.h"
#include "util/json_value.h"

namespace {

const std::string kBlockReply =
    R"({"ctx":"cXVpY2sgYnJvd24gZm94IGp1bXBzIG92ZXIgdGhlIGxhenkgZG9nLi4u",)"
    R"("checksum":"oD8SdAtjGuR_1AfyNr-zf_1bHk0=","crc32":123,"offset":4194304,)"
    R"("host":"http://127.0.0.1:1234","expired_at":1700000000})";

// One new object, one Parse of a block reply, one read of its "ctx".
void BM_CreateAndParseBlockReply(benchmark::State& state) {
  for (auto _ : state) {
    pelorin::JsonObject reply;
    bool ok = reply.Parse(kBlockReply);
    std::string ctx = reply.GetText("ctx");
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_CreateAndParseBlockReply)->Unit(benchmark::kMicrosecond);

// The parts of the above: a new object alone, and a Parse on an object that
// exists already (it still starts a fresh engine).
void BM_CreateOnly(benchmark::State& state) {
  for (auto _ : state) {
    pelorin::JsonObject json;
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_CreateOnly)->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State& state) {
  pelorin::JsonObject reply;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reply.Parse(kBlockReply));
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

// The put policy text of an upload token, built the way the token maker
// builds it: two new objects, three text members, one number, two ToJson.
void BM_PutPolicyText(benchmark::State& state) {
  for (auto _ : state) {
    pelorin::JsonObject body;
    body.Clear();
    body.SetValue("name", "$(fname)");
    body.SetValue("hash", "$(etag)");
    pelorin::JsonObject policy;
    policy.Clear();
    policy.SetValue("scope", "my-bucket:2026/12/12/20261212125300123.png");
    policy.SetNumber("deadline", 1700003600);
    policy.SetValue("returnBody", body.ToJson());
    std::string text = policy.ToJson();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PutPolicyText)->Unit(benchmark::kMicrosecond);

// This thread's CPU time in microseconds: the machine is shared, so the side
// by side figures count CPU, not wall time.
double ThreadCpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Runs lean() and script() once each per iteration, timing each, and
// reports the CPU time of each per iteration and the ratio of the two.
template <typename Lean, typename Script>
void SideBySide(benchmark::State& state, Lean lean, Script script) {
  double leanTime = 0, scriptTime = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuMicroseconds();
    lean();
    const double t1 = ThreadCpuMicroseconds();
    script();
    const double t2 = ThreadCpuMicroseconds();
    leanTime += t1 - t0;
    scriptTime += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["lean_us"] = leanTime / n;
  state.counters["script_us"] = scriptTime / n;
  state.counters["script_over_lean"] = leanTime > 0 ? scriptTime / leanTime : 0;
}

// A block reply read for its "ctx", the way the block upload reads each one.
void BM_BlockReplyLeanVsScript(benchmark::State& state) {
  SideBySide(
      state,
      [] {
        pelorin::JsonValue reply;
        bool ok = pelorin::ParseJson(kBlockReply, &reply);
        std::string ctx = reply.FindText("ctx").value_or("");
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(ctx);
      },
      [] {
        pelorin::JsonObject reply;
        bool ok = reply.Parse(kBlockReply);
        std::string ctx = reply.GetText("ctx");
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(ctx);
      });
}
BENCHMARK(BM_BlockReplyLeanVsScript)->Unit(benchmark::kMicrosecond);

// The put policy text of an upload token.
void BM_PutPolicyLeanVsScript(benchmark::State& state) {
  SideBySide(
      state,
      [] {
        pelorin::JsonValue body;
        body.Set("name", pelorin::JsonValue::Text("$(fname)"))
            .Set("hash", pelorin::JsonValue::Text("$(etag)"));
        pelorin::JsonValue policy;
        policy.Set("scope", pelorin::JsonValue::Text("my-bucket:2026/12/12/20261212125300123.png"))
            .Set("deadline", pelorin::JsonValue::Integer(1700003600))
            .Set("returnBody", pelorin::JsonValue::Text(pelorin::WriteJson(body)));
        std::string text = pelorin::WriteJson(policy);
        benchmark::DoNotOptimize(text);
      },
      [] {
        pelorin::JsonObject body;
        body.Clear();
        body.SetValue("name", "$(fname)");
        body.SetValue("hash", "$(etag)");
        pelorin::JsonObject policy;
        policy.Clear();
        policy.SetValue("scope", "my-bucket:2026/12/12/20261212125300123.png");
        policy.SetNumber("deadline", 1700003600);
        policy.SetValue("returnBody", body.ToJson());
        std::string text = policy.ToJson();
        benchmark::DoNotOptimize(text);
      });
}
BENCHMARK(BM_PutPolicyLeanVsScript)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
