// The shell adapter on Windows: listings, folder creation, the Recycle Bin,
// with UTF-8 names and both kinds of separators.
#include "platform/shell.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;

class Win32ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; remove_all first clears anything an
    // earlier run left.
    root_ = fs::temp_directory_path() / ("pelorin-shell-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The folder as the adapters take it: UTF-8 with "/".
  std::string Root() const {
    // generic_u8string gives "/" separators; its char8_t bytes are copied one by one because they
    // do not convert to std::string directly.
    const std::u8string utf8 = root_.generic_u8string();
    return std::string(utf8.begin(), utf8.end());
  }
  // u8path reads the name as UTF-8, so Chinese names reach the file system unchanged; the
  // temporary stream writes "x" and closes at the end of the statement.
  void Touch(const std::string& utf8Name) { std::ofstream(root_ / fs::u8path(utf8Name)) << "x"; }

  fs::path root_;
};

TEST_F(Win32ShellTest, ListsMatchingFilesByNameInByteOrder) {
  Touch("b.png");
  Touch("猫.PNG");
  Touch("a.png");
  Touch("note.txt");
  fs::create_directory(root_ / "folder.png");
  // The match ignores case (猫.PNG fits *.png) and skips folders; 猫's UTF-8 bytes are above 0x7F,
  // so it sorts after the ASCII names. With *.* the four files count, a trailing "/" is accepted,
  // and a missing folder gives an empty list.
  EXPECT_EQ(ListFolder(Root(), "*.png"), (std::vector<std::string>{"a.png", "b.png", "猫.PNG"}));
  EXPECT_EQ(ListFolder(Root() + "/", "*.*").size(), 4u);
  EXPECT_TRUE(ListFolder(Root() + "/missing", "*").empty());
}

TEST_F(Win32ShellTest, MakesNestedFoldersWithEitherSeparator) {
  // Mixes "/" and "\\" in one path.
  const std::string nested = Root() + "/一/two\\三";
  EXPECT_TRUE(MakeDirectories(nested));
  EXPECT_TRUE(IsDirectory(nested));
  EXPECT_TRUE(MakeDirectories(nested)) << "an existing folder is fine";
  Touch("file");
  // A file standing where a folder must go makes creation fail.
  EXPECT_FALSE(MakeDirectories(Root() + "/file/below"));
  EXPECT_FALSE(IsDirectory(Root() + "/file"));
}

TEST_F(Win32ShellTest, MovesToTheRecycleBinOrLeavesThePathAlone) {
  Touch("旧.png");
  std::string error;
  EXPECT_TRUE(MoveToTrash(Root() + "/旧.png", &error)) << error;
  EXPECT_FALSE(fs::exists(root_ / fs::u8path("旧.png")));
  // The path is already gone, so the move fails and must explain why; an empty path fails too.
  EXPECT_FALSE(MoveToTrash(Root() + "/旧.png", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(MoveToTrash("", &error));
}

TEST(Win32Shell, ProgramFolderHoldsTheRunningProgram) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  // The folder comes back with "/" only, and test_wine.exe, the running test program, must be in
  // it.
  EXPECT_EQ(folder.find('\\'), std::string::npos) << folder;
  EXPECT_TRUE(IsDirectory(folder));
  EXPECT_TRUE(fs::exists(fs::u8path(folder) / "test_wine.exe")) << folder;
}

}  // namespace
}  // namespace pelorin::platform
