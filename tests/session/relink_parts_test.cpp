// The pieces of the relink run that decide correctness on their own: the
// picture check, the public domain test, public
// addresses, URLs of texts, and the choice of the picture folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

#include "run/relink.h"
#include "session/relink_services.h"
#include "storage/block/storage_client.h"
#include "util/codepage.h"
#include "article/addresses.h"
#include "run/picture_kind.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

std::string U(const char* utf8) {
  // Passes a UTF-8 literal through Utf8ToText, so the expected non-ASCII results are built with
  // the same conversion.
  return Utf8ToText(utf8);
}

// A bitmap: file header, a DIB header of dibSize bytes (planes and bit depth
// where that size puts them) and 16 bytes of pixels; fileSize 0 means the
// true size.
std::string Bitmap(std::uint32_t dibSize, std::uint16_t planes, std::uint16_t bits,
                   std::uint32_t fileSize = 0) {
  // Writes v over `bytes` bytes starting at `at`, lowest byte first (little-endian); the higher
  // bits of v beyond that width are dropped.
  auto le = [](std::string& s, size_t at, std::uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k)
      s[at + static_cast<size_t>(k)] = static_cast<char>(v >> (8 * k));
  };
  // Total size is the 14-byte file header, plus dibSize, plus 16 pixel bytes, all zero to start.
  // For dibSize 40 that is 70 bytes.
  std::string b(14 + dibSize + 16, '\0');
  b[0] = 'B';
  b[1] = 'M';
  // Offset 2 holds the file size. Passing fileSize lets a case claim more bytes than it holds:
  // 4096 against an actual 70.
  le(b, 2, fileSize != 0 ? fileSize : static_cast<std::uint32_t>(b.size()), 4);
  // The pixel data offset points just past both headers, and offset 14 holds the DIB header's own
  // size.
  le(b, 10, 14 + dibSize, 4);
  le(b, 14, dibSize, 4);
  // The 12-byte header keeps planes 8 bytes in, and larger headers keep them 12 bytes in. From the
  // file's start that is offset 22 or 26, with the 2-byte bit depth right after.
  const size_t planesAt = 14 + (dibSize == 12 ? 8 : 12);
  // The two fields are written only when they fit inside the buffer.
  if (planesAt + 4 <= b.size()) {
    le(b, planesAt, planes, 2);
    le(b, planesAt + 2, bits, 2);
  }
  return b;
}

// Pictures are recognised by their opening bytes. A BMP also needs a known header size, one plane,
// a bit depth of 8, 24 or 32 (7 is refused) and a declared size within the bytes present. HTML
// holding an svg element, a JSON body, a non-WEBP RIFF, a truncated PNG and "<svgfoo>" are not
// pictures.
TEST(LooksLikePicture, Formats) {
  struct Case {
    const char* name;
    std::string bytes;
    bool picture;
  };
  // A 4-byte box size, then "ftyp". The brand that follows decides the result: avif and heic are
  // pictures, isom is not.
  const std::string ftyp = std::string("\0\0\0\x1C", 4) + "ftyp";
  const Case cases[] = {
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), true},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF", true},
      {"gif87", "GIF87a\x01\0\x01\0", true},
      {"gif89", "GIF89a\x01\0\x01\0", true},
      {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), true},
      {"bmp", Bitmap(40, 1, 24), true},
      {"bmp with core header", Bitmap(12, 1, 8), true},
      {"bmp with version 5 header", Bitmap(124, 1, 32), true},
      // Regression: any 26 bytes starting with "BM" passed.
      {"BM and zeros", std::string("BM") + std::string(40, '\0'), false},
      {"BM text", "BMW is a make of cars, not a bitmap!", false},
      {"bmp with an unknown header size", Bitmap(41, 1, 24), false},
      {"bmp with two planes", Bitmap(40, 2, 24), false},
      {"bmp with 7 bits a pixel", Bitmap(40, 1, 7), false},
      {"bmp claiming more bytes than it has", Bitmap(40, 1, 24, 4096), false},
      {"ico", std::string("\0\0\1\0\1\0", 6) + std::string(16, '\0'), true},
      {"tiff little-endian", std::string("II*\0\x08\0\0\0", 8), true},
      {"tiff big-endian", std::string("MM\0*\0\0\0\x08", 8), true},
      {"avif", ftyp + "avif", true},
      {"heic", ftyp + "heic", true},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"svg after declaration and comment",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn -->\n<!DOCTYPE svg>\n<svg width=\"1\">",
       true},
      {"empty", "", false},
      {"html", "<!DOCTYPE html><html><body><svg></svg></body></html>", false},
      {"html without doctype", "<html><head><title>404</title>", false},
      {"json error", "{\"error\":\"not found\"}", false},
      {"mp4", ftyp + "isom", false},
      {"riff wave", std::string("RIFF\0\0\0\0WAVEfmt ", 16), false},
      {"truncated png signature", "\x89PNG", false},
      {"svgz-like name in text", "<svgfoo>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikePicture(c.bytes), c.picture) << c.name;
  }
}

// Each kind maps to its own extension: TIFF gives ".tif" and the mif1 brand gives ".heic". HTML
// and the bare "BM" buffer give an empty extension, matching LooksLikePicture's refusals.
TEST(PictureExtension, EachKindHasItsOwn) {
  const std::string ftyp = std::string("\0\0\0\x1C", 4) + "ftyp";
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), ".png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF", ".jpg"},
      {"GIF89a\x01\0\x01\0", ".gif"},
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), ".webp"},
      {Bitmap(40, 1, 24), ".bmp"},
      {std::string("\0\0\1\0\1\0", 6) + std::string(16, '\0'), ".ico"},
      {std::string("MM\0*\0\0\0\x08", 8), ".tif"},
      {ftyp + "avif", ".avif"},
      {ftyp + "mif1", ".heic"},
      {"<?xml version=\"1.0\"?><svg>", ".svg"},
      {"<html><head><title>404</title>", ""},
      {std::string("BM") + std::string(40, '\0'), ""},
  };
  for (const auto& [bytes, extension] : cases) {
    EXPECT_EQ(PictureExtension(bytes), extension) << extension;
  }
}

// Hosts match case-insensitively and must match exactly, so cdn.test.evil fails. A port must agree
// on both sides. A host that appears only in the path doesn't count. Only http and https are
// accepted, and an empty domain matches nothing.
TEST(IsOnDomain, HostsAndPorts) {
  struct Case {
    const char* address;
    const char* domain;
    bool on;
  };
  // When the domain holds a path, the address's path must begin with exactly that segment, case
  // included, followed by the end, "/" or "?". So "mine-too" and "Mine" fail, as does a "?" before
  // the path. A trailing "/" on the domain is tolerated.
  const Case cases[] = {
      {"http://cdn.test/a.png", "cdn.test", true},
      {"https://CDN.Test/a.png", "cdn.test", true},
      {"http://cdn.test", "cdn.test", true},
      {"http://cdn.test:8080/a.png", "cdn.test:8080", true},
      {"http://cdn.test:8080/a.png", "cdn.test", false},
      {"http://cdn.test.evil/a.png", "cdn.test", false},
      {"http://other.test/cdn.test/a.png", "cdn.test", false},
      {"http://cdn.test?x", "cdn.test", true},
      {"ftp://cdn.test/a.png", "cdn.test", false},
      {"http://cdn.test/a.png", "", false},
      // One host, many buckets by path: only the bucket's own path.
      {"http://127.0.0.1:9000/mine/a.png", "127.0.0.1:9000/mine", true},
      {"http://127.0.0.1:9000/mine", "127.0.0.1:9000/mine", true},
      {"http://127.0.0.1:9000/mine?x", "127.0.0.1:9000/mine", true},
      {"http://127.0.0.1:9000/theirs/a.png", "127.0.0.1:9000/mine", false},
      {"http://127.0.0.1:9000/mine-too/a.png", "127.0.0.1:9000/mine", false},
      {"http://127.0.0.1:9000/Mine/a.png", "127.0.0.1:9000/mine", false},
      {"http://127.0.0.1:9000?/mine/a.png", "127.0.0.1:9000/mine", false},
      {"http://cdn.test/pics/a.png", "cdn.test/pics/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOnDomain(c.address, c.domain), c.on) << c.address << " on " << c.domain;
  }
}

TEST(PublicAddress, KeyDecodedIntoText) {
  EXPECT_EQ(PublicAddress("cdn.test", "20240315143005.png"), "http://cdn.test/20240315143005.png");
  EXPECT_EQ(PublicAddress("cdn.test:81", "%E5%9B%BE.png"), "http://cdn.test:81/" + U("图.png"));
}

TEST(AddressToUrl, EscapesWhatCannotTravel) {
  // ASCII characters and existing %-escapes pass unchanged. UTF-8 bytes and spaces are encoded as
  // %XX.
  EXPECT_EQ(AddressToUrl("http://a.test/p.png?x=1&y=%20"), "http://a.test/p.png?x=1&y=%20");
  EXPECT_EQ(AddressToUrl(U("http://a.test/图片/猫 1.png")),
            "http://a.test/%E5%9B%BE%E7%89%87/%E7%8C%AB%201.png");
  // A zero byte does not cut the address short (a shorter address is another
  // picture).
  EXPECT_EQ(AddressToUrl(std::string("http://a.test/x\0y.png", 21)), "http://a.test/x%00y.png");
}

// Each test gets a root under the temp directory, named with the process id. "bin" is a usable
// folder; "locked" is set to mode 0555 so no "png" folder can be made inside it.
class PictureFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelorin-folder-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "locked");
    ::chmod((root_ / "locked").c_str(), 0555);
  }
  // Write permission on "locked" is given back before remove_all runs.
  void TearDown() override {
    ::chmod((root_ / "locked").c_str(), 0755);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(PictureFolderTest, BesideTheProgramOnlyWhenUsable) {
  auto env = [](std::map<std::string, std::string> vars) -> Environment {
    return [vars](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  const std::string bin = (root_ / "bin").string();
  Config config;
  // Order traced: the user's pictureDir wins over everything. Next comes "<program folder>/png"
  // when it can be used, then XDG_CACHE_HOME/pelorin/png, then HOME/.cache/pelorin/png, then
  // LOCALAPPDATA\pelorin\png, and finally /tmp/pelorin-png.
  EXPECT_EQ(ChoosePictureFolder(config, env({{"XDG_CACHE_HOME", "/c"}}), bin), bin + "/png");
  // A file named "png" beside the program is in the way.
  fs::create_directories(root_ / "blocked");
  // A regular file named "png" takes the place of the folder, so the spot beside the program
  // cannot be used.
  std::ofstream((root_ / "blocked" / "png").string()) << "not a folder";
  const std::string blocked = (root_ / "blocked").string();
  EXPECT_EQ(ChoosePictureFolder(config, env({{"XDG_CACHE_HOME", "/c"}}), blocked),
            "/c/pelorin/png");
  EXPECT_EQ(ChoosePictureFolder(config, env({{"HOME", "/h"}}), blocked), "/h/.cache/pelorin/png");
  // An empty XDG_CACHE_HOME counts as unset, and an empty program folder skips the place beside
  // the program.
  EXPECT_EQ(ChoosePictureFolder(config, env({{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}), ""),
            "/h/.cache/pelorin/png");
  EXPECT_EQ(
      ChoosePictureFolder(config, env({{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}}), ""),
      "C:\\Users\\u\\AppData\\Local\\pelorin\\png");
  EXPECT_EQ(ChoosePictureFolder(config, env({}), ""), "/tmp/pelorin-png");
  // Mode 0555 does not stop root from writing, so this case runs only for other users.
  if (::geteuid() != 0) {  // root may write anywhere
    EXPECT_EQ(
        ChoosePictureFolder(config, env({{"XDG_CACHE_HOME", "/c"}}), (root_ / "locked").string()),
        "/c/pelorin/png");
  }
  config.pictureDir = "/chosen/by/user";
  // pictureDir wins even when the folder beside the program could be used.
  EXPECT_EQ(ChoosePictureFolder(config, env({{"XDG_CACHE_HOME", "/c"}}), bin), "/chosen/by/user");
}

// Regression: preparing the folder emptied it whole, so a picture folder the
// user pointed at one of their own folders lost every file to the trash.
TEST_F(PictureFolderTest, PreparingTrashesOnlyPicturesOfEarlierRuns) {
  // The trash home on the test's own file system, never the user's.
  fs::create_directories(root_ / "data");
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  // Earlier-run names are a 14-digit stem, optionally followed by "_" and digits, with ".png",
  // directly in the folder. Each name in theirs breaks one of these rules, or sits in a subfolder.
  const fs::path folder = root_ / "pictures";
  fs::create_directories(folder / "album");
  const char* earlier[] = {"20240315143005.png", "20240315143005_2.png", "20240315143005_17.png"};
  const char* theirs[] = {"holiday.png",         "notes.txt",
                          "2024031514300.png",   "20240315143005.jpg",
                          "20240315143005_.png", "20240315143005_x.png",
                          "x20240315143005.png", "album/20240315143005.png"};
  for (const char* name : earlier) std::ofstream((folder / name).string()) << "earlier run";
  for (const char* name : theirs) std::ofstream((folder / name).string()) << "the user's";

  // The test requires only that Prepare returns non-null. The checks that follow show which files
  // moved to the trash under XDG_DATA_HOME.
  EXPECT_NE(DiskPictureFolder(folder.string()).Prepare(), nullptr);

  for (const char* name : earlier) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const char* name : theirs) EXPECT_TRUE(fs::exists(folder / name)) << name;
  // A missing folder is made.
  EXPECT_NE(DiskPictureFolder((root_ / "new" / "png").string()).Prepare(), nullptr);
  // Prepare also creates the missing parent folder "new".
  EXPECT_TRUE(fs::is_directory(root_ / "new" / "png"));
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

// Regression: an upload that got no reply was reported only as "no reply";
// the transport's reason now reaches the report.
TEST(ProgramServicesStore, UnreachableUploadHostSaysWhy) {
  // The file starts with the PNG signature.
  const fs::path file = fs::temp_directory_path() / ("pelorin-store-" + std::to_string(::getpid()));
  std::ofstream(file.string()) << "\x89PNG\r\n\x1a\n-bytes";
  StorageClient storage;
  // No server listens on port 1 of the loopback address, so the connection fails before any HTTP
  // exchange.
  storage.SetAccount("ak", "sk", "b", "127.0.0.1:1");  // nothing listens on port 1
  // The upload goes through the ObjectStore interface, as other code calls it, not through
  // StorageClient directly.
  ObjectStore& store = storage;

  const Result r = store.PutFile(file.string(), "20240315143005.png", Transfer::kAny);

  EXPECT_FALSE(r.ok());
  // Status 0 means no HTTP status came back, yet the message must still name the connection
  // failure.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.message, ::testing::HasSubstr("connect")) << r.message;
  fs::remove(file);
}

}  // namespace
}  // namespace pelorin
