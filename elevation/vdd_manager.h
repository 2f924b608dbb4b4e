#pragma once

#include "core/api/elevation.h"

// Launches the maker's desktop service and desktop client for the run; owned
// by the application context. Until the hand-off subsystem is built its
// operations report that they are not available.
class VDDManager : public IVDDManager {
 public:
  VDDManager() = default;
  ~VDDManager() override = default;

  bool launchTVD(bool waitForUiLoad, bool repointInstallHelper, bool launchSilently,
                 bool passProductInfo) override;
  bool launchTVDAfterInstall() override;
};
