// `pelorin relink --jobs 4` against the emulator and the picture site while
// both fail now and then: refused blocks, dropped connections, a busy
// picture site. Every picture must still be relinked, each new address
// holding exactly its own picture's bytes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "script/json_object.h"
#include "util/codepage.h"

#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

std::string Picture(int i) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "picture " + std::to_string(i) +
         std::string(static_cast<size_t>(1000 + i * 37), static_cast<char>('a' + i % 26));
}

Fault Failing(const char* kind, int nth, int times, Fault::Action action, int status = 599) {
  Fault f;
  f.kind = kind;
  f.nth = nth;
  f.times = times;
  f.action = action;
  f.status = status;
  return f;
}

TEST(RelinkRetries, PassingFaultsStillRelinkEveryPicture) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  constexpr int kPictures = 20;
  std::string article;
  std::map<std::string, std::string> bytesOf;
  for (int i = 0; i < kPictures; ++i) {
    const std::string name = "r" + std::to_string(i) + ".png";
    ASSERT_TRUE(AddPicture(servers, name, Picture(i)));
    const std::string address = servers.PictureBase() + "/" + name;
    bytesOf[address] = Picture(i);
    article += "![" + std::to_string(i) + "](" + address + ")\n";
  }
  for (const Fault& f :
       {Failing("mkblk", 3, 2, Fault::Action::Status), Failing("mkblk", 9, 1, Fault::Action::Close),
        Failing("mkfile", 4, 1, Fault::Action::Status),
        Failing("pictures", 5, 2, Fault::Action::Status, 503),
        Failing("pictures", 12, 1, Fault::Action::Close)}) {
    ASSERT_TRUE(servers.InjectFault(f));
  }

  TempFolder home("retries");
  WriteFileBytes(home.path() + "/article.md", article);
  std::map<std::string, std::string> env = ProgramAccountEnvironment(servers);
  env.insert({{"PELORIN_PICTURE_DIR", home.path() + "/png"},
              {"XDG_DATA_HOME", home.path() + "/data"},
              {"XDG_CONFIG_HOME", home.path() + "/config"},
              {"XDG_CACHE_HOME", home.path() + "/cache"}});
  const ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH,
                                     {"relink", "--jobs", "4", home.path() + "/article.md", "-o",
                                      home.path() + "/out.md", "--json", "--quiet"},
                                     env);
  servers.ClearFaults();
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // One JSON line a link: every one relinked, to an address that serves
  // its own picture; the faults show as extra attempts.
  httplib::Client cdn("http://" + servers.DownloadDomain());
  const std::string prefix = "http://" + servers.DownloadDomain();
  std::set<std::string> told;
  int retries = 0;
  size_t at = 0;
  while (at < r.out.size()) {
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    at = end == std::string::npos ? r.out.size() : end + 1;
    JsonObject json;
    ASSERT_TRUE(json.Parse(Utf8ToText(line))) << line;
    const std::string link = json.GetText("link");
    EXPECT_EQ(json.GetText("state"), "relinked") << line;
    const std::string address = json.GetText("address");
    ASSERT_EQ(address.rfind(prefix, 0), 0u) << line;
    auto got = cdn.Get(address.substr(prefix.size()));
    ASSERT_TRUE(got) << address;
    EXPECT_EQ(got->status, 200) << address;
    EXPECT_EQ(got->body, bytesOf[link]) << link << " -> " << address;
    retries += static_cast<int>(json.GetNumber("attempts")) - 1;
    told.insert(link);
  }
  EXPECT_EQ(told.size(), static_cast<size_t>(kPictures));
  // Each refusal was answered by one more attempt (a dropped connection may
  // already be sent again by the transport itself).
  EXPECT_GE(retries, 5) << r.out;
  EXPECT_LE(retries, 7) << r.out;

  // The failed steps went again on their own: make-block requests number the
  // blocks plus the failed ones, not whole files again.
  int makeBlocks = 0;
  for (const LoggedRequest& q : servers.Requests()) makeBlocks += q.target.rfind("/mkblk/", 0) == 0;
  EXPECT_EQ(makeBlocks, kPictures + 3);
}

}  // namespace
}  // namespace pelorin::test
