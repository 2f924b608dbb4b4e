/*
 * Checks how folder ids resolve and how folders are made, inside a temporary directory that stands
 * in for the file system's root. The fixture overrides the root, the executable's path and the
 * console user through the platform layer's testing hooks, and the tests then call the two public
 * functions and inspect what is on disk. Those overrides lie outside the fixture object, so
 * TearDown has to withdraw them. Checks of a folder's owner run only as root, since other users
 * cannot give files away.
 */
#include "nelvoutils/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console_user.h"
#include "platform/executable_path.h"
#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace NelvoUtils {
namespace {

using testsupport::Inspect;

class KnownFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRootForTesting(root_.path());
    // mkdir makes a single level, so the parent has to come before the home itself.
    mkdir((root_ / "home").c_str(), 0755);
    mkdir(home().c_str(), 0755);
    platform::SetExecutablePathForTesting(root_ / "media/Vandry Installer.app/Contents/MacOS/vdi");
    platform::SetConsoleUserForTesting(testsupport::NobodyWithHome(home()));
  }
  // Runs while root_ still exists, so the overrides are withdrawn before the directory they refer
  // to is destroyed.
  void TearDown() override {
    platform::ClearConsoleUserOverride();
    platform::SetExecutablePathForTesting("");
    platform::SetRootForTesting("");
  }

  std::string home() const { return root_ / "home/nobody"; }
  // On a failed lookup the expectation names the id and "untouched" comes back, which then fails
  // the caller's comparison too.
  std::string Path(KnownFolderId id) {
    std::string path = "untouched";
    EXPECT_TRUE(GetKnownFolderPath(id, path)) << "id " << id;
    return path;
  }

  testsupport::TempDir root_;
};

// Several ids share a folder, either through a common row (21 to 23) or because two standard
// folders coincide here, as for 3 and 42. Id 17 keeps its "..", since suffixes are not normalised,
// and id 18 stays outside the test root because Resolve returns it as a fixed string.
TEST_F(KnownFolderTest, EveryIdResolvesAsTheTableSays) {
  const std::string r = root_.path();
  const std::string h = home();
  const std::string userSupport = h + "/.local/share";
  struct Case {
    KnownFolderId id;
    std::string expected;
  } cases[] = {
      {0, r + "/opt"},
      {2, r + "/var/lib"},
      {3, r + "/var/lib"},
      {9, h},
      {10, h},
      {11, h + "/Documents"},
      {13, userSupport},
      {14, r + "/srv/Shared"},
      {16, r + "/opt/Utilities"},
      {17, r + "/var/lib/../LaunchAgents/"},
      {18, "/tmp"},
      {19, r + "/media/Vandry Installer.app"},
      {20, r + "/media"},
      {21, r + "/var/lib/Talvo"},
      {22, r + "/var/lib/Talvo"},
      {23, r + "/var/lib/Talvo"},
      {24, userSupport + "/Talvo"},
      {25, r + "/srv/Shared/Talvo"},
      {26, r + "/var/lib/Talvo/Nelvo"},
      {27, userSupport + "/Talvo/Nelvo"},
      {28, r + "/srv/Shared/Talvo/Nelvo"},
      {29, r + "/opt/Utilities/Talvo Application Manager/"},
      {30, r + "/var/lib/Talvo/Nelvo/Delvapp"},
      {31, userSupport + "/Talvo/Nelvo/Delvapp"},
      {32, r + "/var/lib/Talvo/TalvoApplicationManager/KOZRefs"},
      {33, r + "/var/lib/Talvo/TDCRefs"},
      {34, r + "/var/lib/Talvo/TDCRefs"},
      {35, r + "/var/lib/Talvo/Talvo Desktop Common"},
      {36, r + "/var/lib/Talvo/Talvo Desktop Common"},
      {37, r + "/opt/Utilities/Talvo Vandry/"},
      {38, r + "/opt/Utilities/Talvo Vandry/"},
      {39, r + "/var/lib/Preferences"},
      {40, userSupport + "/Preferences"},
      {41, h + "/.local/state"},
      {42, r + "/var/lib"},
      {43, userSupport},
      {44, h + "/Desktop"},
      {45, h + "/Downloads"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Path(c.id), c.expected) << "id " << c.id;
}

TEST_F(KnownFolderTest, IdsWithoutAFolderFailAndLeaveThePath) {
  // The gaps within the numbering, the first two numbers past its end and one far beyond.
  for (KnownFolderId id : {1u, 4u, 5u, 6u, 7u, 8u, 12u, 15u, 46u, 47u, 1000u}) {
    std::string path = "untouched";
    EXPECT_FALSE(GetKnownFolderPath(id, path)) << "id " << id;
    EXPECT_EQ(path, "untouched") << "id " << id;
  }
}

TEST_F(KnownFolderTest, LogFolderIsMadePrivateForTheConsoleUser) {
  // Makes sure that the folders found below come from the lookup and were not there before.
  ASSERT_FALSE(Inspect(home() + "/.local").exists);
  EXPECT_EQ(Path(41), home() + "/.local/state");
  for (const char* sub : {"/.local", "/.local/state"}) {
    auto facts = Inspect(home() + sub);
    EXPECT_TRUE(facts.is_dir) << sub;
    // Narrower than the 0755 of the home above them, so the mode is not simply taken over from the
    // parent.
    EXPECT_EQ(facts.mode, 0700u) << sub;
    if (geteuid() == 0) {
      EXPECT_EQ(facts.uid, 65534u) << sub;
    }
  }
}

TEST_F(KnownFolderTest, LinkPlantedInTheHomeIsRefused) {
  testsupport::TempDir elsewhere;
  // Both ids need ".local" on their way, 41 for "state" and 24 for "share", so this one link
  // stands in the way of both.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home() + "/.local").c_str()), 0);
  std::string path = "untouched";
  EXPECT_FALSE(GetKnownFolderPath(41, path));
  EXPECT_FALSE(GetKnownFolderPath(24, path));
  EXPECT_EQ(path, "untouched");
  // A false return alone would not show that nothing was made on the far side of the link.
  EXPECT_FALSE(Inspect(elsewhere / "state").exists);
  EXPECT_FALSE(Inspect(elsewhere / "share").exists);
}

// With no console user, id 10 has no name to look up and falls back to the lookup that id 9 uses,
// hence the equal paths.
TEST_F(KnownFolderTest, WithoutConsoleUserTheEffectiveUsersHomeIsUsed) {
  platform::SetConsoleUserForTesting(std::nullopt);
  auto self = platform::EffectiveUser();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(Path(9), self->home);
  EXPECT_EQ(Path(10), Path(9));
}

// A bundle needs both the ".app" ending and the "Contents/MacOS" folder directly above the
// program. The last two rows each break one of these conditions and get the executable itself
// back; the row with "./" shows that such a detour does not matter.
TEST_F(KnownFolderTest, ExecutableOutsideABundleIsItsOwnBundle) {
  struct Case {
    std::string executable;
    std::string bundle;
    std::string parent;
  } cases[] = {
      {"/opt/tools/vdi", "/opt/tools/vdi", "/opt/tools"},
      {"/x/Y.app/Contents/MacOS/run", "/x/Y.app", "/x"},
      {"/x/Y.app/Contents/MacOS/./run", "/x/Y.app", "/x"},
      {"/x/Y.app/Contents/Resources/run", "/x/Y.app/Contents/Resources/run",
       "/x/Y.app/Contents/Resources"},
      {"/x/Y/Contents/MacOS/run", "/x/Y/Contents/MacOS/run", "/x/Y/Contents/MacOS"},
  };
  for (const Case& c : cases) {
    platform::SetExecutablePathForTesting(c.executable);
    EXPECT_EQ(Path(19), c.bundle) << c.executable;
    EXPECT_EQ(Path(20), c.parent) << c.executable;
  }
}

TEST_F(KnownFolderTest, CreatingTheUsersMakerFolderHandsItToTheUser) {
  std::string path = "untouched";
  // Under this mask a plain mkdir with 0755 would give 0700, so the modes checked below show that
  // they are set explicitly.
  const mode_t oldMask = umask(077);
  ASSERT_TRUE(CreateKnownFolder(27, path, true));
  umask(oldMask);
  EXPECT_EQ(path, home() + "/.local/share/Talvo/Nelvo");
  // The upper folder matters as much as the last one: the final fchmod in CreateKnownFolder
  // touches only "Nelvo", so the mode and owner of "Talvo" must come from the step that makes the
  // components.
  for (const char* sub : {"/.local/share/Talvo", "/.local/share/Talvo/Nelvo"}) {
    auto facts = Inspect(home() + sub);
    EXPECT_TRUE(facts.is_dir) << sub;
    EXPECT_EQ(facts.mode, 0755u) << sub;
    if (geteuid() == 0) {
      EXPECT_EQ(facts.uid, 65534u) << sub;
    }
  }
}

TEST_F(KnownFolderTest, CreatingAMachineWideFolderUsesTheRecursiveRule) {
  std::string path;
  ASSERT_TRUE(CreateKnownFolder(26, path, true));
  EXPECT_EQ(path, root_ / "var/lib/Talvo/Nelvo");
  EXPECT_EQ(Inspect(path).mode, 0775u);
  // The parent was missing as well and gets the same mode as the folder asked for.
  EXPECT_EQ(Inspect(root_ / "var/lib/Talvo").mode, 0775u);

  // An existing folder is left as it is.
  chmod(path.c_str(), 0700);
  // 0700 differs from the 0775 that a creation would set, so the second call would give itself
  // away if it touched the existing folder.
  ASSERT_TRUE(CreateKnownFolder(26, path, true));
  EXPECT_EQ(Inspect(path).mode, 0700u);

  // No permissions are asked for here, so only the folder's existence is checked and not its mode.
  ASSERT_TRUE(CreateKnownFolder(33, path, false));
  EXPECT_TRUE(Inspect(root_ / "var/lib/Talvo/TDCRefs").is_dir);
  path = "untouched";
  // Id 12 does not resolve, so the call ends before anything is made and the caller's string is
  // not written.
  EXPECT_FALSE(CreateKnownFolder(12, path, true));
  EXPECT_EQ(path, "untouched");
}

TEST_F(KnownFolderTest, CreatingRefusesALinkPlantedInTheHome) {
  testsupport::TempDir elsewhere;
  // These two are real folders, so the link sits one level further down, in the part that
  // CreateKnownFolder itself has to make. That sets this test apart from
  // LinkPlantedInTheHomeIsRefused, where the lookup already fails.
  mkdir((home() + "/.local").c_str(), 0755);
  mkdir((home() + "/.local/share").c_str(), 0755);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home() + "/.local/share/Talvo").c_str()), 0);
  std::string path;
  EXPECT_FALSE(CreateKnownFolder(27, path, true));
  EXPECT_FALSE(Inspect(elsewhere / "Nelvo").exists);
}

}  // namespace
}  // namespace NelvoUtils
