/*
 * Checks how folders are made inside a home and where the standard folders land. The fixture sets
 * a temporary directory as the root and puts a home in it, so both local and user folders end up
 * in that tree. Tests of the user domain install a scoped console user, because FolderOwner asks
 * for that one first.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

using testsupport::Inspect;

class UserFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRootForTesting(root_.path());
    // mkdir makes one level at a time, so "home" has to come before "home/someone".
    mkdir((root_ / "home").c_str(), 0755);
    mkdir(home().c_str(), 0755);
  }
  void TearDown() override { SetRootForTesting(""); }
  std::string home() const { return root_ / "home/someone"; }

  testsupport::TempDir root_;
};

TEST_F(UserFoldersTest, NewFoldersAre0700AndHandedToTheUser) {
  auto user = testsupport::NobodyWithHome(home());
  ASSERT_TRUE(MakeFoldersInHome(user, home() + "/a/b/c", 0700));
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    auto facts = Inspect(home() + sub);
    EXPECT_TRUE(facts.is_dir) << sub;
    EXPECT_EQ(facts.mode, 0700u) << sub;
    // Folders change owner only when the process is root, so the owner can be checked only then.
    if (geteuid() == 0) {
      EXPECT_EQ(facts.uid, 65534u) << sub;
    }
  }
  // Existing folders are accepted as they are.
  ASSERT_EQ(chmod((home() + "/a").c_str(), 0750), 0);
  EXPECT_TRUE(MakeFoldersInHome(user, home() + "/a/b/d", 0700));
  // The mode given applies to new folders only: making "d" leaves "a" at 0750.
  EXPECT_EQ(Inspect(home() + "/a").mode, 0750u);
}

TEST_F(UserFoldersTest, LinksAndFilesInThePathAreRefused) {
  auto user = testsupport::NobodyWithHome(home());
  testsupport::TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home() + "/link").c_str()), 0);
  EXPECT_FALSE(MakeFoldersInHome(user, home() + "/link/sub", 0700));
  // The refusal must also come before anything is made behind the link.
  EXPECT_FALSE(Inspect(elsewhere / "sub").exists);

  testsupport::WriteFile(home() + "/file", "x");
  EXPECT_FALSE(MakeFoldersInHome(user, home() + "/file/sub", 0700));
  // This path begins with the home's text and so passes the prefix check; refusing it is left to
  // the walk.
  EXPECT_FALSE(MakeFoldersInHome(user, home() + "/x/../y", 0700));
}

TEST_F(UserFoldersTest, OutsideTheHomeOnlyAnExistingFolderPasses) {
  auto user = testsupport::NobodyWithHome(home());
  // The root is the home's grandparent, so this takes the branch that only opens the folder.
  EXPECT_TRUE(MakeFoldersInHome(user, root_.path(), 0700));
  EXPECT_FALSE(MakeFoldersInHome(user, root_ / "not-there", 0700));
  EXPECT_FALSE(Inspect(root_ / "not-there").exists);
}

TEST_F(UserFoldersTest, StandardFoldersMapToLinuxPlaces) {
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(home()));
  // None of these folders exists beforehand, so each answer also shows that the folder could be
  // made.
  EXPECT_EQ(StandardFolder(StandardDirectory::kApplications, FolderDomain::kLocal), root_ / "opt");
  EXPECT_EQ(StandardFolder(StandardDirectory::kApplicationSupport, FolderDomain::kLocal),
            root_ / "var/lib");
  EXPECT_EQ(StandardFolder(StandardDirectory::kUsers, FolderDomain::kLocal), root_ / "srv");
  EXPECT_EQ(StandardFolder(StandardDirectory::kHome, FolderDomain::kUser), home());
  EXPECT_EQ(StandardFolder(StandardDirectory::kLibrary, FolderDomain::kUser),
            home() + "/.local/share");
  EXPECT_EQ(StandardFolder(StandardDirectory::kUserLogs, FolderDomain::kUser),
            home() + "/.local/state");
  EXPECT_EQ(Inspect(home() + "/.local/state").mode, 0700u);
  EXPECT_EQ(StandardFolder(StandardDirectory::kDownloads, FolderDomain::kUser),
            home() + "/Downloads");
  EXPECT_FALSE(StandardFolder(StandardDirectory::kHome, FolderDomain::kLocal).has_value());
}

TEST_F(UserFoldersTest, XdgVariablesCountOnlyForTheRealUser) {
  testsupport::WriteFile(home() + "/.config/user-dirs.dirs",
                         "# written by xdg-user-dirs-update\n"
                         "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  testsupport::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", root_ / "xdg-data");
  // This folder lies outside the home, so it must exist before StandardFolder can accept it.
  mkdir((root_ / "xdg-data").c_str(), 0700);
  {
    // Somebody else at the console: the defaults under their home apply.
    testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(home()));
    EXPECT_EQ(StandardFolder(StandardDirectory::kApplicationSupport, FolderDomain::kUser),
              home() + "/.local/share");
    // Unlike the variables, user-dirs.dirs is read from the owner's own home, so it counts for any
    // account, and $HOME in it means that home.
    EXPECT_EQ(StandardFolder(StandardDirectory::kDocuments, FolderDomain::kUser), home() + "/Docs");
  }
  {
    // The uid matches getuid(), the condition under which XdgOr reads the environment.
    UserAccount self{getuid(), getgid(), "self", home()};
    testsupport::ScopedConsoleUser console(self);
    EXPECT_EQ(StandardFolder(StandardDirectory::kApplicationSupport, FolderDomain::kUser),
              root_ / "xdg-data");
  }
}

}  // namespace
}  // namespace platform
