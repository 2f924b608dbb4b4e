#pragma once

// Launches the maker's desktop service and desktop client for the run; owned
// by the application context. Only the operations the program entry calls are
// declared so far; until the hand-off subsystem is built they report that they
// are not available.
class VDDManager {
 public:
  VDDManager() = default;
  virtual ~VDDManager() = default;
  VDDManager(const VDDManager&) = delete;
  VDDManager& operator=(const VDDManager&) = delete;

  // Starts the installed desktop client: waiting for its window to load or
  // not, re-pointing the Install Helper or not, without a window or with one,
  // and passing the product information file or not. True when it started.
  virtual bool launchTVD(bool waitForUiLoad, bool repointInstallHelper, bool launchSilently,
                         bool passProductInfo);
};
