/*
 * Checks the version, bitness, translation and browser-opening functions by replacing what the
 * platform layer reports and comparing the results with fixed expectations. The replacements
 * outlast the call that sets them, so the fixture takes them back after each test that uses it.
 * The last test works differently: it installs a recording program as the opener, opens an address
 * and reads back the line that was recorded, and it is skipped unless it runs as root.
 */
#include "nelvoutils/os_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/opener.h"
#include "platform/os_version.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace {

class OsUtilsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Teardown runs even when a failed ASSERT leaves the body early, so no override reaches the
    // next test.
    platform::ClearOperatingSystemVersionOverride();
    platform::ClearMachineNameOverride();
    platform::SetProcessTranslatedForTesting(false);
  }
};

TEST_F(OsUtilsTest, VersionComesFromTheHost) {
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 14, 6});
  // The starting values differ from the host's, so a call that reported success without writing
  // would show.
  OSVersion version{1, 2, 3};
  ASSERT_TRUE(GetCurrentOSVersion(version));
  EXPECT_EQ(version.major, 10);
  EXPECT_EQ(version.minor, 14);
  EXPECT_EQ(version.patch, 6);
  std::string text;
  EXPECT_TRUE(GetOSVersionStringFromOSVersion(version, text));
  EXPECT_EQ(text, "10.14.6");
  EXPECT_TRUE(GetCurrentOSName(version, text));
  EXPECT_EQ(text, "Mac OS 10.14.6");

  // An empty override makes the version unreadable; the values set next are markers that must
  // survive the failing calls.
  platform::SetOperatingSystemVersionForTesting(std::nullopt);
  version = {1, 2, 3};
  EXPECT_FALSE(GetCurrentOSVersion(version));
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.patch, 3);
  text = "kept";
  EXPECT_FALSE(GetOSVersionString(text, false));
  EXPECT_EQ(text, "kept");
}

TEST_F(OsUtilsTest, VersionStringWithBitness) {
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 15, 7});
  struct Case {
    std::optional<std::string> machine;
    bool withBitness;
    bool ok;
    int32_t bitness;  // 0 when unreadable
    std::string text;
  } cases[] = {
      {"x86_64", true, true, 64, "10.15.7:64"},  {"x86_64", false, true, 64, "10.15.7"},
      {"aarch64", true, true, 64, "10.15.7:64"}, {"i386", true, true, 32, "10.15.7:32"},
      {"i686", true, true, 64, "10.15.7:64"},  // only "i386" as a whole is 32-bit
      {std::nullopt, true, false, 0, "10.15.7"}, {std::nullopt, false, true, 0, "10.15.7"},
  };
  for (const Case& c : cases) {
    platform::SetMachineNameForTesting(c.machine);
    std::string text;
    EXPECT_EQ(GetOSVersionString(text, c.withBitness), c.ok) << c.machine.value_or("none");
    EXPECT_EQ(text, c.text) << c.machine.value_or("none");
    // The bitness is also asked for directly, so the row with no machine name and no suffix
    // expects success for the string but failure here, with the 0 left in place.
    int32_t bitness = 0;
    EXPECT_EQ(GetCurrentOSBitness(bitness), c.bitness != 0);
    EXPECT_EQ(bitness, c.bitness);
  }
}

TEST_F(OsUtilsTest, TranslationAndArm) {
  int32_t state = 0;
  platform::SetMachineNameForTesting("x86_64");
  EXPECT_TRUE(GetProcessTranslationState(state));
  EXPECT_EQ(state, 1);
  EXPECT_FALSE(IsArmMachine());
  platform::SetProcessTranslatedForTesting(true);
  EXPECT_TRUE(GetProcessTranslationState(state));
  EXPECT_EQ(state, 2);
  EXPECT_TRUE(IsArmMachine());  // translation happens only on Arm hardware
  platform::SetProcessTranslatedForTesting(false);
  // Translation is off again, so only the machine name can make these answers true.
  for (const char* arm : {"aarch64", "arm64", "armv7l"}) {
    platform::SetMachineNameForTesting(std::string(arm));
    EXPECT_TRUE(IsArmMachine()) << arm;
  }
}

TEST_F(OsUtilsTest, CompareOSVersions) {
  struct Case {
    OSVersion a, b;
    int expected;
  } cases[] = {
      {{10, 15, 7}, {10, 16, 0}, -1}, {{11, 0, 0}, {10, 15, 7}, 1},  {{10, 15, 7}, {10, 15, 7}, 0},
      {{10, 15, 6}, {10, 15, 7}, -1}, {{-1, 99, 99}, {0, 0, 0}, -1},
  };
  // Each pair is compared both ways: 10.15.7 against 10.16.0 must give -1, and swapped 1. The row
  // with major -1 shows that a minor and patch of 99 cannot outweigh the major number.
  for (const Case& c : cases) {
    EXPECT_EQ(CompareOSVersions(c.a, c.b), c.expected);
    EXPECT_EQ(CompareOSVersions(c.b, c.a), -c.expected);
  }
}

TEST(OpenURLTest, TheOpenerGetsTheAddressAndNeverRunsAsRoot) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  testsupport::TempDir dir;
  testsupport::OpenerRecorder opener;
  ASSERT_TRUE(opener.LayOut(dir.path(), build_paths::kOpenerRecorder));
  platform::SetOpenerProgram(opener.path());

  {
    // Root with no console user has nobody to start the opener as, so the call must fail.
    testsupport::ScopedConsoleUser nobody(std::nullopt);
    EXPECT_FALSE(OpenURLInDefaultBrowser("https://example.test/", false));
  }
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(opener.home()));
  EXPECT_FALSE(OpenURLInDefaultBrowser("", true));
  EXPECT_FALSE(OpenURLInDefaultBrowser("--help", false));
  EXPECT_TRUE(OpenURLInDefaultBrowser("https://example.test/page?x=1#top", true));
  // The recorded line starts with the user id, 65534 and not root's 0. The parameters join the
  // existing query with "&" and go in before the fragment.
  EXPECT_EQ(opener.Lines(1), std::vector<std::string>{
                                 "65534 https://example.test/page?x=1&mv=product&mv2=tvdc#top"});
  platform::SetOpenerProgram("");
}

}  // namespace
