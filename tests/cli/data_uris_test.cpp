// `pelorin relink --data-uris` against the storage emulator: the pictures an
// article holds itself (megabytes of Base64 in exported HTML) are uploaded
// and replaced by their public addresses, the rest of the article kept byte
// for byte; without the option the article comes back as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;

// A PNG-headed picture of about size bytes, different for each tag.
std::string BigPicture(char tag, std::size_t size) {
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "inline " + tag;
  for (std::size_t i = 0; bytes.size() < size; ++i)
    bytes += static_cast<char>((i * 131 + tag) & 0xFF);
  return bytes;
}

// The public addresses in text, in order.
std::vector<std::string> PublicAddresses(const std::string& text, const std::string& domain) {
  std::vector<std::string> found;
  const std::string head = "http://" + domain + "/";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    found.push_back(text.substr(at, text.find_first_of(")\" ", at) - at));
  }
  return found;
}

TEST(DataUris, RelinkUploadsThePicturesTheArticleHoldsAndKeepsTheRest) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  TempFolder home("data-uris");
  const std::string big = BigPicture('a', 3 << 20);
  // No namespace address in the SVG: without the option it would be a link
  // of the article, and the run would ask for it (the tests send nothing
  // beyond this machine; the unit tests show the option leaves it alone).
  const std::string svg = "<svg width=\"2\" height=\"2\"/>";
  const std::string bigUri = "data:image/png;base64," + Base64Encode(big);
  const std::string svgUri =
      "data:image/svg+xml;charset=utf-8,%3Csvg width=%222%22 height=%222%22/%3E";
  const std::string wordsUri = "data:text/plain;base64,aGVsbG8=";
  const std::string article = "# 内嵌图片\n\n![big](" + bigUri + ")\n\n<img src=\"" + svgUri +
                              "\" alt=\"svg\">\n\n![words](" + wordsUri + ")\n\n`![](" + bigUri +
                              ")` stays: code\n";
  WriteFileBytes(home.path() + "/a.md", article);
  std::map<std::string, std::string> env = ProgramHomeEnvironment(servers, home.path());
  const std::vector<std::string> relink = {"relink", home.path() + "/a.md", "-o",
                                           home.path() + "/out.md"};

  // Without the option: nothing to move, the article as it was.
  ProgramResult plain = RunProgram(PELORIN_PROGRAM_PATH, relink, env);
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(ReadFileBytes(home.path() + "/out.md"), article);
  EXPECT_EQ(CountRequests(servers, "upload", "/"), 0);

  std::vector<std::string> withOption = relink;
  withOption.push_back("--data-uris");
  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, withOption, env);

  EXPECT_EQ(r.exitCode, 1) << "the words are kept: " << r.err;
  EXPECT_THAT(r.err, HasSubstr("not a picture"));
  EXPECT_EQ(CountRequests(servers, "pictures", "/"), 0) << "nothing is downloaded";
  const std::string out = ReadFileBytes(home.path() + "/out.md");
  const std::vector<std::string> moved = PublicAddresses(out, servers.DownloadDomain());
  ASSERT_EQ(moved.size(), 2u) << out.substr(0, 400);
  EXPECT_EQ(FetchPublic(servers, moved[0]), big);
  EXPECT_EQ(FetchPublic(servers, moved[1]), svg);
  EXPECT_EQ(moved[1].substr(moved[1].size() - 4), ".svg");
  EXPECT_EQ(out, "# 内嵌图片\n\n![big](" + moved[0] + ")\n\n<img src=\"" + moved[1] +
                     "\" alt=\"svg\">\n\n![words](" + wordsUri + ")\n\n`![](" + bigUri +
                     ")` stays: code\n");
}

TEST(DataUris, InPlaceSharesOnePictureBetweenArticlesByItsBytes) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  TempFolder home("data-uris-site");
  const std::string site = home.path() + "/site";
  std::filesystem::create_directories(site + "/posts");
  const std::string picture = BigPicture('s', 40000);
  const std::string uri = "data:image/png;base64," + Base64Encode(picture);
  // The same picture, wrapped as another exporter writes it.
  std::string wrapped = Base64Encode(picture);
  for (std::size_t at = 76; at < wrapped.size(); at += 78) wrapped.insert(at, "\r\n");
  WriteFileBytes(site + "/posts/a.html", "<p>a</p><img src=\"" + uri + "\">\n");
  WriteFileBytes(site + "/posts/b.html",
                 "<p>b</p><img src=\"data:image/png;base64," + wrapped + "\">\n");
  std::map<std::string, std::string> env = ProgramHomeEnvironment(servers, home.path());
  env["PELORIN_DATA_URIS"] = "yes";
  env["PELORIN_KEYS"] = "content";

  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, {"relink", "--in-place", site}, env);

  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string a = ReadFileBytes(site + "/posts/a.html");
  const std::string b = ReadFileBytes(site + "/posts/b.html");
  const std::vector<std::string> inA = PublicAddresses(a, servers.DownloadDomain());
  ASSERT_EQ(inA.size(), 1u) << a.substr(0, 200);
  EXPECT_EQ(a, "<p>a</p><img src=\"" + inA[0] + "\">\n");
  EXPECT_EQ(b, "<p>b</p><img src=\"" + inA[0] + "\">\n");
  EXPECT_EQ(FetchPublic(servers, inA[0]), picture);
}

}  // namespace
}  // namespace pelorin::test
