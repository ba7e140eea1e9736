// Cost of the JSON object as the block upload and the upload token use it:
// every reply is read by a fresh object (engine start-up and support script
// included), and every token's policy is built by two fresh objects.
#include <benchmark/benchmark.h>

#include <string>

#include "script/json_object.h"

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

}  // namespace

BENCHMARK_MAIN();
