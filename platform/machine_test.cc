/*
 * Checks the machine name and the translated mark with and without overrides, undoing each
 * override at the end because it is process-wide state.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace platform {
namespace {

TEST(MachineTest, MachineNameIsUnamesUnlessOverridden) {
  struct utsname info;
  ASSERT_EQ(uname(&info), 0);
  EXPECT_EQ(MachineName(), std::optional<std::string>(info.machine));
  SetMachineNameForTesting("i386");
  EXPECT_EQ(MachineName(), std::optional<std::string>("i386"));
  // An override without a value is still an override: it must give none and not fall back to
  // uname.
  SetMachineNameForTesting(std::nullopt);
  EXPECT_EQ(MachineName(), std::nullopt);
  ClearMachineNameOverride();
  EXPECT_EQ(MachineName(), std::optional<std::string>(info.machine));
}

TEST(MachineTest, NeverTranslatedUnlessATestSaysSo) {
  EXPECT_FALSE(ProcessRunsTranslated());
  SetProcessTranslatedForTesting(true);
  EXPECT_TRUE(ProcessRunsTranslated());
  SetProcessTranslatedForTesting(false);
  EXPECT_FALSE(ProcessRunsTranslated());
}

}  // namespace
}  // namespace platform
