// Sites whose pictures are files beside the articles: `pelorin relink
// --in-place --local --root` over a site laid out as static-site generators
// and notes vaults keep it, against the storage emulator. Every picture
// reference ends up at an object holding the file's bytes, every other byte
// stays, the files themselves stay, and a second run moves nothing. Also how
// the articles are read: .mdx files are articles and addresses in Markdown
// code are examples, not pictures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run/picture_kind.h"
#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// The tag makes each picture's bytes differ; the same tag gives the same bytes, as with the two
// "shared" files.
std::string Png(const std::string& tag) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "local picture " + tag + std::string(64, 'p');
}

class LocalPictures : public ::testing::Test {
 protected:
  // Resets the shared emulator before each test, since the request counts below count from that
  // point.
  void SetUp() override {
    servers_ = &Servers::Get();
    servers_->Reset();
  }
  // The expected public address is built from the bytes' content key, so with --keys content an
  // address can be predicted without reading the program's output.
  std::string Public(const std::string& bytes) const {
    return "http://" + servers_->DownloadDomain() + "/" + ContentKey(bytes);
  }
  int Count(const std::string& server, const std::string& prefix) const {
    return CountRequests(*servers_, server, prefix);
  }
  EmulatorProcess* servers_ = nullptr;
};

TEST_F(LocalPictures, SiteOfBundlesStaticFolderAndNotesIsRelinkedOnce) {
  TempFolder home("local-site");
  const std::string site = home.path() + "/site";
  const std::string bundle = site + "/content/posts/bundle";
  fs::create_directories(bundle);
  fs::create_directories(site + "/content/img");
  fs::create_directories(site + "/static/images");
  fs::create_directories(site + "/notes/attachments");
  // Two files, static/images/shared.png and notes/copy.png, hold the same bytes. outside.png lies
  // outside the site, and doc.pdf is not a picture.
  const std::map<std::string, std::string> files = {
      {bundle + "/img.png", Png("bundle")},
      {bundle + "/\xE5\x9B\xBE \xE7\x89\x87.png", Png("non-ascii")},
      {bundle + "/doc.pdf", "%PDF-1.4 not a picture"},
      {site + "/content/img/a.png", Png("windows")},
      {site + "/static/images/a.png", Png("static")},
      {site + "/static/images/shared.png", Png("shared")},
      {site + "/notes/attachments/pic.png", Png("note")},
      {site + "/notes/copy.png", Png("shared")},
      {home.path() + "/outside.png", Png("outside")},
  };
  for (const auto& [path, bytes] : files) WriteFileBytes(path, bytes);
  // A link inside the site to a picture outside it is never followed.
  fs::create_symlink(home.path() + "/outside.png", bundle + "/escape.png");

  // Besides plain, titled and angle-bracket pictures, the post holds a link to the pdf, a code
  // span and a fenced block, srcset candidates, a percent-encoded and a raw non-ASCII name, a
  // reference definition, the escaping symlink and a file: address.
  const std::string post =
      "---\ntitle: bundle\n---\n"
      "![bundle](./img.png \"t\") ![static](</images/a.png>)\n"
      "[the pdf](./doc.pdf) and `![code](./img.png)` stay\n\n"
      "```md\n![fenced](./img.png)\n```\n"
      "<img alt=\"x\" src=\"/images/shared.png\" srcset=\"./img.png 1x, /images/a.png 2x\">\n\n"
      "![encoded](%E5%9B%BE%20%E7%89%87.png) ![raw](<\xE5\x9B\xBE \xE7\x89\x87.png>)\n"
      "![ref][r] ![escape](escape.png) ![file](file://" +
      site + "/static/images/a.png)\n\n[r]: img.png\n";
  // The backslash path is resolved from content/posts and reaches content/img/a.png; the site path
  // resolves under --root.
  const std::string windows = "Windows style: ![w](..\\img\\a.png) ![shared](/images/shared.png)\n";
  // Embeds name a file anywhere in the vault, and copy.png holds the same bytes as the shared
  // picture.
  const std::string note =
      "# note\n![[pic.png]] and ![[attachments/pic.png|300]] ![[copy.png|240x120]]\n";
  WriteFileBytes(bundle + "/index.md", post);
  WriteFileBytes(site + "/content/posts/windows.md", windows);
  WriteFileBytes(site + "/notes/note.md", note);
  const auto env = ProgramHomeEnvironment(*servers_, home.path());
  // --root makes site-absolute paths such as /images/a.png resolve under site/static. --keys
  // content names objects by their bytes, which Public relies on.
  const std::vector<std::string> args = {"relink",  "--in-place",      "--local",
                                         "--root",  site + "/static",  "--keys",
                                         "content", site + "/content", site + "/notes"};

  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, args, env);

  const auto pub = [&](const std::string& path) { return Public(files.at(path)); };
  const std::string bundlePng = pub(bundle + "/img.png");
  const std::string staticA = pub(site + "/static/images/a.png");
  const std::string shared = pub(site + "/static/images/shared.png");
  const std::string nonAscii = pub(bundle + "/\xE5\x9B\xBE \xE7\x89\x87.png");
  // Only picture destinations change. Titles and angle brackets stay, and the pdf link, code,
  // fence and escaping symlink keep their text. Both spellings of the non-ASCII name get one
  // address, and the reference is rewritten at its definition.
  EXPECT_EQ(ReadFileBytes(bundle + "/index.md"),
            "---\ntitle: bundle\n---\n"
            "![bundle](" +
                bundlePng + " \"t\") ![static](<" + staticA +
                ">)\n"
                "[the pdf](./doc.pdf) and `![code](./img.png)` stay\n\n"
                "```md\n![fenced](./img.png)\n```\n"
                "<img alt=\"x\" src=\"" +
                shared + "\" srcset=\"" + bundlePng + " 1x, " + staticA +
                " 2x\">\n\n"
                "![encoded](" +
                nonAscii + ") ![raw](<" + nonAscii +
                ">)\n"
                "![ref][r] ![escape](escape.png) ![file](" +
                staticA + ")\n\n[r]: " + bundlePng + "\n");
  EXPECT_EQ(
      ReadFileBytes(site + "/content/posts/windows.md"),
      "Windows style: ![w](" + pub(site + "/content/img/a.png") + ") ![shared](" + shared + ")\n");
  // A bare embed becomes a Markdown picture and a sized one becomes an img tag. copy.png gets the
  // shared address because its bytes are the same.
  EXPECT_EQ(ReadFileBytes(site + "/notes/note.md"),
            "# note\n![](" + pub(site + "/notes/attachments/pic.png") + ") and <img src=\"" +
                pub(site + "/notes/attachments/pic.png") + "\" width=\"300\"> <img src=\"" +
                shared + "\" width=\"240\" height=\"120\">\n")
      << "an embed is found by its name anywhere in the vault";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The source files themselves are left byte for byte.
  for (const auto& [path, bytes] : files) EXPECT_EQ(ReadFileBytes(path), bytes) << path;
  for (const std::string& picture :
       {bundle + "/img.png", bundle + "/\xE5\x9B\xBE \xE7\x89\x87.png", site + "/content/img/a.png",
        site + "/static/images/a.png", site + "/static/images/shared.png",
        site + "/notes/attachments/pic.png"}) {
    EXPECT_EQ(FetchPublic(*servers_, pub(picture)), files.at(picture)) << picture;
  }
  // There are six distinct byte contents among the pictures used: bundle, non-ascii, windows,
  // static, shared (also copy.png) and note.
  EXPECT_EQ(Count("upload", "/mkfile/"), 6) << "each picture once, the shared bytes once";
  // Nothing is fetched over HTTP, since every picture is read from disk.
  EXPECT_EQ(Count("pictures", "/"), 0);

  // Again on a fresh copy of the articles: the journal knows every picture by
  // its bytes, so nothing goes up, and the articles come out the same.
  const std::string relinked = ReadFileBytes(bundle + "/index.md");
  // Only the post is put back; the other two articles already hold public addresses.
  WriteFileBytes(bundle + "/index.md", post);
  servers_->ClearRequests();
  ProgramResult again = RunProgram(PELORIN_PROGRAM_PATH, args, env);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(Count("upload", "/"), 0);
  EXPECT_EQ(ReadFileBytes(bundle + "/index.md"), relinked);
  // The summary on stderr reports that no pictures were moved.
  EXPECT_THAT(again.err, HasSubstr("pictures moved: 0 ("));
}

TEST_F(LocalPictures, WithoutRootSitePathsStayAndFilesThatAreNoPicturesAreKept) {
  TempFolder home("local-plain");
  WriteFileBytes(home.path() + "/a.png", Png("a"));
  WriteFileBytes(home.path() + "/fake.png", "<html>not a picture</html>");
  const std::string text =
      "![a](a.png) ![site](/images/a.png) ![fake](fake.png) ![gone](gone.png)\n";
  WriteFileBytes(home.path() + "/post.md", text);

  ProgramResult r =
      RunProgram(PELORIN_PROGRAM_PATH,
                 {"relink", "--local", home.path() + "/post.md", "-o", home.path() + "/out.md"},
                 ProgramHomeEnvironment(*servers_, home.path()));

  // The exit code is 1 because fake.png and gone.png fail, yet a.png is still relinked.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string out = ReadFileBytes(home.path() + "/out.md");
  const std::string prefix = "![a](http://" + servers_->DownloadDomain() + "/";
  // rfind at position 0 can match only at the start, so this checks that out begins with the
  // prefix.
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  const std::size_t close = out.find(')');
  // 5 is the length of "![a](", so the address runs from there to the first ")".
  EXPECT_EQ(FetchPublic(*servers_, out.substr(5, close - 5)), Png("a"));
  // Without --root the site path stays, as do the file that is not a picture and the missing one.
  EXPECT_EQ(out.substr(close), ") ![site](/images/a.png) ![fake](fake.png) ![gone](gone.png)\n");
  EXPECT_THAT(r.err, HasSubstr("not a picture"));
  EXPECT_THAT(r.err, HasSubstr("cannot read the file"));
}

TEST_F(LocalPictures, MdxArticlesAreReadAndCodeIsLeftAlone) {
  TempFolder home("local-mdx");
  // Two pictures on the emulator's site: x is a picture of the article, and y appears only in
  // code.
  ASSERT_TRUE(AddPicture(*servers_, "x.gif", "GIF89a picture"));
  ASSERT_TRUE(AddPicture(*servers_, "y.gif", "GIF89a example"));
  const std::string x = servers_->PictureBase() + "/x.gif";
  const std::string y = servers_->PictureBase() + "/y.gif";
  const std::string text = "import A from './a'\n\n![x](" + x + ")\n\n```sh\ncurl -I " + y +
                           "\n```\n\nor `curl " + y + "`\n";
  fs::create_directories(home.path() + "/docs");
  // The file has the .mdx extension, so the folder walk must take it as an article for x to move.
  WriteFileBytes(home.path() + "/docs/page.mdx", text);

  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH,
                               {"relink", "--in-place", "--keys", "content", home.path() + "/docs"},
                               ProgramHomeEnvironment(*servers_, home.path()));

  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The import line and both code forms stay; only x is replaced, by the address of its downloaded
  // bytes.
  EXPECT_EQ(ReadFileBytes(home.path() + "/docs/page.mdx"),
            "import A from './a'\n\n![x](" + Public("GIF89a picture") + ")\n\n```sh\ncurl -I " + y +
                "\n```\n\nor `curl " + y + "`\n");
  EXPECT_EQ(Count("pictures", "/y.gif"), 0) << "an example in code is not fetched";
}

}  // namespace
}  // namespace pelorin::test
