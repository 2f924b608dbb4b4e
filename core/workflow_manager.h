#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/application_context.h"
#include "api/records/workflow_shared_state.h"
#include "api/records/workflow_states.h"
#include "api/workflow_manager.h"
#include "core/qfx_library.h"
#include "core/workflow_step_signal.h"
#include "nelvoutils/posix_thread.h"
#include "services/tvd_application.h"

class IApplicationContext;
class SystemLevelSemaphore;
struct Neighbours;
namespace NelvoUtils {
class SystemLevelMutex;
}

// How far taking the installation locks got.
enum InstallerLockState : int32_t {
  LOCK_STATE_NONE = 0,
  LOCK_STATE_BOOTSTRAPPER_BUSY = 2,
  LOCK_STATE_ZEQ_LOCK_FAILED = 3,
  LOCK_STATE_PLOV_RUNNING = 4,
  LOCK_STATE_TX_RUNNING = 5,
  LOCK_STATE_KOZ_RUNNING = 6,
  LOCK_STATE_ACQUIRED = 7,
  LOCK_STATE_RELEASED = 8,
};

// The identifiers that name the installation locks machine-wide, on the
// system-wide locks keyed on "/tmp". The bootstrapper mutex (the effective
// user's own, SystemLevelMutex::Sharing::kUser) is tried 4 times
// 300 ms apart (8 times 1 s apart after the user's retry), and when busy the
// run hands over to the running bootstrapper without an error. The ZEQ
// semaphore is taken by windowed runs only (error 81); PLOV and TX are probed
// (TX not in rvk mode; error 81, detail "DepWorkflow" and the names), KOZ too
// (error 82 with retry). The desktop-client installation semaphore outlives
// the other two. A failure gives back what was taken.
namespace InstallationLockId {
constexpr int kBootstrapper = 36875944;
constexpr int kZeq = 1133816989;
constexpr int kTvdInstallation = 19791198;
constexpr int kPlov = 2097308744;  // probed only
constexpr int kTx = 1724655217;    // probed only
constexpr int kKoz = 8744545;      // probed only, a semaphore of 255 units
}  // namespace InstallationLockId

// Carries one installation through the workflow's states on a thread of its
// own until the run's terminate flag is set: a step follows at once when the
// state or the UI action changed since the last one, otherwise after the 50 ms
// period or the next change, whichever comes first. Owned by the
// application context, which it reaches only as its `IApplicationContext`; every process of a run
// has one and runs the same state table, each the states its flags give it. The shared record is
// kept in step with the other process through the gateway.
//
// A step skips a parent-only state in the elevated child; an unprivileged
// process skips an administrator-only state while the gateway is starting or
// connected, and moves to FATAL_ERROR_STATE (error 1, detail
// "OtherProcessInactive" + the gateway's failure tag) when it is not. The
// terminating states wait for a running log collection in the parent, then
// set terminate and give the locks back.
//
// Threads: the workflow thread performs the steps; the main thread, the
// gateway's reader and the install threads write the state and the UI action
// (atomic words) and the other record fields (under one lock, as whole-record
// copies are).
class WorkflowManager : public IWorkflowManager {
 public:
  using Handler = void (WorkflowManager::*)();

  // `owner` (the application context) and `neighbours` (the temporary-folder
  // checks the error dialogs ask) outlive the manager; the owner's terminate
  // flag ends the workflow thread.
  WorkflowManager(IApplicationContext& owner, const Neighbours& neighbours);
  // Joins the workflow thread; gives back the locks still held.
  ~WorkflowManager() override;

  // Starts the workflow thread at ACQUIRE_LOCKS (the test workflow at
  // SHOW_WELCOME_SCREEN); true when it runs (also when it ran already).
  bool StartWorkflow() override;
  // Joins the workflow thread when it runs; returns the run's exit code.
  virtual int32_t waitForWorkflowThread();
  // Joins the package-install library's download and install steps, which
  // end on their own once the run's terminate flag is set; they report
  // through the view mediator and the analytics wrappers.
  void waitForLibrarySteps();

  // For a pre-delivered installer: keeps the path of the delivered application
  // description and reads the desktop client's version and platform from it.
  // False for an empty path.
  virtual bool initializeApplicationXML(const std::string& path);

  // One step of the workflow: the process filter, the pending UI action, then
  // the state's handler.
  void runCurrentState();
  // Performs the pending UI action; false stops the step.
  bool executeUIAction();
  void continueAfterAction();
  void clearError() override;
  void requestQuit();
  bool quitWorkflow();
  // A run without a page asked to end (a signal): the next step quits as the
  // page's confirmed quit does (exit code 215 unless the run has one); a
  // failure meanwhile of what the cancel ended is not the run's error. False,
  // and nothing done, once the run is at its end.
  bool requestCancel();
  bool cancelRequested() const { return cancelRequested_.load(); }

  // The shared words.
  WorkflowStateId getCurrentState() const override { return state_.load(); }
  void setCurrentState(WorkflowStateId state) override { state_.store(state); }
  int32_t getCurrentUIAction() const override { return uiAction_.load(); }
  void setCurrentUIAction(int32_t action) override;
  // The run's exit code: 0, the last installer error code, or 215 after the
  // user quit.
  int32_t getExitCode() const override;
  void setExitCode(int32_t code) override;

  void setCurrentScreen(int32_t screen) override;
  int32_t getCurrentScreen() const override;
  // Shows the percent on the page only when it grew.
  void setTVDProgress(int32_t percent) override;
  void setErrorDetail(const std::string& text) override;
  void setErrorCode(const std::string& text) override;
  void setFailedUrl(const std::string& url) override;
  // A consistent copy of the live record, and a change made under its lock
  // (`change` must not call back into the manager).
  WorkflowSharedState sharedState() const override;
  void modifySharedState(const std::function<void(WorkflowSharedState&)>& change) override;
  ProgressSharedState progressState() const override;
  void setProgressState(const ProgressSharedState& progress) override;
  void setErrorDescription(const std::string& text) override;
  WorkflowSnapshot snapshot() const override;

  // Keeping the other process in step.
  void syncWorkflowState() override;
  bool applyWorkflowState(const std::string& payload) override;
  void syncProgressState() override;
  bool applyProgressState(const std::string& payload) override;

  // Errors and dialogs.
  void handleError(int32_t code, bool showRetry) override;
  void showErrorAlert(const std::string& messageKey, int32_t buttonSet, const std::string& codeText,
                      const std::string& parameter, const std::string& titleKey,
                      const std::string& moreInfoLink, bool appendParamsAtEnd,
                      const std::vector<std::string>& fixes, int32_t kind,
                      const std::string& additionalDescription) override;
  void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                             const std::string& codeText, int32_t kind,
                             const std::string& parameter, int32_t buttonSet) override;
  void showUpdateRequiredAlert(const std::string& codeText,
                               const std::vector<std::string>& details);
  void handleNetworkError(const std::string& failedUrl) override;
  void getNetworkErrorKey(std::string& messageKey, std::vector<std::string>& fixes);

  // The installation locks.
  bool acquireInstallerLocks();
  bool waitForBootstrapperLock();
  bool acquireBootstrapperLock();
  bool acquireTVDInstallationLock();
  bool releaseLocks(bool keepInstallationLocks);
  int32_t getLockState() const { return lockState_.load(); }
  bool isFirstLockAttempt() const { return firstLockAttempt_.load(); }

  // The clean-up copy started at the end of a run: its arguments (volume,
  // this process, the downloaded image); false without a mounted volume.
  bool getRelaunchArguments(std::vector<std::string>& arguments);
  // Copies the running bundle into a new marked folder under the temporary
  // folder; the copy's executable, or empty on failure.
  std::string copyAppToTempLocation();
  // Starts the copy with the arguments, without waiting for it.
  void relaunchFromTempLocation();

  // Handlers.
  void handleAcquireLocks();
  void handleCheckGeneralSystemRequirements();
  void handleCheckForProxy();
  void handleCheckForNetwork();
  void handleCheckForPlatformCompatibility();
  void handleCheckProductSystemRequirements();

  // From the welcome page to the main page (core/workflow_signin_states.cc).
  void handleShowWelcomeScreen();
  void handleStartSigninWorkflow();
  void handleSigninComplete();
  void handleShowGdprScreen();
  void handleGdprScreenShown();
  void handleShowMainScreen();
  // The data-collection notice's preferences: the user's application
  // support folder + "Talvo/PII/com.talvo.pii.prefs" (empty when it has
  // none). Shown: the file loads and its "piiNoticeShown" is "YES" in any
  // case; a folder at the path is removed and reads as not shown. Saving
  // writes the seven properties atomically, for the console user (0700
  // folders, a 0600 file, theirs when this process is root, no link above
  // it); a failure is only logged.
  static std::string piiNoticePath();
  bool isPIINoticeShown();
  void savePIINotice();

  // The desktop client's download (core/tvd_install_states.cc).
  void handleDownloadTVDApplicationXml();
  void handleDownloadAndLoadQFX();
  // The library step, on the download thread: the library obtained, checked
  // and loaded moves the run on to INSTALL_TVD.
  void handleDownloadQFXState();
  // Obtains the package-install library (the pre-delivered one, an
  // up-to-date machine copy, or the bootstrapper package's), checks its
  // signature and loads it; a failure raises its error.
  bool validateQFXLibrary();
  // The progress bar's shares for the desktop client, the desktop service's
  // set-up and the product, from the desktop client's size.
  void updateInstallWeightage(int64_t tvdSize);
  // Where the package-install library is looked for and loaded.
  const QFXLibrary& qfxLibrary() const { return qfxLibrary_; }

  // The desktop client's installation (core/tvd_install_states.cc): the
  // install thread started, the library's progress answered, then the
  // Install Helper started and the parent handed over to.
  void StartInstallWorkflow();
  void handlePostTVDInstallAdmin();
  // The install thread's body: one install by the loaded library.
  void installThreadProc();
  // Whether an install thread has started and not yet finished its body: its
  // last state change comes after the step's state has left INSTALLING_TVD.
  bool installThreadActiveForTesting() const { return installThreadActive_.load(); }
  // The callback handed to the library, called on its threads: answers for
  // the manager whose install runs (-1 without a record or install).
  static int32_t qfxProgressCallback(QFXProgressRecord* record);
  // This manager's answer to one progress record: by the quit stage first,
  // then by the record's kind.
  int32_t handleQFXProgress(QFXProgressRecord* record);
  // The hosted-event name of a library status, or the code in decimal.
  std::string getQFXStatusName(int32_t code);
  // Milliseconds (or seconds) since the install start for
  // EventName::kInstallEnd, since the download start for any other
  // name; empty when that start is not set or not in the past.
  std::string getElapsedTimeText(const std::string& eventName, bool inMilliseconds);

  // Records the executable of the product when it was installed from the
  // platform's application store (the catalogue's bundle identifier), with
  // its events.
  void detectAppStoreProduct();
  // That executable; empty when there is none.
  std::string getAppStoreLaunchPath() const;

  // The desktop client's application record: its version and platform from a
  // pre-delivered layout or from the package service's description. Written
  // and read on the workflow thread, and by start-up before it runs.
  TvdApplication tvdApplication;

  // The state table as registered.
  std::string stateName(WorkflowStateId state) const;
  std::string screenName(int32_t screen) const;
  bool hasHandler(WorkflowStateId state) const { return handlers_.count(state) != 0; }

  // The hand-off (core/handoff_states.cc): the parent after the desktop
  // client's installation, the desktop service and the product, the
  // completion page and the desktop client's launch.
  void handlePostTVDInstallParent();
  void handleLaunchTDS();
  void handleInstallAsyncProduct();
  void handleInstallProduct();
  void handlePostProductInstall();
  void handleLaunchVDD();
  // Starts the product found installed from the application store (which no
  // transition enters; it is set directly).
  void handleLaunchAlreadyInstalledProduct();
  // The desktop service could not be reached: an in-app installer shows the
  // no-progress dialog (PRODUCT_INSTALL_ERROR) and launches the desktop
  // client; any other goes on to POST_PRODUCT_INSTALL. Also called by the
  // product-install manager's waiting threads.
  void handleTDSConnectionError(const std::string& reason) override;
  // FATAL_ERROR_STATE and TERMINATE_ZEQ: waits (in the parent) for a log
  // collection, leaves the task bar, and after a launch of the desktop client
  // starts its launch agent and the clean-up copy; then submits the survey
  // (parent), sets terminate, hides the window, gives the locks back and
  // quits.
  void handleTerminate();
  // The desktop client's launch agent: known folder 2 (made when missing) +
  // "/../LaunchAgents/com.talvo.TalvoVandry.plist"; empty when that folder
  // cannot be had.
  static std::string launchAgentPath();
  // Starts, once and detached, the program the agent's property list names,
  // as the console user (from root) or as this process's user; a missing
  // file, a missing user or a list naming no program starts nothing.
  void loadLaunchAgent();

  // The error code a log collection carries (written by the quit dialog's
  // handler, read when the collection is asked for).
  void setLctErrorCode(const std::string& code) override;
  std::string getLctErrorCode() const override;

 private:
  static void workflowThreadProc(void* self);
  // The asynchronous install is supported and the desktop client was
  // installed in this run.
  bool isAsyncInstallPending();
  static void downloadThreadProc(void* self);
  static void installThreadTrampoline(void* self);
  // Runs the loaded library's workflow on the desktop client's application
  // node (with the pre-delivered source's path when there is one): the
  // library's status, 1 when it lacks the function.
  int32_t runLibraryInstall();
  // A copy of the context's proxy credentials the library may point at:
  // kept until the install thread has ended, as the library may still read
  // it.
  const IApplicationContext::ProxyCredentials& keepProxyCopy();
  // The library's status document into the analytics, when it has one; its
  // summary (empty without one).
  std::string takeQFXStatus(std::map<std::string, std::string>& params);
  void setQuitStage(int32_t stage);
  // The run has ended: the user quit, or it reached its terminating state or
  // its teardown. Read with recordMutex_ held, as the quit writes its code and
  // state under it.
  bool hasEndedLocked() const;
  // Ends the run in FATAL_ERROR_STATE with `code`. The code (and, windowed,
  // the dialog) is recorded before the state is: the workflow thread may run
  // that state's teardown, which reads them, the moment it is set.
  void raiseFatalError(int32_t code);
  // An error's code, retry flag and (windowed) dialog, with recordMutex_ held.
  void recordErrorLocked(int32_t code, bool showRetry);
  void initStateTable();
  void initScreenTable();
  WorkflowSharedState liveLocked() const;  // with recordMutex_ held
  void storeLiveLocked(const WorkflowSharedState& record);
  // Sets the action from `expected` to `desired` only when it still is
  // `expected`, with the setter's log line.
  bool replaceUIAction(int32_t expected, int32_t desired);
  void releaseLocksOnFailure();

  IApplicationContext& owner_;
  const Neighbours& neighbours_;
  // Declared before the words whose changes it counts.
  StepSignal stepSignal_;
  SignalledWord<WorkflowStateId> state_{STATE_NONE, stepSignal_};
  SignalledWord<int32_t> uiAction_{UI_ACTION_NONE, stepSignal_};
  std::atomic<bool> cancelRequested_{false};

  mutable std::mutex recordMutex_;
  WorkflowSharedState live_;  // state and uiAction live in the atomics above
  WorkflowSharedState snapshot_;
  ProgressSharedState progress_;
  ProgressSharedState progressSnapshot_;

  std::map<WorkflowStateId, std::string> stateNames_;
  std::map<int32_t, std::string> screenNames_;
  std::unordered_map<WorkflowStateId, Handler> handlers_;

  std::string lctErrorCode_;        // under recordMutex_
  std::string appStoreLaunchPath_;  // under recordMutex_
  std::string errorDescription_;    // under recordMutex_
  std::atomic<int32_t> networkRetries_{0};
  // The user was signed in when the welcome state ran.
  std::atomic<bool> signedInAtStart_{false};

  std::mutex locksMutex_;
  std::atomic<int32_t> lockState_{LOCK_STATE_NONE};
  std::atomic<bool> firstLockAttempt_{true};
  std::unique_ptr<NelvoUtils::SystemLevelMutex> bootstrapperLock_;
  std::unique_ptr<SystemLevelSemaphore> zeqLock_;
  std::unique_ptr<SystemLevelSemaphore> tvdInstallationLock_;

  // The downloaded or pre-delivered application description.
  std::string applicationXmlPath_;
  QFXLibrary qfxLibrary_;
  // Made and joined by the workflow thread, joined last by the destructor.
  PosixThread downloadThread_;
  PosixThread installThread_;
  std::atomic<bool> installThreadActive_{false};  // from its start until its body returns
  // Milliseconds since the epoch; 0 until set.
  std::atomic<int64_t> downloadStartTime_{0};
  std::atomic<int64_t> installStartTime_{0};
  std::atomic<bool> downloadStarted_{false};
  std::mutex proxyCopiesMutex_;
  std::vector<std::unique_ptr<IApplicationContext::ProxyCredentials>> proxyCopies_;

  PosixThread workflowThread_;
  bool workflowThreadRunning_ = false;  // touched only by the owning (main) thread
};
