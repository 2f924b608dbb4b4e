/*
 * Lays out a machine under a temporary root and points the platform's overrides at it, then undoes
 * both after the test. Set-up creates no context; it only leaves the neighbours for the one a test
 * makes. The overrides outlive a single fixture, so each one set here has to be reset in the
 * teardown.
 */
#include "core/testing/context_fixture.h"

#include <sys/stat.h>

#include "core/application_context.h"
#include "core/testing/lock_sets.h"
#include "platform/console_user.h"
#include "platform/executable_path.h"
#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/privileges.h"
#include "platform/timing.h"

namespace coretest {

void ContextFixture::SetUp() {
  platform::SetRootForTesting(root_.path());
  platform::SetMachineWidePrefixForTesting(root_.path());
  mkdir((root_ / "tmp").c_str(), 0700);
  home_ = root_ / "home";
  mkdir(home_.c_str(), 0755);
  platform::SetConsoleUserForTesting(testsupport::NobodyWithHome(home_));
  // A hundredth of real time: a scaled wait of 10 s takes 0.1 s.
  platform::Timing::SetScaleForTesting(0.01);

  bundleFolder_ = root_ / "Downloads";
  const std::string bundle = bundleFolder_ + "/" + kBundleName;
  testsupport::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
  testsupport::WriteFile(bundle + "/Contents/MacOS/vandry-installer", "program");
  platform::SetExecutablePathForTesting(bundle + "/Contents/MacOS/vandry-installer");
  WriteConfig("PHSP");

  Neighbours neighbours = RecordingNeighbours(record_);
  AdjustNeighbours(neighbours);
  ApplicationContext::setNeighboursForTesting(std::move(neighbours));
  InstallRecordingAnalytics(record_);
}

void ContextFixture::TearDown() {
  // The context goes first, while the root, prefix and executable path it ran with still hold.
  ApplicationContext::destroyInstance();
  // A workflow that ran took its locks on the test's own key folder.
  RemoveInstallationLockSets(platform::MachineWideName("/tmp"));
  // Cleared only after the lock sets are removed, since the prefix is what turns "/tmp" into the
  // test's own folder there.
  platform::SetRootForTesting("");
  platform::SetMachineWidePrefixForTesting("");
  platform::ClearConsoleUserOverride();
  platform::SetExecutablePathForTesting("");
  // Set-up doesn't touch this one; the reset keeps a test's own choice from reaching the next
  // test.
  platform::SetPlainUserForTesting(false);
  platform::Timing::SetScaleForTesting(1);
}

// Replaces the file written by the set-up. Both values go in as they are, so they must already be
// valid XML text.
void ContextFixture::WriteConfig(const std::string& sapCode, const std::string& extraElements) {
  testsupport::WriteFile(
      bundleFolder_ + "/" + kBundleName + "/Contents/Resources/config.xml",
      "<config><sapCode>" + sapCode + "</sapCode>" + extraElements + "</config>");
}

void ContextFixture::MakePreDeliveredLayout() {
  testsupport::WriteFile(bundleFolder_ + "/packages/ApplicationInfo.xml", "<applications/>");
  testsupport::WriteFile(bundleFolder_ + "/products/products.xml", "<Products/>");
  testsupport::WriteFile(bundleFolder_ + "/resources/TalvoQFX.dylib", "library");
}

void ContextFixture::InstallDesktopClient() {
  testsupport::WriteFile(root_ / "opt/Utilities/Talvo Vandry/TVD/Vandry.app/Contents/MacOS/Vandry",
                         "client");
}

// The pointers are taken only once all texts are stored, because growing the vector could move
// them. They hold until the next call. One argument gives three entries with the closing null, and
// ArgumentCount() returns 2.
char** ContextFixture::Arguments(const std::vector<std::string>& arguments) {
  argumentTexts_ = {"vandry-installer"};
  argumentTexts_.insert(argumentTexts_.end(), arguments.begin(), arguments.end());
  argv_.clear();
  for (std::string& text : argumentTexts_)
    argv_.push_back(text.data());
  argv_.push_back(nullptr);
  return argv_.data();
}

}  // namespace coretest
