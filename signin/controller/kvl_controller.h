#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signin/controller/kvl_app_lib.h"
#include "signin/controller/kvl_controller_map_hander.h"
#include "signin/controller/kvl_controller_request.h"
#include "signin/controller/kvl_sso_handler.h"
#include "signin/controller/workflow_codes.h"
#include "signin/foundation/kvl_app_runtime_config.h"
#include "signin/foundation/workflow_entity.h"
#include "signin/transport/http_rest_response_data.h"

namespace talvo::kvlcontroller {

using kvl::internal::AuthCheckTrigger;

// The application's way into the sign-in library. Building it configures the
// library; every sign-in operation becomes a request that answers at once
// with an id, runs its body on a task of its own (ThreadWrapper::RunAsync) and
// keeps its typed results by id for the caller to fetch; destroying it ends
// all of the library's background work.
//
// Requests made before InitializeWorkflows wait in the request map and run, in
// id order, when it makes the controller ready.
//
// Locks, in this order: the profile lock, the check lock, the request lock
// (the last two process-wide), then the request map's locks and a request's
// own lock; the library's LogMutex last and only around a log write. The few
// leaf locks (callbacks, runtime names, the single-sign-on handler) are taken
// alone. Application callbacks run on request tasks, with the profile lock
// held when they come from a profile answer: they may read results through
// the request map but must not call operations that take the profile lock.
class KvlController {
 public:
  using Clock = std::chrono::steady_clock;

  // The state word shared by every controller of the process.
  enum State : int32_t {
    kConstructing = 0,
    kConstructed = 1,
    kReady = 2,
    kShutDown = 3,
  };

  // `facade` stands in for the library's facade (tests script it); null uses
  // KvlAppLibFacade.
  explicit KvlController(const kvl::KvlAppLibConfig& config,
                         std::unique_ptr<kvl::IKvlAppLib> facade = nullptr);
  // Shuts down in a fixed order and joins every task it started; pending
  // requests never run. Returns once running request bodies have ended, which
  // the cancellation of the library's HTTP requests hastens.
  ~KvlController();
  KvlController(const KvlController&) = delete;
  KvlController& operator=(const KvlController&) = delete;

  // The process-wide words and locks.
  static int32_t GetStateWord();
  static std::mutex& RequestLock();
  static std::mutex& CheckLock();

  // Makes a request of typed kind T (TypedRequest<R>) whose body gets the
  // request id, and runs it now when the controller is ready; 0 once the
  // controller is shut down. Two members: R = ProfileApiResult and
  // R = AccessTokenApiResult.
  template <class R, class T>
  uint64_t ExecuteRequest(RequestDataAPI api, RequestCallback dataCallback,
                          RequestCallback workflowCallback, std::function<void(uint64_t)> body);
  // A request (kind 11) that hands the application the locally generated
  // workflow for `code`; 0 once shut down.
  template <class R>
  uint64_t ShowLSWForCode(kvl::KvlStatusCode code);
  // Plans the next profile refresh at `deadline` and wakes the check loop.
  void EnableProfileRefresh(Clock::time_point deadline);
  // Runs a request once more (continuing it after its workflow): under the
  // request lock, unless shut down, runs it; with `sameRun` its body sees the
  // run count of the run before (one is taken off first).
  // The previous run's future is released after the lock, so a previous run
  // still waiting for the check lock cannot deadlock against a holder of the
  // check lock that wants the request lock. Must not be called from the
  // request's own task.
  void RunRequestAgain(const std::shared_ptr<Request>& request, bool sameRun);

  // Workflows.
  // Makes the controller ready: the application's name, locale (checked) and
  // version go to the library, a new single-sign-on handler replaces the old
  // one, and the pending requests run. With `startChecks`, the recurring
  // check starts afterwards, outside the request lock (the check lock comes
  // before it).
  void InitializeWorkflows(const kvl::internal::KvlAppRuntimeConfig& config, bool startChecks);
  // `locale` when it reads "ll_CC" (lower-case language, upper-case country),
  // else "en_US" with an error line.
  void GetApplicableLocale(const std::string& locale, std::string& applicable);
  // A headed application (callback set) gets the workflow; a headless one a
  // data notification instead.
  void NotifyWorkflowBeforeData(const std::shared_ptr<Request>& request,
                                const RequestCallback& callback, const std::string& workflow);
  // Records the workflow for the request (rewritten to a jump address when it
  // asks to be reached authenticated) and calls `callback` with the request
  // id; an unreadable workflow is dropped with two log lines.
  void NotifyWorkflow(const std::shared_ptr<Request>& request, const RequestCallback& callback,
                      const std::string& workflow);
  void UpdateWorkflowWithJumpUrl(kvl::internal::WorkflowEntity& workflow);
  // The one-line workflow document shown for 102, 103 and 503; empty for any
  // other status. `profileLockHeld` says whether the caller holds the profile
  // lock (taken here otherwise).
  std::string GenerateLSW(kvl::KvlStatusCode status, const std::shared_ptr<Request>& request,
                          bool profileLockHeld);
  std::string BuildLSWQuery(WorkflowCode code, uint64_t expiry, bool again, bool profileLockHeld);
  // The e-mail address of the user the current profile names; empty when none.
  std::string GetCurrentUserEmail(bool profileLockHeld);

  // Notifications.
  // Calls `callback` with the request id unless shut down, the request lets
  // no data notification through or the callback is empty; counts it first.
  void NotifyData(const std::shared_ptr<Request>& request, const RequestCallback& callback);
  // The request's own data callback, then the controller's.
  void NotifyProfileData(const std::shared_ptr<Request>& request);

  // Profile requests.
  // The constructor's task: the profile an earlier run kept becomes the
  // current one while none was accepted (406 read as 0; a status outside the
  // known set is not used), and its refresh interval, when not 0, is adopted.
  void GetCachedProfile();
  // Sets the application's callbacks (headed with a workflow callback),
  // waits at most `waitMs` (nominal) for the stored profile, asks for the
  // initial profile (run once the controller is ready) and answers the
  // current profile.
  ProfileApiResult InitializeProfileUpdates(RequestCallback dataCallback,
                                            RequestCallback workflowCallback, uint32_t waitMs);
  uint64_t GetInitialProfile();
  uint64_t SignInWithoutSpinner();
  uint64_t SignInInternal(const std::string& workflow, bool spinner);
  // A refresh request (kind 12): its first run asks with a copy of `initial`
  // (else the result attached to the request) and `type`, later runs with
  // the attached result and the signed-in profile when a user is signed in.
  uint64_t GetRefreshProfile(std::shared_ptr<const kvl::WorkflowResult> initial,
                             kvl::GetProfileType type);
  // The call status and the answer's profile result; throws "Bad input data"
  // for an answer without a pointer, which ends only that request's task.
  ProfileApiResult ConvertFromKvlProfileResultInternal(
      const kvl::APIStatusResult<kvl::KvlProfileAnswer>& answer);
  // Starts the recurring check once (later calls only log) and the
  // single-sign-on watching; the refresh stays disabled until an answer plans
  // it.
  void StartRecurringAuthAndProfileChecks();
  // Unless shut down: the next check runs `delaySeconds` (nominal) from now
  // for `cause`, and the check loop is woken.
  void ForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds);
  // The same on a detached thread, for callers that hold the request lock or
  // run on a request task; the destructor waits for such jobs.
  void AsyncForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds);
  void HandleSSOEvent(AuthCheckTrigger cause);
  // Acts on the check cause by the auth state: local sign-out, token
  // invalidation, a refresh with the matching mocked result. Run by the
  // recurring check alone, with the check lock held.
  void HandleTriggeredStateChange();
  void DisableProfileRefresh();
  // The stored principal's device token into `deviceToken`; false, leaving it
  // unchanged, when there is none.
  bool GetPrincipalDeviceToken(std::string& deviceToken);

  // Profile answers.
  // The one place an answer becomes the current profile, data and workflow
  // notifications, the move to the subsequent sequence, or a fallback. Holds
  // the profile lock throughout (its callbacks too), except while it waits
  // (at most 30 s nominal) for the stored profile.
  void ProcessV2Profile(uint64_t id, const ProfileApiResult& result, int32_t type);
  // By response type; false sends ProcessV2Profile to its fallbacks. Profile
  // lock held.
  bool HandleV2Response(uint64_t id, const ProfileApiResult& result,
                        const std::shared_ptr<Request>& request, const RequestCallback& callback,
                        int32_t type);
  // Logs the SHA-1 of the current user's id (never the id), or 0. Profile
  // lock held.
  void LogCurrentUser(const char* context);
  static const char* GetResponseTypeName(int32_t type);
  static const char* GetProfileStatusName(int32_t status);
  // 0 or 402 to 408.
  static bool IsKnownProfileStatus(kvl::KvlStatusCode status);
  // The signed-in user's id in the current profile; empty when none. Takes
  // the profile lock.
  std::string GetCurrentUserId();

  // Access tokens, authorisation results and sign-out.
  // An access-token request (kind 2): its body asks the facade for a token
  // (throttled) and hands the answer to ProcessQisResult. 0 once shut down.
  uint64_t GetQisAccessToken(RequestCallback dataCallback, RequestCallback workflowCallback,
                             bool forceRefresh);
  // The last stored result of an access-token request (the request map's
  // fixed answers before one / for an unknown id; 7 for a request of another
  // kind).
  AccessTokenApiResult GetQisAccessToken(uint64_t id);
  // The same for a profile request; sends a profile ingest event.
  ProfileApiResult GetProfile(uint64_t id);
  // The last workflow handed out for the request; empty when none.
  std::string GetWorkflow(uint64_t id);
  // Stores an access-token answer and notifies by its status. Nothing once
  // shut down.
  void ProcessQisResult(uint64_t id, const AccessTokenApiResult& result);
  // Stores a finished page's result (device token, principal) on the
  // caller's thread; touches no request.
  kvl::APIStatusResult<kvl::ProcessAuthResultApiResult> ProcessAuthorizationResultSync(
      const kvl::WorkflowResult& result);
  // Goes on with the request that handed out the workflow `result` finishes:
  // runs it again, runs it with the result attached, or notifies its
  // callbacks, by the result URL. Must not be called from a request task (a
  // re-run waits for the request's previous run).
  void ContinueRequestAfterWorkflow(const kvl::WorkflowResult& result);
  // Empties the in-memory principal now; a kind-1 request then reports the
  // local sign-out with the current profile.
  void TriggerLocalSignout();
  kvl::KvlStatusCode SetProxyCredentials(const std::string& userName, const std::string& password,
                                         bool saveOnDisk);
  kvl::APIStatusResult<kvl::GetProxyCredentialsApiResult> GetProxyCredentials();
  // The current user's id; a change since the last answer sends a profile
  // event.
  std::string GetCurrentUserGuid();
  // Whether a principal with its device token is stored; a change since the
  // last answer sends a profile event.
  bool HasDeviceToken();
  // The identifier used towards the identity service: 503 when there is none.
  kvl::KvlStatusCode GetQisDeviceId(std::string& deviceId);
  // Outside JSON: the "access_token" / "jump" text member, else empty.
  static std::string ExtractAccessToken(const std::string& tokenResponse);
  static std::string ParseJumpUrl(const std::string& jumpResponse);
  // A jump address that signs the user in on the way to `redirectUri` (the
  // cached access token first, else a forced one); empty when none can be had.
  std::string FetchJumpUrl(const std::string& clientId, const std::string& redirectUri,
                           const std::string& scope, const std::string& responseType,
                           bool throttling = true);
  // Tests only: forgets the last user id and device-token answer, which
  // otherwise live as long as the process.
  static void ForgetRememberedAnswersForTesting();

  // The log upload's task ("RecurringLogPosting"): reads the log control file
  // once, then, until the controller shuts down, serves the size check (every
  // 1800000 ms nominal, the first 5 s or 300 s after the start) with the
  // maximum upload size and the interval upload with the minimum size.
  void RecurringLogPosting();
  // One upload pass over ListLogFiles (PostLogFiles). False only when the
  // pass stopped because the controller is shutting down.
  bool PostLogFile(uint64_t thresholdKb, uint64_t largestFileKb, size_t mostKept);
  // The pass over `files` (in their order): files above `largestFileKb` are
  // deleted unread; when the others reach `thresholdKb` and a token can be
  // had, each non-empty one is posted and deleted once accepted (or refused
  // with 413); at most `mostKept` non-empty files stay, the first in the order
  // going. A file whose size cannot be read is left alone.
  bool PostLogFiles(const std::vector<std::string>& files, uint64_t thresholdKb,
                    uint64_t largestFileKb, size_t mostKept);
  // One POST of a log file's text to the log-upload endpoint with the API
  // key and `accessToken`, 60 s, no retry; the request status (16, nothing
  // sent, when the environment has no log-upload host), `response` filled.
  int32_t PostLogContent(const std::string& body, const std::string& accessToken,
                         kvl::internal::HttpRestResponseData& response);

  // The library's log files a log upload takes: the regular files of the
  // library log folder and of the user's log folder whose names hold
  // "KVLClient_" or "KVLClientWF_" followed by the application id, version
  // and a blank, as full paths in LogFileOrder.
  std::vector<std::string> ListLogFiles();
  // Byte-wise by the text from the first blank of each path; the whole paths
  // when either has none.
  static bool LogFileOrder(const std::string& first, const std::string& second);

  KvlControllerMapHander& GetRequestMap() { return *requestMap_; }
  kvl::IKvlAppLib& GetFacade() { return *facade_; }
  int32_t GetAuthState() const { return authState_.load(); }
  int32_t GetSequence() const { return sequence_.load(); }
  int32_t GetIngestMode() const { return ingestMode_; }
  bool ConfigurationFailed() const { return configFailed_; }
  int32_t GetOpenWorkflowCount() const { return openWorkflowCount_.load(); }
  int64_t GetRefreshInterval() const { return refreshIntervalMs_.load(); }
  bool HasCachedProfileTask() const { return cachedProfileTask_.valid(); }
  int64_t GetCheckInterval() const { return checkIntervalMs_.load(); }
  // Read under the check lock.
  bool HasRecurringCheckTask();
  Clock::time_point GetRefreshDeadline();
  Clock::time_point GetCheckDeadline();
  AuthCheckTrigger GetCheckCause();
  void SetCallbacks(RequestCallback dataCallback, RequestCallback workflowCallback);
  // Tests only: the auth state a trigger finds.
  void SetAuthStateForTesting(int32_t state) { authState_.store(state); }
  RequestCallback GetDataCallback() const;
  RequestCallback GetWorkflowCallback() const;
  // The current profile's status and result, read under the profile lock.
  kvl::KvlStatusCode GetCurrentStatus();
  std::shared_ptr<kvl::GetKvlProfileResult> GetCurrentResult();

 private:
  static std::atomic<int32_t>& StateWord();
  std::string CurrentUserField(const char* key) const;  // profile lock held
  // The refresh interval to plan with: the default for 0.
  int64_t RefreshPlanMs() const;
  Clock::time_point NextRefresh() const;
  // Profile lock held for these three.
  std::shared_ptr<ProfileApiResult> CurrentProfileCopy() const;
  void TakeResult(const ProfileApiResult& result);
  void TakeUserProfile(const ProfileApiResult& result);
  // The recurring check's loop; holds the check lock except while it waits.
  void RunRecurringCheck();
  // Runs `job` on a detached thread the destructor waits for.
  void RunDetachedJob(std::function<void()> job);
  // The continuation's last step for outcomes 0 and 1, request lock held:
  // the future a re-run replaced, for the caller to release after the lock.
  std::shared_future<void> RunContinuation(int32_t outcome, const std::shared_ptr<Request>& request,
                                           const kvl::WorkflowResult& result);

  std::atomic<int32_t> controllerMode_;
  std::mutex ssoLock_;  // leaf: guards the handler pointer
  std::shared_ptr<kvl::internal::KvlSSOHandler> ssoHandler_;
  std::atomic<int32_t> authState_{1};
  int32_t ingestMode_ = 1;
  bool configFailed_ = false;
  std::condition_variable checkCondition_;
  AuthCheckTrigger checkCause_ = kvl::internal::kAuthCheckNone;  // check lock
  Clock::time_point checkDeadline_{};                            // check lock
  std::atomic<int64_t> checkIntervalMs_{0};
  std::atomic<int32_t> sequence_{0};
  mutable std::mutex namesLock_;  // leaf: guards the two names
  std::string appName_;
  std::string locale_;
  std::shared_future<void> cachedProfileTask_;  // waited for by several
  std::future<void> recurringCheckTask_;        // check lock
  mutable std::mutex callbacksLock_;            // leaf: guards the two callbacks
  RequestCallback dataCallback_;
  RequestCallback workflowCallback_;
  std::mutex profileLock_;
  kvl::KvlStatusCode currentStatus_ = kvl::KvlStatusCode::ProfileResultPending;
  std::shared_ptr<kvl::GetKvlProfileResult> currentResult_;
  std::mutex logPostingLock_;
  std::condition_variable logPostingCondition_;
  Clock::time_point nextSizeCheck_{};       // log-posting lock
  Clock::time_point nextIntervalUpload_{};  // log-posting lock
  std::atomic<int64_t> sizeCheckPeriodMs_{1800000};
  // The upload settings; the log upload's task alone writes them.
  std::atomic<uint64_t> uploadIntervalMs_{86400000};
  std::atomic<uint64_t> minimumUploadSizeKb_{500};
  std::atomic<uint64_t> maximumUploadSizeKb_{1000};
  std::atomic<bool> uploadOnSessionStart_{true};
  std::future<void> logPostingTask_;
  Clock::time_point refreshDeadline_{};  // check lock
  std::atomic<int64_t> refreshIntervalMs_{21600000};
  std::atomic<int32_t> openWorkflowCount_{0};
  std::unique_ptr<KvlControllerMapHander> requestMap_;
  std::unique_ptr<kvl::IKvlAppLib> facade_;
  std::unique_ptr<KvlControllerPlatformHelper> platformHelper_;
  std::mutex detachedLock_;  // leaf
  std::condition_variable detachedDone_;
  int32_t detachedJobs_ = 0;
};

extern template uint64_t
    KvlController::ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
        RequestDataAPI, RequestCallback, RequestCallback, std::function<void(uint64_t)>);
extern template uint64_t
    KvlController::ExecuteRequest<AccessTokenApiResult, TypedRequest<AccessTokenApiResult>>(
        RequestDataAPI, RequestCallback, RequestCallback, std::function<void(uint64_t)>);
extern template uint64_t KvlController::ShowLSWForCode<ProfileApiResult>(kvl::KvlStatusCode);
extern template uint64_t KvlController::ShowLSWForCode<AccessTokenApiResult>(kvl::KvlStatusCode);

// Formats like printf into a text of exactly the formatted length.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace talvo::kvlcontroller
