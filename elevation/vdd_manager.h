#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/elevation.h"
#include "nelvoutils/nelvo_events.h"
#include "nelvoutils/posix_thread.h"

// Launches the maker's desktop service (TDS) and desktop client (TVD) for the
// run; owned by the application context, used in the windowed parent and by
// the launch-only start. Both programs get the run's mode and workflow ids;
// the service also a fresh Install Helper pipe (re-pointed with REINIT on the
// workflow's bridge), the product information file and the deep links, and is
// then watched for its asynchronous products' progress (a period of 120 s
// that every progress message starts anew). A client launch waiting for the
// UI starts it hidden and then once visible, after the apps-loaded message or
// 20 s.
//
// Launches start the program as the console user: from root with every id
// dropped and the user's environment, otherwise as this process.
//
// Threads: the launches run on the workflow thread (the launch-only start and
// page messages on the main thread, never waiting); the progress wait runs on
// a thread of its own; `resetTDSTimer` and `handleAppsLoadedMsg` come from the
// messaging library's thread. Publishing, signalling and destroying the two
// events take one lock, so a signaller never touches a destroyed event.
class VDDManager : public IVDDManager {
 public:
  static constexpr int64_t kTdsWaitPeriodMs = 120000;
  static constexpr int64_t kAppsLoadedWaitMs = 20000;

  VDDManager();
  // Wakes the progress wait and joins its thread, also while the workflow
  // stays in a state it watches.
  ~VDDManager() override;

  bool launchTDS() override;
  bool launchTVD(bool waitForUILoadComplete, bool reinitInstallHelper, bool launchInSilentMode,
                 bool isNeedToSendProductInfoXMLPath) override;
  bool launchTVDAfterInstall() override;
  void resetTDSTimer() override;
  bool isProductInfoXmlPassed() override { return productInfoXmlPassed.load(); }
  void handleAppsLoadedMsg() override;

  // The programs' paths (empty when their folder cannot be had).
  static std::string tdsPath();
  static std::string tvdPath();

  // A hidden client launch waits for the apps-loaded message now.
  bool isWaitingForAppsLoaded();

  // Runs between a hidden client launch and the start of its wait.
  void setHiddenLaunchHookForTesting(std::function<void()> hook) { hiddenLaunchHook_ = hook; }

 private:
  void getModeArguments(std::vector<std::string>& arguments);
  void addDeepLinkArguments(std::vector<std::string>& arguments);
  bool getProductXMLArguments(std::vector<std::string>& arguments, bool addSapCode);
  static void tdsWaitingThreadProc(void* manager);
  void waitForTdsProgress();
  std::string currentHelperBridgeName();

  std::atomic<bool> tdsLaunched{false};
  std::atomic<bool> productInfoXmlPassed{false};
  std::string helperBridgeName;              // under eventLock_
  Nelvo_Event_t* tdsTimerEvent = nullptr;    // under eventLock_
  Nelvo_Event_t* appsLoadedEvent = nullptr;  // under eventLock_
  PosixThread tdsWaitingThread{false};
  bool tdsWaitingThreadStarted_ = false;  // by the launching thread; read by the destructor
  std::atomic<bool> stopping_{false};
  std::mutex eventLock_;
  std::function<void()> hiddenLaunchHook_;
};
