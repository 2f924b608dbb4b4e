/*
 * Pins down the order of event properties, the texts of GUIDs and time stamps, and the life of the
 * workflow id files. The file tests share a fixture that points the console user at a temporary
 * home, and they spell out the expected paths themselves. Tests that change the time zone or the
 * translation override put a value back at their end, because later tests run in the same process.
 */
#include "analytics/analytics_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "analytics/analytics_utils.h"
#include "platform/machine.h"
#include "testbed/support/test_support.h"

namespace AnalyticsFramework {
namespace {

using Properties = std::vector<Property>;

TEST(AnalyticsEvent, PropertiesKeepOrderAndMoveToTheEndWhenSetAgain) {
  AnalyticsEvent event("guid");
  EXPECT_TRUE(event.setProperty("a", "1"));
  EXPECT_TRUE(event.setProperty("b", "2"));
  EXPECT_TRUE(event.setProperty("c", "3"));
  EXPECT_TRUE(event.setProperty("a", "4"));
  EXPECT_EQ(event.properties(), (Properties{{"b", "2"}, {"c", "3"}, {"a", "4"}}));
  EXPECT_FALSE(event.setProperty(nullptr, "x"));
  EXPECT_FALSE(event.setProperty("x", nullptr));
  // The two refused calls added nothing: three names, though four settings succeeded.
  EXPECT_EQ(event.properties().size(), 3u);
}

TEST(AnalyticsEvent, HasPropertyPassesOverEmptyValues) {
  AnalyticsEvent event("guid");
  event.setProperty("empty", "");
  event.setProperty("full", "x");
  EXPECT_FALSE(event.hasProperty("empty"));
  EXPECT_TRUE(event.hasProperty("full"));
  EXPECT_FALSE(event.hasProperty("absent"));
  // Starts non-empty to show that the base renderers leave the caller's text alone besides
  // returning 0.
  std::string out = "kept";
  EXPECT_EQ(event.toQEVXml(out), 0);
  EXPECT_EQ(event.toIngestJson(out), 0);
  EXPECT_EQ(out, "kept");
}

TEST(AnalyticsUtils, EventGuidsAreLowerCase) {
  std::string a, b;
  ASSERT_TRUE(generateEventGuid(a));
  ASSERT_TRUE(generateEventGuid(b));
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                             "[0-9a-f]{12}")))
      << a;
  // Two calls in a row must differ, which rules out a fixed fallback text.
  EXPECT_NE(a, b);
}

// POSIX zone texts count hours west of Greenwich, so the signs turn round: XST8 is eight hours
// behind and gives -08:00, while IST-5:30 is ahead and gives +05:30. The half-hour zone checks
// that the colon goes before the last two digits.
TEST(AnalyticsUtils, TimeStampCarriesTheZoneOffsetWithAColon) {
  struct Case {
    const char* zone;
    const char* suffix;
  } cases[] = {{"XST8", "-08:00"}, {"UTC0", "+00:00"}, {"IST-5:30", "+05:30"}};
  const char* old = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    std::string stamp;
    getISOTimeStamp(stamp);
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[-+]\d\d:\d\d)")))
        << stamp;
    EXPECT_TRUE(stamp.ends_with(c.suffix)) << c.zone << ": " << stamp;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(AnalyticsUtils, PlatformStringNamesTheProcessKind) {
  platform::SetProcessTranslatedForTesting(false);
  EXPECT_EQ(getPlatformString(), "Mac-x86:64");
  platform::SetProcessTranslatedForTesting(true);
  EXPECT_EQ(getPlatformString(), "Mac-ARM-x86:64");
  // Left at false so that tests after this one do not start as translated.
  platform::SetProcessTranslatedForTesting(false);
}

class WorkflowIdTest : public ::testing::Test {
 protected:
  std::string File(const char* name) {
    return home / (".local/share/Talvo/Nelvo/" + std::string(name));
  }

  // Must stay declared before the user: members are built in order and the user's initializer
  // reads this path. On the way down the user goes first, while the folder still exists.
  testsupport::TempDir home;
  testsupport::ScopedConsoleUser user{testsupport::NobodyWithHome(home.path())};
};

TEST_F(WorkflowIdTest, FilesAreMadeInTheUsersFrameworkFolderAndKept) {
  EXPECT_EQ(getWorkflowIdFilePath(0), File("temp_zeq_wid"));
  EXPECT_EQ(getWorkflowIdFilePath(1), File("temp_ins_zeq_wid"));
  // A kind without a file name of its own yields the bare folder.
  EXPECT_EQ(getWorkflowIdFilePath(5), home / ".local/share/Talvo/Nelvo");

  const std::string id = readOrCreateWorkflowId(0);
  // Upper-case digits in braces, unlike the lower-case event GUIDs: 36 characters and two braces
  // make 38.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
      << id;
  EXPECT_EQ(testsupport::ReadFile(File("temp_zeq_wid")), id);
  EXPECT_EQ(readOrCreateWorkflowId(0), id);  // a later run reads what an earlier one wrote
  if (geteuid() == 0) {
    // A root process hands the file and its folders to the console user.
    EXPECT_EQ(testsupport::Inspect(File("temp_zeq_wid")).uid, 65534u);
    EXPECT_EQ(testsupport::Inspect(home / ".local/share/Talvo/Nelvo").uid, 65534u);
  }
}

// Tries both sides of the length limit. 37 characters are one too few, so a new id overwrites
// them; 46 are enough, so the first 38 are returned and the file stays as it was.
TEST_F(WorkflowIdTest, ShortFilesAreReplacedAndLongOnesCut) {
  getWorkflowIdFilePath(0);  // makes the folder
  const std::string thirtySeven(37, 'x');
  testsupport::WriteFile(File("temp_zeq_wid"), thirtySeven);
  const std::string replaced = readOrCreateWorkflowId(0);
  EXPECT_EQ(replaced.size(), 38u);
  EXPECT_NE(replaced, thirtySeven);
  EXPECT_EQ(testsupport::ReadFile(File("temp_zeq_wid")), replaced);

  const std::string long_text = "{11111111-2222-3333-4444-555555555555}and more";
  testsupport::WriteFile(File("temp_zeq_wid"), long_text);
  EXPECT_EQ(readOrCreateWorkflowId(0), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(testsupport::ReadFile(File("temp_zeq_wid")), long_text);  // nothing written
}

// Without a reset the installer's id is read back unchanged; with one, the old file is deleted and
// a different id is stored under the same name.
TEST_F(WorkflowIdTest, ResetStartsANewInstallerIdOnly) {
  std::string installer, bootstrapper;
  getWorkflowId(installer, 1, false);
  getWorkflowId(bootstrapper, 0, false);
  std::string again;
  getWorkflowId(again, 1, false);
  EXPECT_EQ(again, installer);
  getWorkflowId(again, 1, true);
  EXPECT_NE(again, installer);
  EXPECT_EQ(testsupport::ReadFile(File("temp_ins_zeq_wid")), again);
  getWorkflowId(again, 0, true);  // the reset is for the installer's id alone
  EXPECT_EQ(again, bootstrapper);

  EXPECT_TRUE(deleteWorkflowIdFile(1));
  EXPECT_FALSE(testsupport::Inspect(File("temp_ins_zeq_wid")).exists);
  EXPECT_TRUE(deleteWorkflowIdFile(1));  // nothing there is fine
}

TEST_F(WorkflowIdTest, ALinkAtTheFileIsReplacedNotWrittenThrough) {
  testsupport::TempDir outside;
  // Five characters are too few for an id, so the call has to write, and the write meets the link.
  testsupport::WriteFile(outside / "target", "short");
  // The folder must exist before a link can be placed in it.
  getWorkflowIdFilePath(0);
  ASSERT_EQ(symlink((outside / "target").c_str(), File("temp_zeq_wid").c_str()), 0);
  const std::string id = readOrCreateWorkflowId(0);
  EXPECT_EQ(id.size(), 38u);
  EXPECT_EQ(testsupport::ReadFile(outside / "target"), "short");
  EXPECT_FALSE(testsupport::Inspect(File("temp_zeq_wid")).is_link);
}

}  // namespace
}  // namespace AnalyticsFramework
