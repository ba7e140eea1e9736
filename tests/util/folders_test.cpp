// Folder routines against real temporary folders. Deleted files go to a trash
// home inside the test's own temporary folder (XDG_DATA_HOME), never to the
// user's trash.
#include "util/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/message_pump.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// One temporary root per process, holding the trash home and every test
// folder (the same file system, so the trash is the home trash). It is set up
// before the first trash operation: the trash location is read only once.
const fs::path& TempRoot() {
  // Built once per process as a function-local static and removed with everything in it at exit;
  // it must exist before the first trash call because the trash location is read only once.
  struct Root {
    Root() {
      std::string pattern = (fs::temp_directory_path() / "pelorin-folders-XXXXXX").string();
      // mkdtemp replaces the XXXXXX in place and creates the folder; without it no test can run,
      // hence abort.
      if (mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
      fs::create_directories(path / "data");
      // Overwrites any XDG_DATA_HOME so that trashed files land in path/data/Trash.
      setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
    }
    ~Root() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    fs::path path;
  };
  static const Root root;
  return root.path;
}

class FoldersTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after itself under the shared root, and anything left there by
  // an earlier run is removed first.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = TempRoot() / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Parent folders are made as needed, so "sub/3.png" works; binary mode keeps content byte for
  // byte.
  void Write(const fs::path& relative, const std::string& content = "x") {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << content;
  }

  // The names left in the folder (files and folders, one level).
  std::vector<std::string> Remaining() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // directory_iterator order is unspecified, and the tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The trash as original path -> content of the trashed copy, read from the
  // trash info files.
  static std::map<std::string, std::string> Trash() {
    // Holds everything trashed in this process, other tests' files included; callers filter by
    // their own folder.
    std::map<std::string, std::string> trashed;
    const fs::path home = TempRoot() / "data" / "Trash";
    if (!fs::exists(home / "info")) return trashed;
    for (const auto& entry : fs::directory_iterator(home / "info")) {
      std::ifstream info(entry.path());
      std::string line;
      std::string original;
      while (std::getline(info, line)) {
        // The Path= value is percent-escaped, so it is unescaped before use as a key; a later
        // Path= line overrides an earlier one.
        if (line.rfind("Path=", 0) == 0) original = Unescape(line.substr(5));
      }
      // The trashed copy carries the info file's name without its extension: info/1.png.trashinfo
      // pairs with files/1.png.
      const fs::path copy = home / "files" / entry.path().stem();
      std::ostringstream content;
      content << std::ifstream(copy, std::ios::binary).rdbuf();
      trashed[original] = content.str();
    }
    return trashed;
  }

  static std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A '%' is read as an escape only with two characters after it: "a%20b" gives "a b", while
      // "a%2" is copied as it is.
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }

  fs::path dir_;
};

TEST(IsLocalAbsolutePath, DriveLetterAndPosixPaths) {
  struct Case {
    const char* path;
    bool rejectRoot;
    bool expected;
  };
  // Roots are tried with both rejectRoot values and count as local absolute only when rejectRoot
  // is false.
  const Case cases[] = {
      // Drive-letter paths keep their rules.
      {"C:\\pictures\\png", true, true},
      {"d:/pictures", true, true},
      {"C:\\", false, true},
      {"C:\\", true, false},
      {"C:/", true, false},
      {"C:\\\\", true, false},  // a doubled separator counts once
      {"C:\\\\\\\\", true, false},
      {"C://", true, false},
      {"C:\\\\png", true, true},
      {"C:\\a", true, true},
      {"C:", false, false},
      {"1:\\png", false, false},
      {"\\\\server\\share\\png", false, false},
      {"png\\pictures", false, false},
      {"\xD6\xD0:\\png", false, false},  // a two-byte character is no drive letter
      // POSIX paths.
      {"/home/user/png", true, true},
      {"/home/user/png/", true, true},
      {"/png", true, true},
      {"/", false, true},
      {"/", true, false},
      {"///", true, false},
      {"/.", true, false},
      {"/./..//", true, false},
      {"/../tmp", true, true},
      {"//server/share", false, false},  // a network path
      {"//server/share", true, false},
      {"/\\server\\share", false, false},
      {"png", false, false},
      {"./png", false, false},
      {"../png", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLocalAbsolutePath(c.path, c.rejectRoot), c.expected)
        << "path \"" << c.path << "\" rejectRoot " << c.rejectRoot;
  }
}

TEST_F(FoldersTest, ClearFolderTrashesOnlyMatchingFilesWithTheirTrashInfo) {
  Write("1.png", "one");
  Write("2.PNG", "two");
  Write(".hidden.png", "hidden");
  Write("notes.txt", "notes");
  Write("png", "no dot");
  Write("a.pngx", "longer extension");
  Write("sub/3.png", "in a subfolder");
  // A folder whose name matches the pattern, showing that ClearFolder leaves folders alone.
  fs::create_directories(dir_ / "folder.png");

  ClearFolder(dir_.string(), "*.png");

  // Matching ignores case (2.PNG goes) and takes hidden files, but needs the whole extension
  // (a.pngx stays) and does not descend into sub.
  EXPECT_EQ(Remaining(),
            (std::vector<std::string>{"a.pngx", "folder.png", "notes.txt", "png", "sub"}));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "3.png"));
  const auto trash = Trash();
  const std::map<std::string, std::string> expected = {
      {(dir_ / ".hidden.png").string(), "hidden"},
      {(dir_ / "1.png").string(), "one"},
      {(dir_ / "2.PNG").string(), "two"},
  };
  for (const auto& [path, content] : expected) {
    ASSERT_TRUE(trash.count(path)) << path << " is not in the trash";
    EXPECT_EQ(trash.at(path), content) << path;
  }
  for (const auto& [path, content] : trash) {
    // Entries outside this test's folder come from other tests and are skipped; any entry inside
    // it must be one of the three expected.
    EXPECT_TRUE(path.rfind((dir_ / "").string(), 0) != 0 || expected.count(path))
        << path << " went to the trash";
  }

  // Without a pattern every file goes, and still no folder.
  ClearFolder(dir_.string() + "/");
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"folder.png", "sub"}));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "3.png"));
  EXPECT_EQ(Trash().at((dir_ / "notes.txt").string()), "notes");
}

TEST_F(FoldersTest, ClearFolderLeavesPathsThatAreNotLocalAbsoluteFolders) {
  Write("relative/1.png");
  Write("C:/png/2.png");  // a folder "C:" below the working folder
  const fs::path previous = fs::current_path();
  // Moving the working folder into dir_ means the relative paths, if they were followed, would
  // reach the files written above; it is restored before the checks.
  fs::current_path(dir_);
  for (const char* folder : {"relative", "./relative", "C:/png", "C:\\png", ""}) {
    ClearFolder(folder);
  }
  // The "//localhost" form names the same files but is a network path, so nothing may go.
  ClearFolder("//localhost" + dir_.string() + "/relative");
  fs::current_path(previous);
  // A file given as the folder is not a folder.
  ClearFolder((dir_ / "relative" / "1.png").string());

  EXPECT_TRUE(fs::exists(dir_ / "relative" / "1.png"));
  EXPECT_TRUE(fs::exists(dir_ / "C:" / "png" / "2.png"));
}

TEST_F(FoldersTest, RecycleFileOfAMissingPathFails) {
  EXPECT_FALSE(RecycleFile((dir_ / "missing.png").string(), kRecycleNoConfirmation));
  EXPECT_FALSE(RecycleFile(""));
}

TEST_F(FoldersTest, CreateFolderPathMakesEveryMissingFolder) {
  const std::string deep = (dir_ / "a" / "b" / "c" / "d").string();
  EXPECT_TRUE(CreateFolderPath(deep));
  EXPECT_TRUE(IsFolder(deep));
  // An existing folder, a trailing slash and doubled separators all succeed.
  EXPECT_TRUE(CreateFolderPath(deep + "/")) << "an existing folder";
  EXPECT_TRUE(CreateFolderPath(dir_.string() + "//x//y/"));
  EXPECT_TRUE(IsFolder((dir_ / "x" / "y").string()));

  Write("file");
  // Fails both with a file on the way and with a file at the path itself.
  EXPECT_FALSE(CreateFolderPath((dir_ / "file" / "below").string())) << "a file in the way";
  EXPECT_FALSE(CreateFolderPath((dir_ / "file").string()));
  EXPECT_FALSE(IsFolder((dir_ / "file").string()));
  EXPECT_FALSE(IsFolder((dir_ / "missing").string()));
}

// Counts the dispatches that ListFiles asks for.
class CountingPump final : public platform::MessagePump {
 public:
  void DispatchPending() override { ++dispatches; }
  // Returns at once, so nothing in ListFiles blocks on this pump.
  void WaitUntil(TimePoint) override {}
  int dispatches = 0;
};

TEST_F(FoldersTest, ListFilesSortedWithAndWithoutPaths) {
  for (const char* name :
       {"b.png", "a.png", "B.png", ".hidden.png", "10.png", "9.png", "c.PNG", "d.txt"}) {
    Write(name);
  }
  fs::create_directories(dir_ / "e.png");
  const std::string folder = dir_.string();  // no trailing slash

  // Pre-filled to show that ListFiles replaces the list instead of appending to it.
  std::vector<std::string> list = {"left over"};
  CountingPump pump;
  platform::ScopedMessagePump installed(pump);
  // Seven files match without regard to case; the folder e.png is not counted.
  EXPECT_EQ(ListFiles(folder, "*.png", list, false), 7);
  // Byte order: '.' before digits before capitals before small letters, and "10" before "9", so
  // there is no natural or case-folded sort.
  const std::vector<std::string> names = {".hidden.png", "10.png", "9.png", "B.png",
                                          "a.png",       "b.png",  "c.PNG"};
  EXPECT_EQ(list, names);
  // The test wants at least 7 dispatches for the 7 listed files.
  EXPECT_GE(pump.dispatches, 7) << "events are dispatched while listing";

  EXPECT_EQ(ListFiles(folder, "*.png", list, true), 7);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(list[i], folder + "/" + names[i]);
  // "?" matches exactly one character (9, B, a, b, c), and the folder's trailing slash is not
  // doubled in the joined path.
  EXPECT_EQ(ListFiles(folder + "/", "?.png", list, true), 5);
  EXPECT_EQ(list.front(), folder + "/9.png");

  // "*.*" takes every file, d.txt included, but still not the folder.
  EXPECT_EQ(ListFiles(folder, "*.*", list, false), 8);
  EXPECT_EQ(ListFiles(folder, "*.gif", list, false), 0);
  EXPECT_TRUE(list.empty());
  list = {"left over"};
  EXPECT_EQ(ListFiles((dir_ / "missing").string(), "*.*", list, true), 0);
  EXPECT_TRUE(list.empty());
  // An empty folder is not read as the root, and an empty pattern matches nothing.
  EXPECT_EQ(ListFiles("", "*.*", list, true), 0) << "the empty folder is not the root";
  EXPECT_EQ(ListFiles(folder, "", list, true), 0) << "a search for the folder alone";
}

TEST(FileNameOfPath, FoldersDotsAndSeparators) {
  struct Case {
    const char* path;
    const char* withExtension;
    const char* withoutExtension;
    const char* extension;
  };
  // Both separator kinds split the path, and only a dot in the last component starts an extension;
  // for a leading dot the whole name is the extension.
  const Case cases[] = {
      {"/home/user/png/20240315143005.png", "20240315143005.png", "20240315143005", ".png"},
      {"C:\\png\\1.png", "1.png", "1", ".png"},
      {"C:\\png/mixed\\1.png", "1.png", "1", ".png"},
      {"/home/user/png/", "", "", ""},
      {"C:\\png\\", "", "", ""},
      {"/", "", "", ""},
      {"", "", "", ""},
      {"/home/user/README", "README", "README", ""},
      {"README", "README", "README", ""},
      {"/a/archive.tar.gz", "archive.tar.gz", "archive.tar", ".gz"},
      {"/a.b/file", "file", "file", ""},  // a dot in a folder is no extension
      {"C:\\a.b\\file", "file", "file", ""},
      {"/a/name.", "name.", "name", "."},
      {"/a/.hidden", ".hidden", "", ".hidden"},
      {"/\xE5\x9B\xBE/\xE5\x9B\xBE.png", "\xE5\x9B\xBE.png", "\xE5\x9B\xBE", ".png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameOfPath(c.path, true), c.withExtension) << c.path;
    EXPECT_EQ(FileNameOfPath(c.path, false), c.withoutExtension) << c.path;
    EXPECT_EQ(ExtensionOfPath(c.path), c.extension) << c.path;
  }
}

}  // namespace
}  // namespace pelorin
