/*
 * Sets up the far side of a desktop launch for tests and takes it down again. StartInstallHelper
 * launches the helper's double over the child's bridge and chooses the parent's bridge;
 * ConnectInstallHelper adds the handshake on it, while StartMessaging works independently of both.
 * The signing anchor and the bus variable are process-wide, so the destructor undoes them, each
 * only if it was set here.
 */
#include "elevation/testing/desktop_launch_peers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "elevation/elevation_manager.h"
#include "elevation/install_helper_interface.h"
#include "elevation/trellan_wrapper_helper.h"
#include "nelvoutils/comm_bridge.h"
#include "platform/code_signature.h"
#include "testbed/signing/signing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"

namespace elevationtest {

// The record paths use the parameter `folder`, not `folder_`: `desktop` and `helper` are declared
// first, so they are built before `folder` is moved from.
DesktopLaunchPeers::DesktopLaunchPeers(std::string root, std::string folder)
    : desktop(folder + "/desktop.jsonl"),
      helper(folder + "/helper.jsonl"),
      root_(std::move(root)),
      folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  // Set explicitly because the mode of a newly created directory depends on the umask.
  chmod(folder_.c_str(), 0700);
  EXPECT_EQ(chown(folder_.c_str(), kConsoleUser, kConsoleUser), 0) << folder_;
}

DesktopLaunchPeers::~DesktopLaunchPeers() {
  // `parentBridge_` isn't listed: it is either the caller's, who keeps it, or the same pointer as
  // `ownParentBridge_`, which must be destroyed once.
  for (CommBridge** bridge : {&ownParentBridge_, &childBridge_}) {
    if (*bridge != nullptr)
      InstallHelperInterface::destroyCommBridge(*bridge);
  }
  if (bus_ != nullptr)
    unsetenv("VANDRY_FAKE_TRELLAN_BUS");
  bus_.reset();
  if (anchorSet_)
    platform::SetCodeSigningAnchorPath("");
}

void DesktopLaunchPeers::StartInstallHelper(const std::string& pipe, CommBridge* parent) {
  testbed::InstallHelperDouble::Scenario scenario;
  scenario.pipeOwner = kConsoleUser;
  helper.Install(root_, scenario);
  // The child starts only a helper the maker signed.
  platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
  // Set before the first assertion, which may return early, so the anchor is reset even after a
  // failed launch.
  anchorSet_ = true;
  InstallHelperInterface::createCommBridge(childBridge_);
  // A launch that fails says why: the launcher's and the bridge's lines, and
  // what the helper's double recorded.
  ASSERT_TRUE(ElevationManager::launchInstallHelper(childBridge_, pipe)) << Logged() << Dump();
  // Starting the helper isn't enough: the parent can connect only once the pipe exists.
  ASSERT_TRUE(helper.WaitFor("pipeMade")) << Dump();
  if (parent == nullptr) {
    InstallHelperInterface::createCommBridge(ownParentBridge_);
    parent = ownParentBridge_;
  }
  parentBridge_ = parent;
  // The helper made the parent's pipe for the console user, whom the parent
  // here (root) is not.
  parentBridge_->setExpectedPeerUid(kConsoleUser);
}

void DesktopLaunchPeers::ConnectInstallHelper(const std::string& pipe, CommBridge* parent) {
  // A fatal failure inside StartInstallHelper returns only from that function; this wrapper stops
  // here too, before a handshake on a bridge that may still be null.
  ASSERT_NO_FATAL_FAILURE(StartInstallHelper(pipe, parent));
  ASSERT_TRUE(InstallHelperInterface::handshake(parentBridge_, pipe)) << Dump();
}

void DesktopLaunchPeers::StartMessaging() {
  bus_ = std::make_unique<testbed::TrellanBus>(folder_ + "/bus");
  ASSERT_TRUE(bus_->listening()) << bus_->path();
  setenv("VANDRY_FAKE_TRELLAN_BUS", bus_->path().c_str(), 1);
  const std::string library = TrellanWrapperHelper::libraryPath();
  // The library's folder may not exist yet, and a copy left by an earlier test is overwritten.
  std::filesystem::create_directories(std::filesystem::path(library).parent_path());
  std::filesystem::copy_file(build_paths::kFakeTrellan, library,
                             std::filesystem::copy_options::overwrite_existing);
}

const std::string& DesktopLaunchPeers::busPath() const {
  // Gives the returned reference something lasting to refer to before StartMessaging has made a
  // bus.
  static const std::string none;
  return bus_ != nullptr ? bus_->path() : none;
}

std::string DesktopLaunchPeers::Logged() {
  std::string text;
  for (const testsupport::LogCapture::Line& line : testsupport::LogCapture::snapshot())
    text += std::to_string(line.level) + " " + line.subComponent + ": " + line.message + "\n";
  return text;
}

std::string DesktopLaunchPeers::Dump() const {
  // Grouped by program, the desktop's records before the helper's, so the order isn't that of
  // time.
  std::string text;
  for (const auto& record : desktop.Records())
    text += record.toStyledString();
  for (const auto& record : helper.Records())
    text += record.toStyledString();
  return text;
}

}  // namespace elevationtest
