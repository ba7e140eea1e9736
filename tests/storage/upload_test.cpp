// Block upload against the emulator: block splitting, progress, the empty
// file, unreadable files, and every fault at every step.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_transport.h"
#include "script/json_object.h"
#include "storage/block/signing.h"
#include "storage_fixture.h"

namespace pelorin {
namespace {

using test::EmulatorTest;
using test::LoggedRequest;

constexpr std::size_t kBlock = 4194304;

std::vector<std::string> Targets(const std::vector<LoggedRequest>& requests) {
  std::vector<std::string> out;
  for (const LoggedRequest& request : requests) out.push_back(request.method + " " + request.target);
  return out;
}

class UploadTest : public EmulatorTest {};

TEST_F(UploadTest, SplitsIntoBlocksAndReportsProgress) {
  struct Case {
    std::size_t size;
    std::vector<std::string> blocks;  // make-block targets
    std::vector<int> progress;
  } cases[] = {
      {1, {"/mkblk/1"}, {100}},
      {kBlock, {"/mkblk/4194304"}, {100}},
      {kBlock + 1, {"/mkblk/4194304", "/mkblk/1"}, {100, 100}},
      {10 * 1024 * 1024, {"/mkblk/4194304", "/mkblk/4194304", "/mkblk/2097152"}, {40, 80, 100}},
  };
  for (const Case& c : cases) {
    test::Servers::Get().Reset();
    const std::string content = test::Content(c.size, static_cast<unsigned>(c.size));
    test::ScratchFile file(content);
    const std::string key = "blocks-" + std::to_string(c.size);
    std::vector<int> heard;
    std::string reply;
    StorageClient client = test::EmulatorClient();
    ASSERT_TRUE(client.UploadFile(file.path(), key, &reply, [&](int p) { heard.push_back(p); }))
        << c.size << " bytes: " << reply;

    std::vector<std::string> expected;
    for (const std::string& block : c.blocks) expected.push_back("POST " + block);
    const std::string encodedKey = MakeUrlSafe(Base64Encode(key));
    expected.push_back("POST /mkfile/" + std::to_string(c.size) + "/fname/" + encodedKey +
                       "/key/" + encodedKey);
    const std::vector<LoggedRequest> requests = test::RequestsTo("upload");
    EXPECT_EQ(Targets(requests), expected) << c.size << " bytes";
    for (const LoggedRequest& request : requests) EXPECT_EQ(request.status, 200) << request.target;
    EXPECT_EQ(heard, c.progress) << c.size << " bytes";
    EXPECT_EQ(reply, "{\"name\":\"" + key + "\",\"hash\":\"" + test::ContentHash(content) + "\"}");
    EXPECT_TRUE(test::DownloadKey(key).body == content) << c.size << " bytes stored differently";
    EXPECT_EQ(test::OpenDescriptorsOf(file.path()), 0);
  }
}

// The upload mode decides between one form upload and blocks, for the
// run's steps and for a file alike; a picture that fits one block goes in
// one request with "auto".
TEST_F(UploadTest, UploadModeChoosesOneFormUploadOrBlocks) {
  const std::string form = "POST /";
  const std::string block = "POST /mkblk/";
  const std::string file = "POST /mkfile/";
  struct Case {
    UploadMode mode;
    std::size_t size;
    std::vector<std::string> requests;  // target beginnings, in order
  } cases[] = {
      {UploadMode::kBlock, 1, {block, file}},
      {UploadMode::kAuto, 1, {form}},
      {UploadMode::kAuto, kBlock, {form}},
      {UploadMode::kAuto, kBlock + 1, {block, block, file}},
      {UploadMode::kForm, kBlock + 1, {form}},
  };
  for (const Case& c : cases) {
    const std::string content = test::Content(c.size, static_cast<unsigned>(c.size) + 7);
    test::ScratchFile path(content);
    for (const bool steps : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " mode, " + std::to_string(c.size) +
                   " bytes, " + (steps ? "the run's steps" : "a file"));
      test::Servers::Get().Reset();
      StorageClient client = test::EmulatorClient();
      client.SetUploadMode(c.mode);
      const std::string key = "mode.bin";
      if (steps) {
        std::unique_ptr<UploadSteps> upload = client.StartUpload(key, content);
        platform::HttpTransport transport;
        while (const platform::HttpRequest* step = upload->Next()) {
          ASSERT_EQ(upload->Take(transport.Perform(*step)).next, StepNext::kGoOn);
        }
        ASSERT_TRUE(upload->done()) << upload->result().message;
        EXPECT_EQ(upload->sent(), static_cast<std::int64_t>(c.size));
      } else {
        const Result result = client.PutFile(path.path(), key, Transfer::kAny);
        ASSERT_TRUE(result.ok()) << result.message;
      }
      const std::vector<std::string> targets = Targets(test::RequestsTo("upload"));
      ASSERT_EQ(targets.size(), c.requests.size()) << ::testing::PrintToString(targets);
      for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i].substr(0, c.requests[i].size()), c.requests[i]) << targets[i];
        if (c.requests[i] == form) {
          EXPECT_EQ(targets[i], form);
        }
      }
      EXPECT_TRUE(test::DownloadKey(key).body == content) << "stored differently";
    }
  }
}

// The service refuses empty blocks, so an empty file goes as one form upload.
TEST_F(UploadTest, EmptyFileGoesAsOneFormUpload) {
  test::ScratchFile file("");
  std::string reply;
  std::vector<int> heard;
  StorageClient client = test::EmulatorClient();
  ASSERT_TRUE(client.UploadFile(file.path(), "empty.txt", &reply, [&](int p) { heard.push_back(p); }))
      << reply;
  EXPECT_EQ(Targets(test::RequestsTo("upload")), std::vector<std::string>{"POST /"});
  EXPECT_EQ(reply, "{\"name\":\"empty.txt\",\"hash\":\"" + test::ContentHash("") + "\"}");
  EXPECT_EQ(heard, std::vector<int>{100});
  const test::Download download = test::DownloadKey("empty.txt");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "");
}

// The form upload of an empty file must store it under the key as given,
// also when the key holds text that looks like a blank of the form template.
TEST_F(UploadTest, EmptyFileKeepsKeysThatLookLikeFormBlanks) {
  const std::string keys[] = {"a<token>.png", "b<boundary>.png", "c<key>.png", "d<filename>.png"};
  test::ScratchFile file("");
  for (const std::string& key : keys) {
    std::string reply;
    StorageClient client = test::EmulatorClient();
    ASSERT_TRUE(client.UploadFile(file.path(), key, &reply)) << key << ": " << reply;
    EXPECT_EQ(test::DownloadKey(key).status, 200) << key << " not stored under its own name";
  }
}

TEST_F(UploadTest, UnreadableFileFailsBeforeAnyRequest) {
  test::ScratchFile folder("x");
  const std::string cases[] = {folder.dir() + "/missing.png", folder.dir()};
  for (const std::string& path : cases) {
    std::string reply = "earlier";
    StorageClient client = test::EmulatorClient();
    EXPECT_FALSE(client.UploadFile(path, "k", &reply)) << path;
    EXPECT_EQ(reply, "") << path;
  }
  EXPECT_TRUE(test::Servers::Get().Requests().empty());
}

// A block opened with its block length and continued chunk by chunk: the
// service takes the later chunks only because make-block named the length.
TEST_F(UploadTest, BlockInChunksMakesOneFile) {
  StorageClient client = test::EmulatorClient();
  const std::string token = client.MakeUploadToken();
  JsonObject json;
  int status = 0;
  ASSERT_TRUE(json.Parse(client.MakeBlock(10, token, "abcd", &status))) << status;
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(json.Parse(client.PutChunk(json.GetText("ctx"), 4, token, "efg", &status)));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(json.GetNumber("offset"), 7);
  ASSERT_TRUE(json.Parse(client.PutChunk(json.GetText("ctx"), 7, token, "hij", &status)));
  ASSERT_EQ(status, 200);
  const std::string reply =
      client.MakeFile(token, 10, "chunks.txt", {json.GetText("ctx")}, &status);
  EXPECT_EQ(status, 200) << reply;
  EXPECT_TRUE(test::DownloadKey("chunks.txt").body == "abcdefghij");
}

// A file cut short while its first block is on its way: the short block is
// never sent and nothing is made of the blocks already sent.
TEST_F(UploadTest, FileThatShrinksStopsBeforeTheShortBlock) {
  test::ScratchFile file(test::Content(2 * kBlock));
  std::string reply = "earlier";
  StorageClient client = test::EmulatorClient();
  EXPECT_FALSE(client.UploadFile(file.path(), "shrinking.bin", &reply, [&](int) {
    std::filesystem::resize_file(file.path(), kBlock + 10);
  }));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(Targets(test::RequestsTo("upload")), std::vector<std::string>{"POST /mkblk/4194304"});
  EXPECT_EQ(test::DownloadKey("shrinking.bin").status, 404);
  EXPECT_EQ(test::OpenDescriptorsOf(file.path()), 0);
}

// Each fault of the service at each step must fail the upload, stop at the
// failing request (no later block, no make-file after a failed block), leave
// the service's reply in the reply text and close the file.
TEST_F(UploadTest, EachFaultAtEachStepFails) {
  using Action = test::Fault::Action;
  struct Step {
    const char* name;
    const char* kind;
    int nth;
  } steps[] = {{"first block", "mkblk", 1}, {"second block", "mkblk", 2}, {"make-file", "mkfile", 1}};
  struct Failure {
    const char* name;
    Action action;
    int status;
    const char* body;
    bool blocksOnly;  // a fault that only a make-block reply can have
  } failures[] = {
      {"no reply", Action::Close, 599, "", false},
      {"server error", Action::Status, 599, "{\"error\":\"server busy\"}", false},
      {"expired token", Action::Status, 401, "{\"error\":\"token out of date\"}", false},
      {"not json", Action::NotJson, 599, "", false},
      {"no ctx", Action::Status, 200, "{\"error\":\"no ctx here\"}", true},
      {"empty ctx", Action::Status, 200, "{\"ctx\":\"\"}", true},
  };
  const std::string content = test::Content(kBlock + 1);
  test::ScratchFile file(content);
  for (const Step& step : steps) {
    for (const Failure& failure : failures) {
      if (failure.blocksOnly && std::string(step.kind) != "mkblk") continue;
      const std::string label = std::string(failure.name) + " at " + step.name;
      test::Servers::Get().Reset();
      test::Fault fault;
      fault.kind = step.kind;
      fault.nth = step.nth;
      fault.times = 0;  // a service that stays down: a transport retry fails too
      fault.action = failure.action;
      fault.status = failure.status;
      fault.body = failure.body;
      ASSERT_TRUE(test::Servers::Get().InjectFault(fault)) << label;

      std::string reply = "earlier";
      StorageClient client = test::EmulatorClient();
      EXPECT_FALSE(client.UploadFile(file.path(), "faults.bin", &reply)) << label;

      // The requests before the faulted one succeeded; after it, nothing
      // but a retry of the very same request may follow (the transport
      // retries a request whose kept-alive connection closed silently).
      const std::vector<LoggedRequest> requests = test::RequestsTo("upload");
      const int faulted = step.kind == std::string("mkfile") ? 2 : step.nth - 1;
      ASSERT_GT(static_cast<int>(requests.size()), faulted) << label;
      for (int i = 0; i < faulted; ++i) EXPECT_EQ(requests[i].status, 200) << label;
      const std::string failedTarget = requests[static_cast<std::size_t>(faulted)].target;
      EXPECT_EQ(failedTarget.rfind(std::string("/") + step.kind + "/", 0), 0u) << label;
      for (std::size_t i = static_cast<std::size_t>(faulted); i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target, failedTarget) << label << ": request after the failure";
      }
      if (failure.action == Action::Status) {
        EXPECT_EQ(reply, failure.body) << label;
      } else if (failure.action == Action::Close) {
        EXPECT_EQ(reply, "") << label;
      } else {
        EXPECT_NE(reply, "earlier") << label;
      }
      EXPECT_EQ(test::OpenDescriptorsOf(file.path()), 0) << label;
      EXPECT_EQ(test::DownloadKey("faults.bin").status, 404) << label;
    }
  }
}

}  // namespace
}  // namespace pelorin
