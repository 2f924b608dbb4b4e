/*
 * Checks how an os-release file under a temporary root becomes three numbers, and that an override
 * replaces that reading. Root and override outlive a test, so each test puts back what it set.
 */
#include "platform/os_version.h"

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

TEST(OsVersionTest, ReadsVersionIdAsThreeParts) {
  testsupport::TempDir root;
  SetRootForTesting(root.path());
  // Each part keeps its leading digits: "04" gives 4, and "1beta" gives 1 without losing the 7
  // after it.
  struct Case {
    const char* line;
    std::optional<OsVersion> expected;
  } cases[] = {
      {"VERSION_ID=\"12\"", OsVersion{12, 0, 0}},
      {"VERSION_ID=22.04", OsVersion{22, 4, 0}},
      {"VERSION_ID='3.18.4'", OsVersion{3, 18, 4}},
      {"VERSION_ID=\"2024.1beta.7\"", OsVersion{2024, 1, 7}},
      {"VERSION_ID=\"rolling\"", std::nullopt},
      {"VERSION_ID=", std::nullopt},
      {"NAME=Something", std::nullopt},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(root / "etc/os-release", std::string("ID=x\n") + c.line + "\n");
    auto version = OperatingSystemVersion();
    ASSERT_EQ(version.has_value(), c.expected.has_value()) << c.line;
    // Neither side has a version here, as the assertion above compared them.
    if (!version)
      continue;
    EXPECT_EQ(version->major, c.expected->major) << c.line;
    EXPECT_EQ(version->minor, c.expected->minor) << c.line;
    EXPECT_EQ(version->patch, c.expected->patch) << c.line;
  }
  testsupport::TempDir empty;
  SetRootForTesting(empty.path());
  EXPECT_FALSE(OperatingSystemVersion().has_value());
  SetRootForTesting("");
}

TEST(OsVersionTest, OverrideWinsUntilCleared) {
  SetOperatingSystemVersionForTesting(OsVersion{10, 15, 7});
  EXPECT_EQ(OperatingSystemVersion()->minor, 15);
  // An override of none is still an override: the file is not read until it is cleared.
  SetOperatingSystemVersionForTesting(std::nullopt);
  EXPECT_FALSE(OperatingSystemVersion().has_value());
  ClearOperatingSystemVersionOverride();
}

}  // namespace
}  // namespace platform
