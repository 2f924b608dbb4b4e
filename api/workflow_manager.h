#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/records/workflow_shared_state.h"
#include "api/records/workflow_snapshot.h"
#include "api/records/workflow_states.h"

class CommBridge;

// The workflow operations the neighbours call: the shared state words and
// record, errors and dialogs, keeping the other process in step, and the
// flags the hand-off sets. `WorkflowManager` implements it; every operation
// may be called from any thread.
class IWorkflowManager {
 public:
  IWorkflowManager() = default;
  virtual ~IWorkflowManager() = default;
  IWorkflowManager(const IWorkflowManager&) = delete;
  IWorkflowManager& operator=(const IWorkflowManager&) = delete;

  // Starts the workflow thread (the windowed run's page does, once it is
  // ready); true when it runs, also when it ran already.
  virtual bool StartWorkflow() = 0;

  // The shared words, written whole by any thread.
  virtual WorkflowStateId getCurrentState() const = 0;
  virtual void setCurrentState(WorkflowStateId state) = 0;
  virtual int32_t getCurrentUIAction() const = 0;
  virtual void setCurrentUIAction(int32_t action) = 0;
  // 0, the last installer error code, or 215 after the user quit.
  virtual int32_t getExitCode() const = 0;
  virtual void setExitCode(int32_t code) = 0;
  virtual void setCurrentScreen(int32_t screen) = 0;
  virtual int32_t getCurrentScreen() const = 0;
  // Shows the percent on the page only when it grew.
  virtual void setTVDProgress(int32_t percent) = 0;

  // The shared record: texts are cut to their areas on a UTF-8 boundary.
  virtual void setErrorDetail(const std::string& text) = 0;
  virtual void setErrorCode(const std::string& text) = 0;
  virtual void setFailedUrl(const std::string& url) = 0;
  // Clears the error texts and the failed URL; a pending "dialog up" becomes 0.
  virtual void clearError() = 0;
  // A consistent copy, and a change made under the record's lock (`change`
  // must not call back into the manager).
  virtual WorkflowSharedState sharedState() const = 0;
  virtual void modifySharedState(const std::function<void(WorkflowSharedState&)>& change) = 0;
  virtual ProgressSharedState progressState() const = 0;
  virtual void setProgressState(const ProgressSharedState& progress) = 0;
  // The current error's description (this process only; `clearError` clears
  // it), and the snapshot the analytics wrappers send from.
  virtual void setErrorDescription(const std::string& text) = 0;
  virtual WorkflowSnapshot snapshot() const = 0;

  // Keeping the other process in step: a record is sent (packets 6 and 8)
  // only when it changed; a received one becomes live record and snapshot.
  virtual void syncWorkflowState() = 0;
  virtual bool applyWorkflowState(const std::string& payload) = 0;
  virtual void syncProgressState() = 0;
  virtual bool applyProgressState(const std::string& payload) = 0;

  // Errors and dialogs: the error's dialog (windowed) or its line and the end
  // of the run (silent).
  virtual void handleError(int32_t code, bool showRetry) = 0;
  virtual void showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                              const std::string& codeText, const std::string& parameter,
                              const std::string& titleKey, const std::string& moreInfoLink,
                              bool appendParamsAtEnd, const std::vector<std::string>& fixes,
                              int32_t kind, const std::string& additionalDescription) = 0;
  virtual void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                                     const std::string& codeText, int32_t kind,
                                     const std::string& parameter, int32_t buttonSet) = 0;
  // The desktop service could not be reached or stopped answering; `reason`
  // goes with the analytics error event.
  virtual void handleTDSConnectionError(const std::string& reason) = 0;
  // A network failure: on the sign-in screens sign-in starts again (three
  // times), otherwise the network error's dialog, with `failedUrl` (cut to its
  // field) and the download network's state.
  virtual void handleNetworkError(const std::string& failedUrl) = 0;

  // The error code a log collection carries (under the record's lock).
  virtual void setLctErrorCode(const std::string& code) = 0;
  virtual std::string getLctErrorCode() const = 0;

  // Set while a log collection started from a quit dialog runs.
  std::atomic<bool> logCollectionRunning{false};
  // Set by the desktop client's launch: the terminating state then loads its
  // launch agent and starts the clean-up copy.
  std::atomic<bool> launchAgentPending{false};
  // The pipe bridge to the Install Helper, made and destroyed by the Install
  // Helper's interface; null while there is none.
  std::atomic<CommBridge*> installHelperBridge{nullptr};
};
