/*
 * Tests how the console user is chosen from a seat file in a temporary root and from the elevation
 * variables, and how an override replaces that choice. The fixture sets aside any override already
 * in force and puts it back afterwards. Tests that expect uid 65534 need the host's password
 * database to have that account, since the lookup itself is real.
 */
#include "platform/console_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/host_root.h"
#include "platform/privileges.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

class ConsoleUserTest : public ::testing::Test {
 protected:
  // The host's own discovery, without the test binary's console user.
  void SetUp() override {
    saved_ = ConsoleUserOverride();
    ClearConsoleUserOverride();
    SetRootForTesting(root_.path());
    // Tests here set these variables and leave them set, so each test starts by removing them.
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
  }
  void TearDown() override {
    SetRootForTesting("");
    if (saved_)
      SetConsoleUserForTesting(*saved_);
  }

  void WriteSeat(const std::string& text) {
    testsupport::WriteFile(root_ / "run/systemd/seats/seat0", text);
  }

  testsupport::TempDir root_;
  std::optional<std::optional<UserAccount>> saved_;
};

TEST_F(ConsoleUserTest, ActiveSessionOfSeat0Wins) {
  WriteSeat("# logind state\nACTIVE=c2\nACTIVE_UID=65534\n");
  // A competing uid shows that the seat file is preferred over the variable.
  setenv("SUDO_UID", "1", 1);
  auto user = ConsoleUser();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->uid, 65534u);
  EXPECT_FALSE(user->name.empty());
}

TEST_F(ConsoleUserTest, ElevationVariablesWhenNoSeat) {
  setenv("SUDO_UID", "65534", 1);
  ASSERT_TRUE(ConsoleUser().has_value());
  EXPECT_EQ(ConsoleUser()->uid, 65534u);

  unsetenv("SUDO_UID");
  setenv("PKEXEC_UID", "65534", 1);
  ASSERT_TRUE(ConsoleUser().has_value());
  EXPECT_EQ(ConsoleUser()->uid, 65534u);
}

TEST_F(ConsoleUserTest, RootAndGarbageCountAsNobodyAtTheConsole) {
  WriteSeat("ACTIVE_UID=0\n");
  EXPECT_FALSE(ConsoleUser().has_value());
  WriteSeat("ACTIVE_UID=12x\n");
  // The malformed seat entry lets the search go on to SUDO_UID, whose negative value must be
  // refused as well.
  setenv("SUDO_UID", "-3", 1);
  EXPECT_FALSE(ConsoleUser().has_value());
}

TEST_F(ConsoleUserTest, OverrideGivesAUserOrNone) {
  WriteSeat("ACTIVE_UID=65534\n");
  {
    testsupport::ScopedConsoleUser none(std::nullopt);
    EXPECT_FALSE(ConsoleUser().has_value());
  }
  {
    testsupport::ScopedConsoleUser someone(testsupport::NobodyWithHome("/nowhere"));
    ASSERT_TRUE(ConsoleUser().has_value());
    EXPECT_EQ(ConsoleUser()->home, "/nowhere");
    // Looking the override up by name or uid finds the same account.
    EXPECT_EQ(LookupUser(std::string("vandry-test-nobody"))->home, "/nowhere");
    EXPECT_EQ(LookupUser(uid_t{65534})->home, "/nowhere");
  }
  // With both scoped overrides gone, the seat file written at the start decides again.
  EXPECT_EQ(ConsoleUser()->uid, 65534u);
}

TEST(PrivilegesTest, PlainUserOverrideHidesRoot) {
  // The expected value follows the account running the tests, so the test holds for root and for a
  // plain user.
  bool root = geteuid() == 0;
  EXPECT_EQ(IsAdministrator(), root);
  SetPlainUserForTesting(true);
  EXPECT_FALSE(IsAdministrator());
  SetPlainUserForTesting(false);
  EXPECT_EQ(IsAdministrator(), root);
}

}  // namespace
}  // namespace platform
