/*
 * Checks the lookup of application paths against small trees built in temporary folders that stand
 * in for the host root. The tests cover the search below opt, its refusal to follow links, the
 * precedence of registered paths and the table of browsers. The root and the registered table
 * outlive a single test, so the fixture sets the one before each test and resets both afterwards.
 */
#include "platform/application_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

// Writes only the property list with the identifier, which is all that the search reads of a
// bundle.
void MakeBundle(const std::string& path, const std::string& id) {
  testsupport::WriteFile(
      path + "/Contents/Info.plist",
      "<plist><dict><key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>");
}

class ApplicationRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRootForTesting(root_.path()); }
  void TearDown() override {
    SetRootForTesting("");
    ClearRegisteredApplications();
  }
  testsupport::TempDir root_;
};

TEST_F(ApplicationRegistryTest, BundlesUnderOptAreFoundByTheirIdentifier) {
  MakeBundle(root_ / "opt/Desktop Client.app", "com.talvo.client");
  // Two folders below opt, and with a space in a folder name, so this one is reached only by
  // recursion.
  MakeBundle(root_ / "opt/Utilities/Talvo Vandry/Helper.app", "com.talvo.helper");
  // Sits inside another bundle, where the search must not look.
  MakeBundle(root_ / "opt/Desktop Client.app/Contents/Nested.app", "com.talvo.nested");
  EXPECT_EQ(ApplicationPathForBundleId("com.talvo.client").value_or(""),
            root_ / "opt/Desktop Client.app");
  EXPECT_EQ(ApplicationPathForBundleId("com.talvo.helper").value_or(""),
            root_ / "opt/Utilities/Talvo Vandry/Helper.app");
  EXPECT_FALSE(ApplicationPathForBundleId("com.talvo.nested").has_value());  // bundles not entered
  EXPECT_FALSE(ApplicationPathForBundleId("com.talvo.unknown").has_value());
  EXPECT_FALSE(ApplicationPathForBundleId("").has_value());
}

TEST_F(ApplicationRegistryTest, LinksUnderOptAreNotFollowed) {
  testsupport::TempDir elsewhere;
  MakeBundle(elsewhere / "Planted.app", "com.talvo.planted");
  MakeBundle(elsewhere / "dir/Deep.app", "com.talvo.deep");
  // Writing this file makes the opt folder, without which the links below could not be created.
  testsupport::WriteFile(root_ / "opt/.keep", "");
  // One link points straight at a bundle, the other at a plain folder holding one: the first would
  // be matched by name, the second entered by the recursion, if links were followed.
  ASSERT_EQ(symlink((elsewhere / "Planted.app").c_str(), (root_ / "opt/Planted.app").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "dir").c_str(), (root_ / "opt/dir").c_str()), 0);
  EXPECT_FALSE(ApplicationPathForBundleId("com.talvo.planted").has_value());
  EXPECT_FALSE(ApplicationPathForBundleId("com.talvo.deep").has_value());
}

// The same identifier is both registered and installed under opt, so the answer shows which source
// was asked first. Once the table is cleared, the installed bundle is found again.
TEST_F(ApplicationRegistryTest, RegisteredTableComesFirst) {
  MakeBundle(root_ / "opt/Client.app", "com.talvo.client");
  RegisterApplication("com.talvo.client", "/elsewhere/Client.app");
  EXPECT_EQ(ApplicationPathForBundleId("com.talvo.client").value_or(""), "/elsewhere/Client.app");
  ClearRegisteredApplications();
  EXPECT_EQ(ApplicationPathForBundleId("com.talvo.client").value_or(""), root_ / "opt/Client.app");
}

// Browsers are executables here: an entry of the default table counts only
// when its file exists under ROOT, and the second firefox name stands in.
TEST_F(ApplicationRegistryTest, TheDefaultBrowserTableCountsOnlyExistingFiles) {
  struct Case {
    const char* bundleId;
    std::vector<const char*> files;  // made under ROOT
    const char* expected;            // under ROOT; empty: none
  };
  // The two firefox rows show the order: with both files present the first name wins, and
  // firefox-esr is used only when it is alone. Safari has no row in the table, so its file does
  // not help.
  const Case cases[] = {
      {"com.google.Chrome", {}, ""},
      {"com.google.Chrome", {"usr/bin/google-chrome"}, "usr/bin/google-chrome"},
      {"org.mozilla.firefox", {"usr/bin/firefox-esr"}, "usr/bin/firefox-esr"},
      {"org.mozilla.firefox", {"usr/bin/firefox", "usr/bin/firefox-esr"}, "usr/bin/firefox"},
      {"com.operasoftware.Opera", {"usr/bin/opera"}, "usr/bin/opera"},
      {"org.mozilla.SeaMonkey", {"usr/bin/seamonkey"}, "usr/bin/seamonkey"},
      {"com.apple.Safari", {"usr/bin/safari"}, ""},
      // A folder of the name is no executable.
      {"com.operasoftware.Opera", {"usr/bin/opera/.keep"}, ""},
  };
  for (const Case& c : cases) {
    // A new root for each case, so that files made for one case cannot satisfy the next.
    testsupport::TempDir root;
    SetRootForTesting(root.path());
    for (const char* file : c.files)
      testsupport::WriteFile(root / file, "");
    const std::string expected = *c.expected ? root / c.expected : "";
    // A missing result becomes the empty string, the same value that `expected` has for a case
    // that wants none.
    EXPECT_EQ(ApplicationPathForBundleId(c.bundleId).value_or(""), expected)
        << c.bundleId << " " << c.files.size();
  }
}

}  // namespace
}  // namespace platform
