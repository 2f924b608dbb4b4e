/*
 * Runs the hardware summary against a made-up machine: a temporary folder stands in for the file
 * system root and is filled with the kernel, device and application files the collectors read. The
 * fixture redirects the root, system version, machine name and console user around each test. A
 * test lays out files, or leaves the root bare, fetches the summary, and checks the JSON, the copy
 * in the log folder or the captured log lines. Processor features and free space still come from
 * the real host, so those are checked by form or by what must be present.
 */
#include "nelvoutils/hardware_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "nelvoutils/log_levels.h"
#include "platform/host_root.h"
#include "platform/machine.h"
#include "platform/os_version.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using ::testing::Contains;
using testsupport::Inspect;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A text that does not parse fails the test without stopping it: the function returns a value, so
// a fatal assertion cannot be used here. The caller's own checks then run on whatever the reader
// left in value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

class HardwareUtilsTest : public ::testing::Test {
 protected:
  // The overrides live outside the fixture object, so TearDown has to undo them or the next test
  // would inherit them.
  void SetUp() override {
    platform::SetRootForTesting(root_.path());
    std::filesystem::create_directories(home());
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 15, 7});
    platform::SetMachineNameForTesting("x86_64");
  }
  void TearDown() override {
    HardwareUtils::SetRendererProbePath("");
    platform::ClearOperatingSystemVersionOverride();
    platform::ClearMachineNameOverride();
    platform::SetRootForTesting("");
  }

  std::string home() const { return root_ / "home/tester"; }
  std::string summaryFolder() const { return home() + "/.local/state/Vandry/TVD"; }
  void Write(const std::string& relative, const std::string& contents) {
    WriteFile(root_ / relative, contents);
  }
  // The target is stored as given, so a relative one resolves from the link's own folder:
  // ../../sda2 in dev/disk/by-label leads to dev/sda2 inside the temporary root.
  void Link(const std::string& target, const std::string& relative) {
    std::filesystem::create_directories(std::filesystem::path(root_ / relative).parent_path());
    ASSERT_EQ(symlink(target.c_str(), (root_ / relative).c_str()), 0);
  }

  // A machine with 16.5 GiB of memory, two cores with two threads each, a
  // 4.7 GHz maximum frequency, a system volume labelled "System" with two more
  // volumes, one graphics device driving two displays and one driving none,
  // and the desktop client installed.
  void LayOutMachine() {
    const std::string memory = "sys/devices/system/memory/";
    // The kernel gives the block size in hexadecimal without a prefix: 8000000 is 134217728 bytes,
    // or 128 MiB. Read as decimal, the total would come out below 1 GiB.
    Write(memory + "block_size_bytes", "8000000\n");
    for (int i = 0; i < 133; ++i)
      Write(memory + "memory" + std::to_string(i) + "/online", i == 132 ? "0\n" : "1\n");
    // Core ids run 0, 1, 0, 1 in a single package, so the four logical processors form two
    // distinct package and core pairs, and numberOfCores has to be 2, not 4.
    for (int cpu = 0; cpu < 4; ++cpu) {
      std::string topology = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
      Write(topology + "physical_package_id", "0\n");
      Write(topology + "core_id", std::to_string(cpu % 2) + "\n");
    }
    // In kHz: 4700000 is 4.70 GHz. The 800 MHz in proc/cpuinfo differs, so a result of 0.80 would
    // show that the wrong source was read.
    Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");
    Write("proc/cpuinfo",
          "processor\t: 0\nmodel name\t: Test Processor 9000\ncpu MHz\t\t: 800.000\n");

    // A mount table writes a space as octal 040, so the second path has to be decoded to give
    // System Data. The tmpfs line must not appear among the volumes, which leaves three.
    Write("proc/self/mountinfo",
          "28 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
          "30 28 8:17 / /mnt/System\\040Data rw - ext4 /dev/sdb1 rw\n"
          "31 28 8:33 / /media/tester/Sys rw - vfat /dev/sdc1 rw\n"
          "32 28 0:40 / /run rw - tmpfs tmpfs rw\n");
    std::filesystem::create_directories(root_ / "mnt/System Data");
    std::filesystem::create_directories(root_ / "media/tester/Sys");
    Write("dev/sda2", "");
    // This label gives the root volume its name, System. Without such a link the name is root, as
    // the bare-root test expects.
    Link("../../sda2", "dev/disk/by-label/System");

    const std::string drm = "sys/class/drm/";
    Write(drm + "card0/device/vendor", "0x1002\n");
    Write(drm + "card0/device/device", "0x7340\n");
    Write(drm + "card0/device/boot_vga", "1\n");
    // 8589934592 bytes divided by 2^20 give the expected 8192.
    Write(drm + "card0/device/mem_info_vram_total", "8589934592\n");
    // The first line of modes is the size expected in the summary. DP-2 is connected but lists no
    // mode, which sets up the case of a display that repeats the one before it.
    Write(drm + "card0-DP-1/status", "connected\n");
    Write(drm + "card0-DP-1/modes", "2560x1600\n1920x1200\n");
    Write(drm + "card0-DP-2/status", "connected\n");
    Write(drm + "card0-DP-2/modes", "");
    Write(drm + "card1/device/vendor", "0x8086\n");
    Write(drm + "card1/device/device", "0x3e9b\n");
    // A double of the renderer probe with two renderers.
    Write("probe", "#!/bin/sh\nprintf '3\\tOne\\n4\\tTwo\\n'\n");
    // The script needs its execute bit to be started as the probe. Its lines name versions 3 and
    // 4; the higher one becomes openGLVersion.
    chmod((root_ / "probe").c_str(), 0755);
    HardwareUtils::SetRendererProbePath(root_ / "probe");
    Write("usr/share/misc/pci.ids",
          "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t7340  Navi 14\n"
          "8086  Intel Corporation\n\t3e9b  UHD Graphics 630\n");

    Write("opt/Utilities/Talvo Vandry/TVD/Vandry.app/Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<plist version=\"1.0\"><dict>\n"
          "<key>CFBundleShortVersionString</key><string>5.2.1</string>\n"
          "</dict></plist>\n");
  }

  testsupport::TempDir root_;
  // Has to stay below root_: members are initialised in declaration order, and home() already
  // reads root_ here.
  testsupport::ScopedConsoleUser user_{testsupport::NobodyWithHome(home())};
};

// Follows the laid-out facts to their keys. Numbers are compared as strings, so the count of
// decimals is fixed as well: 4.70 passes, 4.7 does not.
TEST_F(HardwareUtilsTest, SummaryKeysAndValueFormats) {
  LayOutMachine();
  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));
  Json::Value s = Parse(summary);

  EXPECT_EQ(s["os"]["type"], "mac");
  EXPECT_EQ(s["os"]["version"], "10.15.7");
  EXPECT_EQ(s["os"]["name"], "Mac OS 10.15.7");
  EXPECT_EQ(s["os"]["architecture"], "64");
  EXPECT_EQ(s["ramInGB"], "16");  // 132 blocks of 128 MiB: 16.5 GiB, truncated
  EXPECT_EQ(s["dpiRatio"], "1.000000");
  EXPECT_EQ(s["tvdVersion"], "5.2.1");

  const Json::Value& processor = s["processor"];
  EXPECT_EQ(processor["name"], "Test Processor 9000");
  EXPECT_EQ(processor["numberOfCores"], "2");
  EXPECT_EQ(processor["frequencyInGHz"], "4.70");
#if defined(__x86_64__)
  // These values come from the processor running the test, not from the laid-out files, so only
  // facts that hold for every x86-64 processor are asserted.
  EXPECT_EQ(processor["vendorName"].asString().size(), 12u);
  std::vector<std::string> features;
  for (const Json::Value& feature : processor["instructionSet"])
    features.push_back(feature.asString());
  EXPECT_THAT(features, Contains("HW_SSE2"));
  EXPECT_THAT(features, Contains("HW_x64"));
#endif

  // Volumes by name; a volume is primary when the system drive's name holds it.
  const Json::Value& volumes = s["volumes"];
  ASSERT_EQ(volumes.size(), 3u);
  const std::regex gigabytes("[0-9]+\\.[0-9]{2}");
  // Sorted by name. The system drive is System: it contains Sys and System, so both are primary,
  // but not the longer System Data.
  const char* expected[][2] = {{"Sys", "true"}, {"System", "true"}, {"System Data", "false"}};
  for (Json::ArrayIndex i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(volumes[i]["name"], expected[i][0]);
    EXPECT_EQ(volumes[i]["isPrimary"], expected[i][1]) << expected[i][0];
    // The amount depends on the disk that holds the temporary folder, so only its form, digits
    // with two decimals, is checked.
    EXPECT_TRUE(std::regex_match(volumes[i]["freeSpaceInGB"].asString(), gigabytes))
        << volumes[i]["freeSpaceInGB"];
  }

  // The second display of the boot device has no mode and no main flag of its
  // own: it repeats the first's. The device without displays gets one entry.
  EXPECT_EQ(s["openGLVersion"], "4");
  const Json::Value& displays = s["displays"];
  ASSERT_EQ(displays.size(), 3u);
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    EXPECT_EQ(displays[i]["gpuModelName"], "Navi 14");
    EXPECT_EQ(displays[i]["vRAMInMB"], "8192");
    EXPECT_EQ(displays[i]["widthInPixels"], "2560");
    EXPECT_EQ(displays[i]["heightInPixels"], "1600");
    EXPECT_EQ(displays[i]["isPrimary"], "true");
  }
  EXPECT_EQ(displays[2]["gpuModelName"], "UHD Graphics 630");
  EXPECT_FALSE(displays[2].isMember("vRAMInMB"));
  EXPECT_EQ(displays[2]["widthInPixels"], "0");
  EXPECT_EQ(displays[2]["heightInPixels"], "0");
  EXPECT_EQ(displays[2]["isPrimary"], "false");
}

TEST_F(HardwareUtilsTest, CompactSortedJsonAlsoWrittenToTheLogFolder) {
  LayOutMachine();
  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));

  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary.back(), '\n');
  EXPECT_EQ(summary.find('\n'), summary.size() - 1);
  // These two checks work only while no laid-out value that reaches the summary contains a colon
  // or comma followed by a space.
  EXPECT_EQ(summary.find(": "), std::string::npos);
  EXPECT_EQ(summary.find(", "), std::string::npos);
  // The opening brace stands at 0, so the first key, at 1, already passes the strict comparison.
  // Searching with quotes and colon keeps a value with the same word from matching.
  size_t last = 0;
  for (const char* key : {"\"displays\":", "\"dpiRatio\":", "\"openGLVersion\":", "\"os\":",
                          "\"processor\":", "\"ramInGB\":", "\"tvdVersion\":", "\"volumes\":"}) {
    size_t at = summary.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(summary.find("{\"architecture\":\"64\",\"name\":\"Mac OS 10.15.7\",\"type\":\"mac\","
                         "\"version\":\"10.15.7\"}"),
            std::string::npos);

  EXPECT_EQ(ReadFile(summaryFolder() + "/hardwareConfig.json"), summary);
  // Made for the user, and for nobody else to write into.
  for (const std::string& folder : {home() + "/.local/state/Vandry", summaryFolder()}) {
    auto facts = Inspect(folder);
    EXPECT_TRUE(facts.is_dir) << folder;
    EXPECT_EQ(facts.mode, 0700u) << folder;
    // Only root can give a folder to another user, so the owner is checked just in that case;
    // 65534 is the uid of the nobody user set up by the fixture.
    if (geteuid() == 0) {
      EXPECT_EQ(facts.uid, 65534u) << folder;
    }
  }
}

TEST_F(HardwareUtilsTest, MarkerFileIsReturnedByteForByte) {
  // The uneven spacing and the absent final new line would not survive parsing and writing again,
  // so equality proves that the bytes were passed through.
  const std::string marker = "{ \"os\" : {\"type\": \"prepared\"},\n\t\"ramInGB\": \"64\" }";
  WriteFile(summaryFolder() + "/HWCheckMarker.trace", marker);
  testsupport::LogCapture capture;

  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));
  EXPECT_EQ(summary, marker);
  EXPECT_FALSE(Inspect(summaryFolder() + "/hardwareConfig.json").exists);

  bool logged = false;
  for (const auto& line : capture.lines()) {
    if (line.message == "Loading local file HWCheckMarker.trace...") {
      logged = true;
      EXPECT_EQ(line.level, nelvo::kLogInfo);
      EXPECT_EQ(line.component, "VIZA");
      EXPECT_EQ(line.subComponent, "checkHardwareRequirements");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(HardwareUtilsTest, FailedCollectorsOnlyDropTheirKeys) {
  // A bare root: no memory, processor, graphics or desktop client facts.
  testsupport::LogCapture capture;
  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));
  Json::Value s = Parse(summary);
  // The match is exact, so a key left behind with an empty value would fail here too.
  EXPECT_THAT(s.getMemberNames(), ::testing::ElementsAre("dpiRatio", "os", "volumes"));
  ASSERT_EQ(s["volumes"].size(), 1u);
  EXPECT_EQ(s["volumes"][0]["name"], "root");
  EXPECT_EQ(s["volumes"][0]["isPrimary"], "true");

  std::vector<std::string> errors = capture.messagesAt(nelvo::kLogError);
  for (const char* failed : {"GetMachineRAM", "GetCPUDetails", "GetGPUDetails"}) {
    EXPECT_THAT(errors, Contains(std::string("In HardwareUtils::FetchHardwareSummary. ") + failed +
                                 " API Failed"));
  }
}

TEST_F(HardwareUtilsTest, TranslatedProcessHasNoInstructionSet) {
  // TearDown does not cover this override, so the body has to switch it off again as its last
  // step.
  platform::SetProcessTranslatedForTesting(true);
  LayOutMachine();
  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));
  Json::Value processor = Parse(summary)["processor"];
  EXPECT_EQ(processor["name"], "Test Processor 9000");
  EXPECT_FALSE(processor.isMember("instructionSet"));
  EXPECT_FALSE(processor.isMember("vendorName"));
  platform::SetProcessTranslatedForTesting(false);
}

TEST_F(HardwareUtilsTest, SafeFromSeveralThreads) {
  LayOutMachine();
  // Each thread writes only its own slot, and the slots are read after the joins, so the test
  // itself needs no lock.
  std::string summaries[3];
  bool results[3] = {false, false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back(
        [&, i] { results[i] = HardwareUtils::FetchHardwareSummary(summaries[i]); });
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(results[i]);
    // Only the processor part is compared, because free space may change between the calls.
    EXPECT_EQ(Parse(summaries[i])["processor"], Parse(summaries[0])["processor"]);
  }
  // The threads write the same file. Whichever finishes last, the file must hold one whole JSON
  // object, not a mixture.
  EXPECT_TRUE(Parse(ReadFile(summaryFolder() + "/hardwareConfig.json")).isObject());
}

}  // namespace
