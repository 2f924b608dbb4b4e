/*
 * Tests attaching, detaching and volume queries without real mounts or root rights. The fixture
 * writes a shell script as the tool, a mount table and a block-device tree into a temporary
 * folder, and points the code at them. Tests then change the status file, the flags or the
 * settings, and compare the recorded calls and the answers.
 */
#include "platform/disk_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/volumes.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

// A fake attach tool that records its arguments and exits with the status
// kept in a file beside it, a fake mount table and a fake block-device tree.
class DiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = root_.path();
    tool_ = root_ / "tool";
    // Each call appends one line to the calls file, with a '|' after every argument, so argument
    // boundaries stay visible even when a name contains spaces.
    testsupport::WriteFile(tool_,
                           "#!/bin/sh\n"
                           "here=$(dirname \"$0\")\n"
                           "printf '%s|' \"$@\" >> \"$here/calls\"\n"
                           "echo >> \"$here/calls\"\n"
                           "exit $(cat \"$here/status\")\n");
    // The script is started directly by its path, so it needs the execute permission.
    chmod(tool_.c_str(), 0755);
    SetStatus(0);
    SetDiskImageTool(tool_);

    testsupport::WriteFile(root_ / "images/product.dmg", "image");
    testsupport::WriteFile(root_ / "images/gone.dmg", "image");
    mkdir((root_ / "mnt").c_str(), 0755);
    mkdir((root_ / "mnt/product").c_str(), 0755);
    mkdir((root_ / "mnt/gone").c_str(), 0755);
    mkdir((root_ / "mnt/disk").c_str(), 0755);
    // Four volumes: the root on sda1, a loop volume whose image is deleted, one on partition 1 of
    // loop5, and a plain disk partition, sdb1.
    testsupport::WriteFile(root_ / "mountinfo",
                           "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                           "40 21 7:2 / " +
                               r +
                               "/mnt/gone ro - hfsplus /dev/loop2 ro\n"
                               "41 21 7:5 / " +
                               r +
                               "/mnt/product ro - hfsplus /dev/loop5p1 ro\n"
                               "42 21 8:2 / " +
                               r + "/mnt/disk rw - ext4 /dev/sdb1 rw\n");
    SetMountTablePathForTesting(root_ / "mountinfo");
    // gone.dmg does exist, but the recorded name ends in " (deleted)" and so matches no file.
    testsupport::WriteFile(root_ / "sys/block/loop2/loop/backing_file",
                           r + "/images/gone.dmg (deleted)\n");
    // The mount names loop5p1 while the entry lies under loop5, so finding it requires dropping
    // the partition suffix.
    testsupport::WriteFile(root_ / "sys/block/loop5/loop/backing_file",
                           r + "/images/product.dmg\n");
    SetBlockDeviceFolderForTesting(root_ / "sys/block");
  }
  void TearDown() override {
    // Empty texts restore the defaults, so later tests do not use paths in this temporary folder.
    SetDiskImageTool("");
    SetMountTablePathForTesting("");
    SetBlockDeviceFolderForTesting("");
  }

  // The script reads the status on each run, so a test can change it between calls.
  void SetStatus(int status) { testsupport::WriteFile(root_ / "status", std::to_string(status)); }
  std::string Calls() { return testsupport::ReadFile(root_ / "calls"); }

  testsupport::TempDir root_;
  std::string tool_;
};

TEST_F(DiskImageTest, AttachAndDetachRunTheToolWithTheirArguments) {
  // The space in the name shows that the path reaches the tool as a single argument.
  const std::string image = root_ / "images/odd name.dmg";
  const std::string mountPoint = root_ / "mnt/new";
  EXPECT_TRUE(AttachDiskImage(image, mountPoint));
  EXPECT_TRUE(testsupport::Inspect(mountPoint).is_dir);  // made for the tool
  EXPECT_TRUE(DetachDiskImage(mountPoint));
  EXPECT_EQ(Calls(), "attach|" + image + "|" + mountPoint + "|\ndetach|" + mountPoint + "|\n");
}

TEST_F(DiskImageTest, ToolFailuresAreFailures) {
  SetStatus(1);
  EXPECT_FALSE(AttachDiskImage(root_ / "images/product.dmg", root_ / "mnt/x"));
  EXPECT_FALSE(DetachDiskImage(root_ / "mnt/x"));
  // A tool that cannot be started must fail like one that exits with an error.
  SetDiskImageTool(root_ / "no-such-tool");
  EXPECT_FALSE(AttachDiskImage(root_ / "images/product.dmg", root_ / "mnt/x"));
  EXPECT_FALSE(AttachDiskImage("", root_ / "mnt/x"));
}

TEST_F(DiskImageTest, AttachedImageIsFoundThroughItsLoopDevice) {
  // A leftover value shows that the function overwrites the text.
  std::string mountPoint = "stale";
  ASSERT_TRUE(FindDiskImageMountPoint(root_ / "images/product.dmg", mountPoint));
  EXPECT_EQ(mountPoint, root_ / "mnt/product");
  // The same file named another way.
  ASSERT_TRUE(FindDiskImageMountPoint(root_ / "images/../images/./product.dmg", mountPoint));
  EXPECT_EQ(mountPoint, root_ / "mnt/product");
  // An image that is not attached is still a successful query: true with an empty mount point.
  // Only an unreadable table, tried below, gives false.
  ASSERT_TRUE(FindDiskImageMountPoint(root_ / "images/other.dmg", mountPoint));
  EXPECT_EQ(mountPoint, "");
  SetMountTablePathForTesting(root_ / "missing");
  EXPECT_FALSE(FindDiskImageMountPoint(root_ / "images/product.dmg", mountPoint));
}

TEST_F(DiskImageTest, VolumesKnowTheirImageAndLoopVolumesAndFlaggedDisksAreRemovable) {
  // App.app is not created, so the volume is found for a path that does not exist on it.
  EXPECT_EQ(DiskImageOfVolume(root_ / "mnt/product/App.app").value_or(""),
            root_ / "images/product.dmg");
  EXPECT_TRUE(IsRemovableVolume(root_ / "mnt/product"));
  EXPECT_FALSE(IsRemovableVolume(root_ / "mnt/gone"));  // its file was deleted
  EXPECT_FALSE(DiskImageOfVolume(root_ / "mnt/disk").has_value());
  // The fake tree has no entry for sdb yet, so no flag is found and the answer is false.
  EXPECT_FALSE(IsRemovableVolume(root_ / "mnt/disk"));
  EXPECT_FALSE(IsRemovableVolume(root_.path()));
  // The kernel's flag of the partition's disk; the disk itself is not read
  // for another disk's partition.
  testsupport::WriteFile(root_ / "sys/block/sda/removable", "1\n");
  // sda carries the flag and sdb does not, so a true answer for sdb1 would mean the wrong disk had
  // been read.
  testsupport::WriteFile(root_ / "sys/block/sdb/removable", "0\n");
  // Writing this file creates the sdb1 folder, which is what ties the partition to its disk; the
  // file's content is not read.
  testsupport::WriteFile(root_ / "sys/block/sdb/sdb1/partition", "1\n");
  EXPECT_FALSE(IsRemovableVolume(root_ / "mnt/disk"));
  testsupport::WriteFile(root_ / "sys/block/sdb/removable", "1\n");
  EXPECT_TRUE(IsRemovableVolume(root_ / "mnt/disk"));
}

}  // namespace
}  // namespace platform
