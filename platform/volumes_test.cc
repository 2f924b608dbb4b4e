/*
 * Checks table parsing and mount lookup against a handwritten table, then asks the real system a
 * few questions. The fixture creates real folders and writes a mountinfo file that names them as
 * mount points, so paths resolve on disk while the mounts themselves are invented. The VolumesTest
 * cases use the real table and a real temporary folder.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testbed/support/test_support.h"

namespace platform {
namespace {

class MountTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = root_.path();
    // The folders must exist, because a lookup resolves the nearest existing ancestor before it
    // compares mount points.
    mkdir((root_ / "vol").c_str(), 0755);
    mkdir((root_ / "vol/inner").c_str(), 0755);
    mkdir((root_ / "with space").c_str(), 0755);
    symlink((root_ / "vol/inner").c_str(), (root_ / "shortcut").c_str());
    // The table holds a mount nested in another, an escaped space, a line that does not parse, and
    // "/volume", which shares its first letters with "/vol".
    testsupport::WriteFile(root_ / "mountinfo",
                           "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                           "30 21 7:0 / " +
                               r +
                               "/vol ro,nosuid master:2 - iso9660 /dev/loop0 ro\n"
                               "31 30 0:5 / " +
                               r +
                               "/vol/inner rw - tmpfs tmpfs ro\n"
                               "32 21 0:6 / " +
                               r +
                               "/with\\040space rw - tmpfs none rw\n"
                               "garbage line\n"
                               "33 21 0:7 / " +
                               r + "/volume rw - tmpfs other rw\n");
    SetMountTablePathForTesting(root_ / "mountinfo");
  }
  void TearDown() override { SetMountTablePathForTesting(""); }

  testsupport::TempDir root_;
};

TEST_F(MountTableTest, TableIsReadWithEscapesAndBrokenLinesSkipped) {
  auto table = ReadMountTable();
  ASSERT_TRUE(table.has_value());
  // Six lines are written; "garbage line" has only two fields and is dropped.
  ASSERT_EQ(table->size(), 5u);
  EXPECT_EQ((*table)[1].mountPoint, root_ / "vol");
  EXPECT_EQ((*table)[1].fsType, "iso9660");
  EXPECT_EQ((*table)[1].source, "/dev/loop0");
  EXPECT_EQ((*table)[3].mountPoint, root_ / "with space");
  // Read-only by the mount's options or its file system's.
  EXPECT_FALSE((*table)[0].readOnly);
  EXPECT_TRUE((*table)[1].readOnly);
  // This mount's own options say "rw"; the "ro" stands only among the file system's options after
  // the separator.
  EXPECT_TRUE((*table)[2].readOnly);
  EXPECT_FALSE((*table)[3].readOnly);
}

TEST_F(MountTableTest, LongestWholeComponentPrefixOfTheNearestExistingFolderWins) {
  const std::string r = root_.path();
  struct Case {
    std::string path;
    std::string mountPoint;
  } cases[] = {
      {r + "/vol", r + "/vol"},
      {r + "/vol/a/b/c", r + "/vol"},  // missing: its nearest existing ancestor
      {r + "/vol/inner/x", r + "/vol/inner"},
      {r + "/shortcut/x", r + "/vol/inner"},  // links resolved
      {r + "/volumes-like", "/"},             // "/volume" is no prefix of it
      {r + "/with space/f", r + "/with space"},
      {"/", "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MountPointOf(c.path).value_or("<none>"), c.mountPoint) << c.path;
  EXPECT_FALSE(MountPointOf("relative/path").has_value());
  EXPECT_FALSE(MountPointOf("").has_value());
  // "f" does not exist, so the lookup falls back to "vol" and finds its loop device.
  EXPECT_EQ(MountHolding(r + "/vol/f")->source, "/dev/loop0");
}

TEST_F(MountTableTest, UnreadableTableGivesNoMountPoint) {
  SetMountTablePathForTesting(root_ / "missing");
  EXPECT_FALSE(ReadMountTable().has_value());
  // Even "/" gets no answer: an unreadable table is not treated as an empty one or replaced by the
  // real one.
  EXPECT_FALSE(MountPointOf("/").has_value());
}

TEST(VolumesTest, RealTableKnowsTheRoot) {
  EXPECT_EQ(MountPointOf("/").value_or(""), "/");
  // "/proc/self" is a link to the process's own folder, which still lies under "/proc" once
  // resolved.
  EXPECT_EQ(MountPointOf("/proc/self").value_or(""), "/proc");
}

TEST(VolumesTest, CaseSensitivityIsAnsweredAndAcceptanceIsAHostSetting) {
  testsupport::TempDir dir;
  EXPECT_EQ(IsVolumeCaseSensitive(dir.path()), std::optional<bool>(true));
  // A missing folder cannot be opened, and unlike MountPointOf this call does not fall back to an
  // ancestor.
  EXPECT_FALSE(IsVolumeCaseSensitive(dir / "missing").has_value());
  EXPECT_TRUE(CaseSensitiveVolumesAccepted());
  SetCaseSensitiveVolumesAcceptedForTesting(false);
  EXPECT_FALSE(CaseSensitiveVolumesAccepted());
  // The flag is shared by the process, so it is put back for later tests.
  SetCaseSensitiveVolumesAcceptedForTesting(true);
}

}  // namespace
}  // namespace platform
