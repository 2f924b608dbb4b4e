#include "platform/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/support/test_support.h"

namespace platform {
namespace {

using testsupport::Inspect;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A root folder with a link to a folder outside it and a link to a file
// outside it: nothing here may reach "outside".
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "outside/file", "keep");
    ASSERT_EQ(mkdir((dir_ / "root").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "root/linked").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "outside/file").c_str(), (dir_ / "root/file").c_str()), 0);
    root_.reset(open((dir_ / "root").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root_.valid());
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFile(dir_ / "outside/file"), "keep");
    EXPECT_FALSE(Inspect(dir_ / "outside/x").exists);
    EXPECT_FALSE(Inspect(dir_ / "outside/new").exists);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "root"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  UniqueFd root_;
};

TEST_F(SafePathTest, FoldersAndFilesAreOpenedBeneathTheRootWithoutFollowingLinks) {
  EXPECT_TRUE(OpenFolderBeneath(root_.get(), "a/./b//", true).valid());
  EXPECT_TRUE(Inspect(dir_ / "root/a/b").is_dir);
  EXPECT_FALSE(OpenFolderBeneath(root_.get(), "c", false).valid());
  EXPECT_EQ(errno, ENOENT);

  // A link on the way, "..", or a link at the item itself is refused.
  EXPECT_FALSE(OpenFolderBeneath(root_.get(), "linked/x", true).valid());
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  EXPECT_FALSE(OpenFolderBeneath(root_.get(), "../outside", true).valid());
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(OpenFileForWritingBeneath(root_.get(), "linked/new").valid());
  EXPECT_FALSE(OpenItemBeneath(root_.get(), "file", true).valid());
  EXPECT_FALSE(MakeFolderChainBeneath(root_.get(), "linked/x/y", 0700).valid());

  // Writing where a link stands replaces the link, never its target.
  UniqueFd file = OpenFileForWritingBeneath(root_.get(), "file");
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(write(file.get(), "new", 3), 3);
  EXPECT_FALSE(Inspect(dir_ / "root/file").is_link);
  EXPECT_EQ(ReadFile(dir_ / "root/file"), "new");

  EXPECT_TRUE(MakeLinkBeneath(root_.get(), "a/b/up", "../../file"));
  EXPECT_TRUE(MakeLinkBeneath(root_.get(), "a/b/up", "../x"));  // replaces the first
  EXPECT_FALSE(MakeLinkBeneath(root_.get(), "a", "x"));         // never a folder
  EXPECT_TRUE(Inspect(dir_ / "root/a/b/up").is_link);
  ExpectOutsideUntouched();
}

TEST_F(SafePathTest, FolderChainsGetTheirModeAndOwnerOnlyWhereMade) {
  ASSERT_EQ(mkdir((dir_ / "root/kept").c_str(), 0755), 0);
  const mode_t mask = umask(077);
  UniqueFd made = MakeFolderChainBeneath(root_.get(), "kept/one/two", 0711);
  umask(mask);
  ASSERT_TRUE(made.valid());
  EXPECT_EQ(Inspect(dir_ / "root/kept").mode, 0755u);
  EXPECT_EQ(Inspect(dir_ / "root/kept/one").mode, 0711u);  // the umask had no say
  EXPECT_EQ(Inspect(dir_ / "root/kept/one/two").mode, 0711u);
  struct stat opened {};
  struct stat named {};
  ASSERT_EQ(fstat(made.get(), &opened), 0);
  ASSERT_EQ(stat((dir_ / "root/kept/one/two").c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);  // the descriptor is the last folder's
  if (geteuid() != 0)
    GTEST_SKIP() << "handing folders to another user needs root";
  UserAccount user{.uid = 1000, .gid = 1000, .name = "user", .home = dir_ / "root"};
  ASSERT_TRUE(MakeFolderChainBeneath(root_.get(), "kept/one/three/four", 0700, &user).valid());
  EXPECT_EQ(Inspect(dir_ / "root/kept/one").uid, 0u);  // already there: left alone
  EXPECT_EQ(Inspect(dir_ / "root/kept/one/three").uid, 1000u);
  EXPECT_EQ(Inspect(dir_ / "root/kept/one/three/four").gid, 1000u);
  EXPECT_EQ(Inspect(dir_ / "root/kept/one/three/four").mode, 0700u);
}

TEST_F(SafePathTest, PrivateFilesAreNewAndReplacementsWhole) {
  const mode_t mask = umask(0);
  UniqueFd file = CreatePrivateFile(root_.get(), "secret");
  umask(mask);
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(Inspect(dir_ / "root/secret").mode, 0600u);
  // Never an existing file, and never through a link.
  EXPECT_FALSE(CreatePrivateFile(root_.get(), "secret").valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(CreatePrivateFile(root_.get(), "file").valid());
  EXPECT_FALSE(CreatePrivateFile(root_.get(), "linked/new").valid());
  EXPECT_EQ(errno, EINVAL);

  ASSERT_TRUE(ReplaceFileAtomically(root_.get(), "settings", "one", 0644));
  EXPECT_EQ(ReadFile(dir_ / "root/settings"), "one");
  EXPECT_EQ(Inspect(dir_ / "root/settings").mode, 0644u);
  UniqueFd reader(open((dir_ / "root/settings").c_str(), O_RDONLY));
  ASSERT_TRUE(ReplaceFileAtomically(root_.get(), "settings", "two"));
  EXPECT_EQ(ReadFile(dir_ / "root/settings"), "two");
  EXPECT_EQ(Inspect(dir_ / "root/settings").mode, 0600u);
  char old[4] = {};
  EXPECT_EQ(read(reader.get(), old, 3), 3);  // a reader of the old file keeps it whole
  EXPECT_STREQ(old, "one");
  // The link at "file" is replaced by the file, its target untouched; no
  // temporary is left beside either, nor after a failure.
  ASSERT_TRUE(ReplaceFileAtomically(root_.get(), "file", "mine"));
  EXPECT_FALSE(Inspect(dir_ / "root/file").is_link);
  ASSERT_EQ(mkdir((dir_ / "root/folder").c_str(), 0755), 0);
  EXPECT_FALSE(ReplaceFileAtomically(root_.get(), "folder", "x"));  // a folder is not replaced
  EXPECT_EQ(Names(), (std::vector<std::string>{"file", "folder", "linked", "secret", "settings"}));
  ExpectOutsideUntouched();
}

TEST_F(SafePathTest, RemovalStaysBeneathTheRoot) {
  WriteFile(dir_ / "root/a/b/f", "f");
  EXPECT_TRUE(RemoveBeneath(root_.get(), "a/b/f"));
  EXPECT_FALSE(RemoveBeneath(root_.get(), "a/b/f"));
  EXPECT_EQ(errno, ENOENT);
  WriteFile(dir_ / "root/a/g", "g");
  EXPECT_FALSE(RemoveBeneath(root_.get(), "a"));   // not empty
  EXPECT_TRUE(RemoveBeneath(root_.get(), "a/b"));  // an empty folder
  EXPECT_FALSE(Inspect(dir_ / "root/a/b").exists);
  // The link goes, not what it points at; nothing is removed through one.
  EXPECT_FALSE(RemoveBeneath(root_.get(), "linked/file"));
  EXPECT_FALSE(RemoveBeneath(root_.get(), "../outside/file"));
  EXPECT_TRUE(RemoveBeneath(root_.get(), "file"));
  EXPECT_FALSE(Inspect(dir_ / "root/file").exists);
  ExpectOutsideUntouched();
}

}  // namespace
}  // namespace platform
