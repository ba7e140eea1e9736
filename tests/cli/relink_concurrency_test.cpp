// Several `pelorin relink` processes at once, sharing the picture folder
// beside the program: every new address must serve exactly the bytes of its
// own link, in every run, round after round.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// A PNG whose bytes name the article, round and picture.
std::string Png(int article, int round, int picture) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "article " + std::to_string(article) + " round " +
         std::to_string(round) + " picture " + std::to_string(picture) +
         std::string(static_cast<size_t>(40 + picture), 'x');
}

TEST(RelinkConcurrency, SimultaneousRunsSharingTheFolderEachUploadTheirOwnPictures) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  TempFolder home("concurrent");
  // A copy of the program, so that its default picture folder (beside it)
  // belongs to this test alone and is shared by the runs below.
  const fs::path program = fs::path(home.path()) / "bin" / "pelorin";
  fs::create_directories(program.parent_path());
  fs::copy_file(PELORIN_PROGRAM_PATH, program);
  std::map<std::string, std::string> env = ProgramAccountEnvironment(servers);
  env.insert({
      {"PELORIN_PICTURE_DIR", ""},
      {"XDG_DATA_HOME", home.path() + "/data"},
      {"XDG_CONFIG_HOME", home.path() + "/config"},
      {"XDG_CACHE_HOME", home.path() + "/cache"},
  });
  constexpr int kRuns = 3;
  constexpr int kRounds = 3;
  constexpr int kPictures = 30;
  httplib::Client download("http://" + servers.DownloadDomain());
  const std::string prefix = "http://" + servers.DownloadDomain();

  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::vector<std::string>> pictures(kRuns);
    std::vector<std::string> articles(kRuns);
    for (int a = 0; a < kRuns; ++a) {
      for (int p = 0; p < kPictures; ++p) {
        const std::string name = "r" + std::to_string(round) + "-a" + std::to_string(a) + "-p" +
                                 std::to_string(p) + ".png";
        pictures[a].push_back(Png(a, round, p));
        ASSERT_TRUE(AddPicture(servers, name, pictures[a].back()));
        articles[a] += "![](" + servers.PictureBase() + "/" + name + ")\n";
      }
    }
    std::vector<ProgramResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int a = 0; a < kRuns; ++a) {
      runs.emplace_back(
          [&, a] { results[a] = RunProgram(program.string(), {"relink"}, env, articles[a]); });
    }
    for (std::thread& t : runs) t.join();

    for (int a = 0; a < kRuns; ++a) {
      SCOPED_TRACE("round " + std::to_string(round) + ", article " + std::to_string(a));
      EXPECT_EQ(results[a].exitCode, 0) << results[a].err;
      std::istringstream lines(results[a].out);
      std::string line;
      for (int p = 0; p < kPictures && std::getline(lines, line); ++p) {
        const size_t length =
            PublicAddressLength(std::string_view(line).substr(4), servers.DownloadDomain());
        ASSERT_NE(length, 0u) << line;
        const std::string address = line.substr(4, length);
        auto res = download.Get(address.substr(prefix.size()));
        ASSERT_TRUE(res) << address;
        EXPECT_EQ(res->body, pictures[a][static_cast<size_t>(p)])
            << "picture " << p << " behind " << address;
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(program.parent_path() / "png"));
}

}  // namespace
}  // namespace pelorin::test
