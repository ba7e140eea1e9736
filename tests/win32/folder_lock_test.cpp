// Folder locks on Windows, where they are taken on a file in the folder: two
// holders in one process conflict as two processes would. (Names outside
// ASCII need the program's UTF-8 code page; its Wine tests cover them.)
#include "util/folders.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace pelorin {
namespace {

namespace fs = std::filesystem;

TEST(Win32FolderLockTest, OneAloneOrManySharing) {
  const fs::path root =
      fs::temp_directory_path() / ("pelorin-lock-" + std::to_string(GetCurrentProcessId())) / "png";
  fs::remove_all(root.parent_path());
  fs::create_directories(root);
  const std::u8string utf8 = root.u8string();
  const std::string folder(utf8.begin(), utf8.end());
  {
    FolderLock first(folder);
    FolderLock second(folder + "\\");
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    EXPECT_TRUE(first.TryAlone());
    EXPECT_FALSE(second.TryAlone()) << "two held the folder alone";
    EXPECT_TRUE(first.Share());
    EXPECT_TRUE(second.Share());
    EXPECT_FALSE(first.TryAlone()) << "held alone while another shares it";
  }
  {
    FolderLock again(folder);
    EXPECT_TRUE(again.TryAlone()) << "closing did not let go";
  }
  EXPECT_FALSE(FolderLock(folder + "/missing").Open()) << "a folder that is not there";
  fs::remove_all(root.parent_path());
}

}  // namespace
}  // namespace pelorin
