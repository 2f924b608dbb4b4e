#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/trellan/trellan_bus.h"

class CommBridge;

namespace elevationtest {

// What the desktop service's and client's launches meet, for the launcher's
// tests and the hand-off run: the doubles of both programs and of the Install
// Helper, the elevated child's and the parent's bridges to that helper, and
// the messaging library's stand-in on a bus of its own. The programs run as
// the console user (nobody), so their records and the bus live in a folder
// handed to that user. Everything started here ends with it.
class DesktopLaunchPeers {
 public:
  static constexpr uid_t kConsoleUser = 65534;

  // `root`: the host root the Install Helper is laid out under; `folder`: the
  // records and the bus, made (0700) and handed to the console user.
  DesktopLaunchPeers(std::string root, std::string folder);
  // Closes the bridges and drops the bus; the doubles end with their members.
  ~DesktopLaunchPeers();
  DesktopLaunchPeers(const DesktopLaunchPeers&) = delete;
  DesktopLaunchPeers& operator=(const DesktopLaunchPeers&) = delete;

  // The elevated child's part: it launches the Install Helper, which makes the
  // parent's pipe `pipe` for the console user. The parent's bridge, not yet
  // greeted, is `parent` (a workflow's own, which keeps it), or one made and
  // kept here when null. Fails the test when the helper makes no pipe.
  void StartInstallHelper(const std::string& pipe, CommBridge* parent = nullptr);
  // Both parts: the parent also greets the helper on its pipe.
  void ConnectInstallHelper(const std::string& pipe, CommBridge* parent = nullptr);
  CommBridge* parentBridge() const { return parentBridge_; }

  // The messaging library's stand-in where the wrapper loads it, on a bus in
  // the folder that the library joins (VANDRY_FAKE_TRELLAN_BUS, unset again
  // with this). Fails the test when the bus does not listen.
  void StartMessaging();
  const std::string& busPath() const;
  testbed::TrellanBus* bus() const { return bus_.get(); }

  // Every record of the doubles, for a failure's message.
  std::string Dump() const;
  // The lines logged so far (while the test keeps a LogCapture), one a line
  // with its level and class, for a failure's message.
  static std::string Logged();

  testbed::DesktopProgramDoubles desktop;
  testbed::InstallHelperDouble helper;

 private:
  std::string root_;
  std::string folder_;
  std::unique_ptr<testbed::TrellanBus> bus_;
  bool anchorSet_ = false;
  CommBridge* childBridge_ = nullptr;
  CommBridge* parentBridge_ = nullptr;
  CommBridge* ownParentBridge_ = nullptr;
};

}  // namespace elevationtest
