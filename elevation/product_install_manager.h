#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/elevation.h"
#include "nelvoutils/nelvo_events.h"
#include "nelvoutils/posix_thread.h"

// A status message of the desktop service as the product installation reads
// it. `status` is the number of its name in the status table; the others keep
// their defaults when the message does not carry them.
struct AppsBLStatusMsg {
  int32_t status = 0;
  bool cancelable = true;             // false only for the exact text "false"
  int32_t errorCode = 0;              // of a Failed status
  std::string errorParam;             // conflicting processes, or the product to uninstall
  int32_t totalProgressPercent = -1;  // -1: the message has none
};

// Follows the product installation the desktop service (AppsBL) runs after its
// launch: registers for its status messages and waits for the acknowledgement
// (5 s periods, the registration sent at most 25 times), then watches the
// statuses with a 200 s period that every status restarts; statuses become the
// page's product progress, error and confirmation dialogs and the move to
// POST_PRODUCT_INSTALL, and the user's retry, confirmation and cancel go back as
// action messages. Lost contact ends in the workflow's desktop-service error.
// Runs in the windowed parent; the platform check uses its error table in any
// mode. Owned by the application context.
//
// Threads: `registerWithAppBL` and `productPerformAction` run on the workflow
// thread, `processAppsBLMsg` and what it calls on the messaging library's
// thread, and the two waits on threads of their own. One lock guards the flags,
// the confirmation details and the two events (published, signalled and
// destroyed under it); it is never held while sending, waiting or calling out.
// A response wait is joined before the next one starts. `stop` (also run by the
// destructor) ends both waits, which otherwise go on while an installation
// runs, and joins them.
class ProductInstallManager : public IProductInstallManager {
 public:
  static constexpr int64_t kAckWaitMs = 5000;
  static constexpr int32_t kRegistrationRepeats = 24;
  static constexpr int64_t kResponseWaitMs = 200000;

  // Numbers of the desktop service's status names (the table keeps its
  // spelling, "Finsihing" included).
  enum Status : int32_t {
    kWaiting = 0,
    kExtracting = 1,
    kFailed = 2,
    kCancelling = 3,
    kCancelled = 4,
    kInProgress = 5,
    kFinishing = 6,
    kCompleted = 7,
    kNeedConfirmation = 8,
    kAlreadyInstalled = 9,
  };

  // The waits, as the period hook names them.
  enum class Wait { kAcknowledgement, kResponse };

  ProductInstallManager();
  ~ProductInstallManager() override;

  void productPerformAction(int32_t action) override;
  void registerWithAppBL() override;
  void resetAppsBLTimer() override;
  void processAppsBLMsg(int32_t type, const std::string& text) override;
  void updateCancelButtonState(bool enabled) override;
  void getErrorStringKey(int32_t code, const std::string& parameter) override;
  bool isErrorOrConfirmationShown() override;
  void stop() override;

  void handleInstallStatusMsg(const AppsBLStatusMsg& statusMsg);
  void askForConfirmation(const AppsBLStatusMsg& statusMsg);
  void deregisterFromAppBL();
  void startAppsBLResponseThread();

  // Reads a status message of the configured product and the command
  // "install" into `statusMsg`; false (logged) when it is not one to handle.
  bool parseStatusMsg(const std::string& text, AppsBLStatusMsg& statusMsg);
  // Reads a confirmation's details; false when it has no usable "continue"
  // button.
  bool parseConfirmationMsg(const std::string& text, AppsBLStatusMsg& statusMsg);

  // The current state is INSTALLING_ASYNC_PRODUCT, INSTALL_PRODUCT or
  // INSTALLING_PRODUCT.
  static bool isProductInstallRunning();

  // The confirmation details the last confirmation left.
  struct ConfirmationDetails {
    std::string confirmationID;
    std::string confirmationVersion;
    std::string confirmationType;
    std::string continueButtonID;
  };
  ConfirmationDetails confirmationDetails();

  // Runs on a waiting thread each time it has opened a period (its event is
  // published), before it waits; `period` counts from 0 per thread.
  void setPeriodHookForTesting(std::function<void(Wait wait, int period)> hook) {
    periodHook_ = std::move(hook);
  }

 private:
  static void ackThreadProc(void* manager);
  static void responseThreadProc(void* manager);
  void appsBLAckWaitingThreadProc();
  void appsBLResponseWaitingThreadProc();
  // One period of a wait: makes an event, publishes it in `slot`, waits on it
  // and destroys it. The result of the wait, or -1 when no period was opened
  // (stopping, the response wait no longer wanted, no event to be had).
  int waitOnePeriod(Nelvo_Event_t* ProductInstallManager::*slot, int64_t milliseconds, Wait wait,
                    int period);
  bool stopping() const { return stopping_.load(); }
  void send(const std::string& name, const std::string& data);
  // Sends the registration; only an acknowledgement after it counts.
  void sendRegistration();

  std::unordered_map<std::string, int32_t> statusNames;  // read-only after construction

  std::mutex lock_;  // guards the members up to `acknowledged_`
  Nelvo_Event_t* responseTimerEvent = nullptr;
  Nelvo_Event_t* ackEvent = nullptr;
  bool responseThreadRunning = false;
  bool errorShown = false;
  bool confirmationPending = false;
  ConfirmationDetails confirmation_;
  bool ackWaitRunning_ = false;
  // The service acknowledged the latest registration: an acknowledgement can
  // come before the wait's period is open, and is kept for it.
  bool acknowledged_ = false;

  // Thread starts and joins come from the workflow, messaging and teardown
  // threads: one at a time.
  std::mutex threadsLock_;
  PosixThread responseThread{false};
  PosixThread ackThread{false};

  std::atomic<bool> stopping_{false};
  std::function<void(Wait, int)> periodHook_;
};
