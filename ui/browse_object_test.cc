// The checks of a chosen installation folder, over the host layer's volume
// facts: a mount table and block devices of the test's own under ROOT.
#include "ui/browse_object.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/disk_images.h"
#include "platform/volumes.h"
#include "testbed/fixtures/disk_image_fixture.h"
#include "testbed/support/test_support.h"

namespace {

class InstallableFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    console_.emplace(testsupport::NobodyWithHome(home_));
  }
  void TearDown() override {
    platform::SetCaseSensitiveVolumesAcceptedForTesting(true);
    platform::ClearVolumeCaseSensitivityOverrides();
    console_.reset();
  }

  // A folder at `relative` under the test's folder, with its parents.
  std::string Folder(const std::string& relative) {
    const std::string path = dir_ / relative;
    testsupport::WriteFile(path + "/.keep", "");
    return path;
  }

  // The check's answer: "" when it passes.
  static std::string Check(const std::string& path) {
    std::string number = "unchanged";
    const bool passed = VDMOpenPanelDelegate::sharedDelegate().isInstallableFile(path, number);
    EXPECT_EQ(passed, number == "unchanged") << path;
    return passed ? "" : number;
  }

  testsupport::TempDir dir_;
  std::string home_;
  std::optional<testsupport::ScopedConsoleUser> console_;
};

TEST_F(InstallableFolderTest, EachKindOfVolumeGetsItsNumberInOrder) {
  testbed::MountTableFixture mounts(dir_ / "root");
  const std::string rw = "rw,relatime";
  // Volumes outside the home folder.
  mounts.AddMount(Folder("smb"), "//server/share", "cifs", rw);
  mounts.AddMount(Folder("nfs"), "host:/export", "nfs4", rw);
  mounts.AddMount(Folder("gluster"), "host:/volume", "glusterfs", rw);
  mounts.AddMount(Folder("usb"), "/dev/sdc1", "ext4", rw);
  mounts.MarkRemovable("sdc", {"sdc1"});
  mounts.AddMount(Folder("data"), "/dev/sdd1", "ext4", rw);
  mounts.AddMount(Folder("readonly"), "/dev/sde1", "ext4", "ro,nosuid");
  // Volumes inside it.
  mounts.AddMount(Folder("home/volume"), "/dev/sdf1", "ext4", rw);
  mounts.AddMount(Folder("home/usb"), "/dev/sdg", "vfat", rw);
  mounts.MarkRemovable("sdg");
  mounts.AddMount(Folder("home/memory"), "tmpfs", "tmpfs", rw);
  mounts.AddMount(Folder("home/layers"), "overlay", "overlay", rw);
  mounts.AddMount(Folder("home/readonly"), "/dev/sdh1", "ext4", "ro");
  Folder("home/volume/apps");
  Folder("home/usb/apps");
  Folder("plain/apps");
  Folder("Tools.app/Contents");
  testsupport::WriteFile(dir_ / "Tools.app/Contents/Info.plist", "<plist/>");
  Folder("Bare.app");
  testsupport::WriteFile(dir_ / "file", "");

  struct Case {
    std::string path;
    std::string number;  // "" passes
  };
  const std::vector<Case> cases = {
      {"", "7"},
      {dir_ / "missing", "7"},
      {dir_ / "file", "7"},
      {dir_ / "Tools.app", "7"},     // a package
      {dir_ / "Bare.app", ""},       // a folder named like one is not
      {dir_ / "smb", "4"},           // its source starts with "/", its type tells
      {dir_ / "nfs", "4"},           // both tell
      {dir_ / "gluster", "4"},       // only the source tells
      {dir_ / "usb", "3"},           // removable, outside the home
      {dir_ / "data", "3"},          // not the root file system, outside the home
      {dir_ / "readonly", "3"},      // not writable, outside the home
      {dir_ / "plain/apps", ""},     // the root file system
      {home_ + "/usb/apps", ""},     // removable, but in the home
      {home_ + "/usb", "1"},         // only its root fails
      {home_ + "/memory", "1"},      // a tmpfs is no network volume
      {home_ + "/layers", "1"},      // nor an overlay
      {home_ + "/volume", "1"},      // a volume's root
      {home_ + "/volume/apps", ""},  // a folder on it
      {home_ + "/readonly", "6"},    // read-only
  };
  for (const Case& c : cases)
    EXPECT_EQ(Check(c.path), c.number) << c.path;

  // Where the host refuses case-sensitive volumes, they fail after the
  // read-only check; a volume that cannot be asked fails earlier still.
  platform::SetCaseSensitiveVolumesAcceptedForTesting(false);
  EXPECT_EQ(Check(home_ + "/volume/apps"), "5");
  EXPECT_EQ(Check(home_ + "/readonly"), "6");
  platform::SetVolumeCaseSensitivityForTesting(home_ + "/volume/apps", false);
  EXPECT_EQ(Check(home_ + "/volume/apps"), "");
  platform::SetVolumeCaseSensitivityForTesting(home_ + "/volume/apps", std::nullopt);
  EXPECT_EQ(Check(home_ + "/volume/apps"), "7");
  platform::ClearVolumeCaseSensitivityOverrides();
  platform::SetCaseSensitiveVolumesAcceptedForTesting(true);

  // A home folder's name is a whole component: its neighbour is not in it.
  Folder("home2");
  mounts.AddMount(dir_ / "home2", "/dev/sdi1", "ext4", rw);
  EXPECT_EQ(Check(dir_ / "home2"), "3");

  // Without a mount table nothing is known of the volume: outside the home
  // that is "3", inside it the read-only question cannot be answered.
  platform::SetMountTablePathForTesting(dir_ / "no-table");
  EXPECT_EQ(Check(dir_ / "plain/apps"), "3");
  EXPECT_EQ(Check(home_ + "/volume/apps"), "7");
}

// An immutable folder counts as read-only, where the file system keeps the flag.
TEST_F(InstallableFolderTest, AnImmutableFolderIsRefusedAsReadOnly) {
  const std::string folder = Folder("home/fixed");
  unlink((folder + "/.keep").c_str());
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "no inode flags on this file system";
  }
  const int before = flags;
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "the immutable flag cannot be set here";
  }
  const std::string number = Check(folder);
  ioctl(fd, FS_IOC_SETFLAGS, &before);
  close(fd);
  EXPECT_EQ(number, "6");
}

// The test's own folder on the real mount table gets what the table's rules
// give for the facts mountinfo reports of its mount.
TEST_F(InstallableFolderTest, TheTestsOwnFolderGetsWhatItsMountsFactsGive) {
  const std::string folder = Folder("real");
  const std::optional<platform::MountEntry> mount = platform::MountHolding(folder);
  ASSERT_TRUE(mount);
  std::string expected;
  const bool network = mount->fsType == "nfs" || mount->fsType == "nfs4" ||
                       mount->fsType == "cifs" || mount->fsType == "smb3" ||
                       mount->fsType == "fuse.sshfs" ||
                       (mount->source.find(':') != std::string::npos && mount->source[0] != '/');
  if (network)
    expected = "4";
  else if (platform::IsRemovableVolume(folder) || mount->readOnly || mount->mountPoint != "/")
    expected = "3";  // the folder is not in the console user's home
  EXPECT_EQ(Check(folder), expected)
      << mount->fsType << " " << mount->source << " at " << mount->mountPoint;
}

}  // namespace
