/*
 * Checks which source each hardware reader prefers and what it falls back to, against a made-up
 * file tree instead of the real machine. The fixture points the system root at a temporary folder
 * before each test and restores it afterwards. A test writes just the sysfs and procfs files it
 * needs, then calls the reader. Several tests add a preferred file halfway and expect the next
 * call to give a different answer, so they rely on nothing being cached between calls.
 */
#include "platform/hardware_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

using testsupport::WriteFile;

class HardwareFactsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRootForTesting(root_.path()); }
  void TearDown() override { SetRootForTesting(""); }
  void Write(const std::string& relative, const std::string& contents) {
    WriteFile(root_ / relative, contents);
  }
  // The die is 0 for every processor, so two of them count as one core exactly when package and
  // core both match.
  void Topology(int cpu, int package, int core) {
    std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    Write(base + "physical_package_id", std::to_string(package) + "\n");
    Write(base + "die_id", "0\n");
    Write(base + "core_id", std::to_string(core) + "\n");
  }

  testsupport::TempDir root_;
};

TEST_F(HardwareFactsTest, MemoryCountsOnlineBlocksElseMemTotal) {
  EXPECT_FALSE(PhysicalMemoryBytes().has_value());

  Write("proc/meminfo", "MemTotal:       16384 kB\nMemFree:   100 kB\n");
  EXPECT_EQ(PhysicalMemoryBytes(), 16384u * 1024);

  // The block size is hexadecimal without a prefix: 0x8000000 is 134217728 bytes. Two blocks are
  // online and memory7 is not, so 268435456 bytes are expected, even though MemTotal is still
  // there with another figure.
  Write("sys/devices/system/memory/block_size_bytes", "8000000\n");
  Write("sys/devices/system/memory/memory0/online", "1\n");
  Write("sys/devices/system/memory/memory1/online", "1\n");
  Write("sys/devices/system/memory/memory7/online", "0\n");
  EXPECT_EQ(PhysicalMemoryBytes(), 2u * 0x8000000);
}

TEST_F(HardwareFactsTest, CoresAreDistinctPhysicalCores) {
  // Two cores with two threads each, and an offline processor without topology.
  Topology(0, 0, 0);
  // Processors 0 and 2 share core 0, and 1 and 3 share core 1, so four logical processors make two
  // cores.
  Topology(1, 0, 1);
  Topology(2, 0, 0);
  Topology(3, 0, 1);
  mkdir((root_ / "sys/devices/system/cpu/cpu4").c_str(), 0755);
  Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n\nprocessor\t: 1\n");
  ProcessorFacts facts = ReadProcessorFacts();
  EXPECT_EQ(facts.name, "Test CPU");
  EXPECT_EQ(facts.physicalCores, 2);
}

TEST_F(HardwareFactsTest, CoresFallBackToCpuinfoPairs) {
  // The pairs are (0,0), (0,0) and (1,0), which makes two cores; counting core ids without the
  // physical id would give one.
  Write("proc/cpuinfo",
        "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n");
  EXPECT_EQ(ReadProcessorFacts().physicalCores, 2);
}

TEST_F(HardwareFactsTest, FrequencyIsBaseOrMaximumNeverCurrent) {
  const std::string cpufreq = "sys/devices/system/cpu/cpu0/cpufreq/";
  // The current speed is the one frequency on offer here, and it must not be reported.
  Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Some CPU\ncpu MHz\t\t: 1200.000\n");
  EXPECT_FALSE(ReadProcessorFacts().frequencyHz.has_value());

  Write("proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Some CPU @ 2.60GHz\ncpu MHz\t\t: 1200.000\n");
  EXPECT_EQ(ReadProcessorFacts().frequencyHz, 2'600'000'000u);

  // The cpufreq files count in kHz, so 4700000 becomes 4.7 GHz and outranks the 2.60GHz in the
  // model name.
  Write(cpufreq + "cpuinfo_max_freq", "4700000\n");
  Write(cpufreq + "scaling_cur_freq", "800000\n");
  EXPECT_EQ(ReadProcessorFacts().frequencyHz, 4'700'000'000u);

  Write(cpufreq + "base_frequency", "2300000\n");
  EXPECT_EQ(ReadProcessorFacts().frequencyHz, 2'300'000'000u);
}

TEST_F(HardwareFactsTest, VolumesAreRootAndWholeBlockDeviceMounts) {
  // The fourth field is the mount's root within its file system: /etc/hosts there marks a bind
  // mount of one file, which is left out. In the mount point, \040 is an octal escape for a space.
  Write("proc/self/mountinfo",
        "22 28 0:21 / /proc rw - proc proc rw\n"
        "28 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
        "30 28 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
        "31 28 8:2 /etc/hosts /etc/hosts rw - ext4 /dev/sda2 rw\n"
        "32 28 0:40 / /run rw - tmpfs tmpfs rw\n"
        "33 28 8:17 / /media/me/My\\040Disk rw,nosuid shared:5 - ext4 /dev/sdb1 rw\n"
        "34 28 8:18 / /mnt/efi rw - vfat /dev/sdb2 rw\n"
        "35 28 8:19 / /mnt/gone rw - vfat /dev/sdb3 rw\n");
  // The folder mnt/gone is deliberately not created, so its free space cannot be read.
  for (const char* folder : {"boot/efi", "etc/hosts", "media/me/My Disk", "mnt/efi", "proc"})
    std::filesystem::create_directories(root_ / folder);
  Write("dev/sda2", "");
  Write("dev/sda1", "");
  mkdir((root_ / "dev/disk").c_str(), 0755);
  mkdir((root_ / "dev/disk/by-label").c_str(), 0755);
  // This label belongs to sda1, while "/" is mounted from sda2, so it must not name the system
  // volume.
  ASSERT_EQ(symlink("../../sda1", (root_ / "dev/disk/by-label/EFI").c_str()), 0);

  // Without a label of its own, "/" is called root.
  EXPECT_EQ(SystemVolumeName(), "root");
  ASSERT_EQ(symlink("../../sda2", (root_ / "dev/disk/by-label/Main\\x20Disk").c_str()), 0);
  EXPECT_EQ(SystemVolumeName(), "Main Disk");

  std::vector<MountedVolume> volumes = MountedVolumes();
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[0].name, "Main Disk");
  EXPECT_EQ(volumes[0].mountPoint, "/");
  EXPECT_EQ(volumes[1].name, "efi");
  EXPECT_EQ(volumes[1].mountPoint, "/boot/efi");
  EXPECT_EQ(volumes[2].name, "My Disk");
  EXPECT_EQ(volumes[3].name, "gone");  // the second "efi" is left out
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(volumes[i].freeBytes.has_value()) << volumes[i].name;
  EXPECT_FALSE(volumes[3].freeBytes.has_value());  // its mount point cannot be read
}

}  // namespace
}  // namespace platform
