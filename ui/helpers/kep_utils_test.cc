/*
 * Checks the platform name in both translation states and the permission text of the temporary
 * folder. The folder test sets its own machine-wide prefix and puts a folder, a symbolic link and
 * finally nothing at the same path.
 */
#include "ui/helpers/kep_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nelvoutils/log_levels.h"
#include "platform/machine.h"
#include "platform/machine_names.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/helpers/platform_name.h"

namespace {

TEST(PlatformNameTest, FollowsTheTranslationState) {
  platform::SetProcessTranslatedForTesting(true);
  EXPECT_EQ(getPlatformName(), "macarm64");
  platform::SetProcessTranslatedForTesting(false);
  EXPECT_EQ(getPlatformName(), "osx10");
}

// The temporary folder of the test's own machine-wide prefix stands for the
// system's.
TEST(KEPUtilsTest, PrivateTmpPermissionIsTheTemporaryFoldersOwnBits) {
  testsupport::TempDir root;
  platform::SetMachineWidePrefixForTesting(root.path());
  const std::string temporary = root / "tmp";
  testsupport::LogCapture log;

  struct Case {
    mode_t mode;
    const char* expected;
  };
  // The text is the octal mode in decimal: 0755 is 7*64 + 5*8 + 5 = 493. 01777 is 512 + 511 =
  // 1023, so the sticky bit is included.
  for (const Case& c : {Case{0755, "493"}, Case{01777, "1023"}, Case{0700, "448"}}) {
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask; chmod sets the exact bits.
    ASSERT_EQ(chmod(temporary.c_str(), c.mode), 0);
    std::string permission;
    EXPECT_TRUE(KEPUtils::getPrivateTmpDirectoryPermission(permission));
    EXPECT_EQ(permission, c.expected);
    EXPECT_TRUE(log.contains(std::string("Inside getPrivateTmpDirectoryPermission. Permission of "
                                         "/private/tmp is ") +
                             c.expected));
    // Frees the name for the next round's mkdir and, at the end, for the link.
    ASSERT_EQ(rmdir(temporary.c_str()), 0);
  }

  // A link there is reported as the link, not followed.
  ASSERT_EQ(mkdir((root / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root / "elsewhere").c_str(), temporary.c_str()), 0);
  std::string permission;
  EXPECT_TRUE(KEPUtils::getPrivateTmpDirectoryPermission(permission));
  // 511 is 0777, the mode Linux reports for a symbolic link; following it would give the target's
  // 0700, which is 448.
  EXPECT_EQ(permission, "511");
  ASSERT_EQ(unlink(temporary.c_str()), 0);

  permission = "unchanged";
  EXPECT_FALSE(KEPUtils::getPrivateTmpDirectoryPermission(permission));
  // The capture spans the whole test, so this also shows that the four successful reads logged no
  // error.
  EXPECT_EQ(log.messagesAt(nelvo::kLogError),
            std::vector<std::string>({"Inside getPrivateTmpDirectoryPermission. Error in "
                                      "fetching privateTmp permission"}));
  platform::SetMachineWidePrefixForTesting("");
}

}  // namespace
