/*
 * Checks both functions against a bundle laid out under a temporary root, by changing one thing at
 * a time and by altering the original after a copy. The fixture points the system root at its own
 * folder, so the ownership check stops there and the folders above it do not matter. The tests
 * hand files to another user with chown, which takes root rights.
 */
#include "platform/pinned_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

// Needs only to differ from root; the expected messages below spell the number out.
constexpr uid_t kNobody = 65534;

// A bundle's resources under a test root, as root lays them out.
class PinnedResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ownership check includes this folder, so group and others must not be able to write to
    // it.
    mkdir(root_.c_str(), 0755);
    SetRootForTesting(root_);
    testsupport::WriteFile(resources_ + "/config.xml", "<config/>");
    testsupport::WriteFile(resources_ + "/code_signing_anchor.pem", "anchor");
    testsupport::WriteFile(resources_ + "/resources/index.html", "page");
  }
  void TearDown() override { SetRootForTesting(""); }

  // The two paths below are built from temp_, so it has to be declared first.
  testsupport::TempDir temp_;
  const std::string root_ = temp_ / "root";
  const std::string resources_ = root_ + "/Downloads/Vandry Installer.app/Contents/Resources";
};

TEST_F(PinnedResourcesTest, SettingsOnlyRootCouldHaveWrittenAreReadInPlace) {
  EXPECT_EQ(UntrustedResourcesReason(resources_), "");
  // Each change is undone at the end of the loop except the removal of the whole folder, which
  // therefore comes last.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string reason;
  } cases[] = {
      {"a file of the user",
       [&] { ASSERT_EQ(chown((resources_ + "/config.xml").c_str(), kNobody, kNobody), 0); },
       resources_ + "/config.xml belongs to user 65534"},
      {"a file others may write", [&] { chmod((resources_ + "/config.xml").c_str(), 0666); },
       resources_ + "/config.xml is writable by others"},
      {"a folder above of the user",
       [&] { ASSERT_EQ(chown((root_ + "/Downloads").c_str(), kNobody, kNobody), 0); },
       root_ + "/Downloads belongs to user 65534"},
      {"a link among the files",
       [&] { symlink("/etc/passwd", (resources_ + "/extra_ca.pem").c_str()); },
       resources_ + "/extra_ca.pem is neither a file nor a folder"},
      {"no folder", [&] { std::filesystem::remove_all(resources_); },
       resources_ + " cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // rfind with position 0 can match only at the start, so more text may follow the expected
    // reason.
    EXPECT_EQ(UntrustedResourcesReason(resources_).rfind(c.reason, 0), 0u)
        << UntrustedResourcesReason(resources_);
    // Back as root laid it out.
    chmod((resources_ + "/config.xml").c_str(), 0644);
    chown((resources_ + "/config.xml").c_str(), 0, 0);
    chown((root_ + "/Downloads").c_str(), 0, 0);
    unlink((resources_ + "/extra_ca.pem").c_str());
  }
}

// The copy holds the files as they were when it was made, in a folder only
// root may enter; what changes in the original later does not reach it.
TEST_F(PinnedResourcesTest, TheCopyIsRootsOwnAndKeepsWhatItTook) {
  // With this owner the check would refuse the folder; the copy goes through all the same.
  ASSERT_EQ(chown(resources_.c_str(), kNobody, kNobody), 0);
  const std::string parent = temp_ / "tmp";
  mkdir(parent.c_str(), 01777);
  // mkdir's mode is cut by the umask, chmod's is not.
  chmod(parent.c_str(), 01777);
  std::string error;
  std::optional<std::string> copy = CopyResourcesPrivately(resources_, parent, &error);
  ASSERT_TRUE(copy) << error;
  EXPECT_EQ(copy->rfind(parent + "/vandry-resources-", 0), 0u) << *copy;
  const testsupport::FileFacts folder = testsupport::Inspect(*copy);
  EXPECT_EQ(folder.mode, 0700u);
  EXPECT_EQ(folder.uid, 0u);
  EXPECT_EQ(testsupport::ReadFile(*copy + "/config.xml"), "<config/>");
  EXPECT_EQ(testsupport::Inspect(*copy + "/code_signing_anchor.pem").mode, 0600u);
  EXPECT_FALSE(testsupport::Inspect(*copy + "/resources").exists);  // the page stays behind

  testsupport::WriteFile(resources_ + "/code_signing_anchor.pem", "swapped");
  EXPECT_EQ(testsupport::ReadFile(*copy + "/code_signing_anchor.pem"), "anchor");

  // Nothing is read through a link, and a refused copy leaves nothing.
  symlink("/etc/shadow", (resources_ + "/extra_ca.pem").c_str());
  EXPECT_FALSE(CopyResourcesPrivately(resources_, parent, &error));
  EXPECT_EQ(error, resources_ + "/extra_ca.pem is neither a file nor a folder");
  // Without this the next refusal would come from the link, not from the size.
  unlink((resources_ + "/extra_ca.pem").c_str());
  // One byte over the limit of 4194304, so the refusal comes from reading and not from listing.
  testsupport::WriteFile(resources_ + "/huge", std::string((4 << 20) + 1, 'x'));
  EXPECT_FALSE(CopyResourcesPrivately(resources_, parent, &error));
  size_t left = 0;
  // The first copy is still there and is left out of the count; anything else would be a folder
  // that a refused copy left behind.
  for (const auto& entry : std::filesystem::directory_iterator(parent))
    left += entry.path().string() != *copy;
  EXPECT_EQ(left, 0u);

  // A bundle without resources: an empty copy.
  std::optional<std::string> empty = CopyResourcesPrivately(root_ + "/none", parent, &error);
  ASSERT_TRUE(empty) << error;
  EXPECT_TRUE(std::filesystem::is_empty(*empty));
}

}  // namespace
}  // namespace platform
