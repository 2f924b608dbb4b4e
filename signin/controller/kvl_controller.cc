/*
 * Starts and stops the sign-in controller, dispatches its requests and delivers data
 * notifications. The constructor configures the facade and moves a process-wide state word to
 * kConstructed. ExecuteRequest then records each operation in the request map and starts it at
 * once only while that word reads kReady. The destructor sets kShutDown under the same request
 * lock that dispatch holds, so no request can slip in behind it; it then wakes the background
 * loops and waits for the tasks. The rest are small accessors that take the lock guarding what
 * they read.
 */
#include "signin/controller/kvl_controller.h"

#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/library_ingest.h"
#include "signin/foundation/thread_wrapper.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::KvlStatusCode;
using kvl::internal::Logger;
using kvl::internal::ThreadWrapper;
using kvl::internal::WithLogger;

constexpr char kComponent[] = "KvlController";

const char* YesNo(bool value) {
  return value ? "yes" : "no";
}

}  // namespace

// Process-wide, never destroyed: a controller's tasks may still test the
// state word while the process exits.
std::atomic<int32_t>& KvlController::StateWord() {
  static auto* word = new std::atomic<int32_t>(kConstructing);
  return *word;
}

int32_t KvlController::GetStateWord() {
  return StateWord().load();
}

// Allocated once and left alive like the state word, so a late task never locks a destroyed mutex.
// One lock serves all controllers of the process.
std::mutex& KvlController::RequestLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::mutex& KvlController::CheckLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// The current result starts as a ProfileResultPending placeholder with empty text, so readers get
// a non-null result before an answer arrives.
KvlController::KvlController(const kvl::KvlAppLibConfig& config,
                             std::unique_ptr<kvl::IKvlAppLib> facade)
    : controllerMode_(config.controllerMode),
      currentResult_(std::make_shared<kvl::GetKvlProfileResult>(
          "", kvl::internal::GetKvlProfileResultInternal(),
          static_cast<int32_t>(KvlStatusCode::ProfileResultPending),
          kvl::GetKvlStatusCodeCategory())),
      facade_(facade ? std::move(facade) : std::make_unique<kvl::KvlAppLibFacade>()) {
  const char* resetStatus = "failure";
  if (config.runMode == 1) {
    if (facade_->ResetSession())
      resetStatus = "success";
    // The word outlives each controller and may still read kShutDown from an earlier one.
    StateWord().store(kConstructing);
  }

  const auto configured = facade_->SetConfig(config);
  configFailed_ = configured.GetStatus() != KvlStatusCode::Success;
  // An answer without a result counts as 0, and 0 becomes ingest mode 1; other values are kept as
  // they are, so 2 stays 2.
  const int32_t value = configured.GetResult() ? configured.GetResult()->value : 0;
  ingestMode_ = value == 0 ? 1 : value;

  requestMap_ = std::make_unique<KvlControllerMapHander>();
  platformHelper_ = std::make_unique<KvlControllerPlatformHelper>();
  // In milliseconds: 1800000 is 30 minutes, and the refresh interval of 21600000 is 6 hours.
  sizeCheckPeriodMs_.store(1800000);
  refreshIntervalMs_.store(21600000);

  // Started only after the request map and helper exist, because the task works on this object
  // straight away. Without it the future stays invalid, which the destructor tests before waiting.
  if (!configFailed_ && config.controllerMode != 1)
    cachedProfileTask_ =
        ThreadWrapper::RunAsync([this] { GetCachedProfile(); }, "GetCachedProfile");

  // Not yet kReady: requests made from here on are recorded but not started.
  StateWord().store(kConstructed);
  controllerMode_.store(config.controllerMode);
  kvl::internal::StartLibraryIngest();
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: run mode: %d, library re-initialisation: %s", "KvlController", config.runMode,
             resetStatus);
  });
}

KvlController::~KvlController() {
  {
    // Taking the request lock lets a dispatch in progress finish first; later ones see kShutDown
    // and return 0. The set of requests to wait for can therefore no longer grow.
    std::lock_guard lock(RequestLock());
    StateWord().store(kShutDown);
  }
  facade_->CancelAllRequests();
  WithLogger(kComponent,
             [](Logger& log) { log.Info("-------- Terminating session logs --------"); });
  kvl::internal::ShutdownLibraryIngest();
  kvl::internal::KvlLibContext::MarkShutdown();
  {
    std::shared_ptr<kvl::internal::KvlSSOHandler> handler;
    {
      // Only the pointer is copied under the leaf lock; the copy keeps the handler alive while
      // Stop runs without that lock.
      std::lock_guard lock(ssoLock_);
      handler = ssoHandler_;
    }
    if (handler)
      handler->Stop();
  }
  // A deadline of now makes the refresh due and wakes the check loop.
  EnableProfileRefresh(Clock::now());
  requestMap_->WaitForAllRequests();
  {
    // Detached jobs use the controller too.
    std::unique_lock lock(detachedLock_);
    detachedDone_.wait(lock, [this] { return detachedJobs_ == 0; });
  }
  std::future<void> recurringCheck;
  {
    // The future is moved out under the lock but waited for outside it: the loop needs the check
    // lock to go on after its wait, so waiting here with the lock held would deadlock.
    std::lock_guard lock(CheckLock());
    checkDeadline_ = Clock::now();
    recurringCheck = std::move(recurringCheckTask_);
  }
  checkCondition_.notify_one();
  if (recurringCheck.valid())
    recurringCheck.wait();
  std::future<void> logPosting;
  {
    // Same pattern as for the recurring check: make the size check due, take the future, release
    // the lock, then wake and wait.
    std::lock_guard lock(logPostingLock_);
    nextSizeCheck_ = Clock::now();
    logPosting = std::move(logPostingTask_);
  }
  logPostingCondition_.notify_one();
  if (logPosting.valid())
    logPosting.wait();
  // The stored-profile task uses the facade and the current profile: it ends
  // before they are destroyed.
  if (cachedProfileTask_.valid())
    cachedProfileTask_.wait();
}

template <class R, class T>
uint64_t KvlController::ExecuteRequest(RequestDataAPI api, RequestCallback dataCallback,
                                       RequestCallback workflowCallback,
                                       std::function<void(uint64_t)> body) {
  // Held over the state test, the id, the map entry and the start, so shutdown cannot fall between
  // them.
  std::unique_lock lock(RequestLock());
  if (StateWord().load() == kShutDown)
    return 0;
  const uint64_t id = requestMap_->NextRequestId();
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request id: %lu api: %d data?: %s workflow?: %s", "ExecuteRequest",
             static_cast<unsigned long>(id), static_cast<int>(api),
             YesNo(static_cast<bool>(dataCallback)), YesNo(static_cast<bool>(workflowCallback)));
  });
  // The runner keeps its own copy of the body and copies it again into each task, so the same
  // request can be run more than once.
  Request::Runner runner = [body = std::move(body), id]() {
    return ThreadWrapper::RunAsync([body, id] { body(id); }, "");
  };
  std::shared_ptr<Request> request = requestMap_->CreateRequest<T>(
      id, std::move(dataCallback), std::move(workflowCallback), api, std::move(runner));
  // Declared outside the locked work so that a replaced run's future is released on return, after
  // the unlock; releasing it may wait for that run.
  std::shared_future<void> replaced;
  if (StateWord().load() == kReady)
    replaced = requestMap_->ExecuteRequest(request);
  lock.unlock();
  return id;
}

// The template bodies live in this source file, so other files link against these instantiations.
// A further result type needs its own line here and an extern declaration in the header.
template uint64_t KvlController::ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
    RequestDataAPI, RequestCallback, RequestCallback, std::function<void(uint64_t)>);
template uint64_t
    KvlController::ExecuteRequest<AccessTokenApiResult, TypedRequest<AccessTokenApiResult>>(
        RequestDataAPI, RequestCallback, RequestCallback, std::function<void(uint64_t)>);

template <class R>
uint64_t KvlController::ShowLSWForCode(KvlStatusCode code) {
  return ExecuteRequest<R, TypedRequest<R>>(
      kRequestLocallyGeneratedWorkflow, nullptr, nullptr, [this, code](uint64_t id) {
        // A Success result with a null pointer is stored first, so the request already has an
        // answer when the application is called.
        std::shared_ptr<Request> request =
            requestMap_->AddResult<R>(id, std::make_shared<R>(KvlStatusCode::Success, nullptr));
        // The false says the profile lock is not held here, so GenerateLSW takes it itself. The
        // controller's workflow callback is read when the body runs, not when the request was
        // made.
        const std::string workflow = GenerateLSW(code, request, false);
        NotifyWorkflow(request, GetWorkflowCallback(), workflow);
      });
}

template uint64_t KvlController::ShowLSWForCode<ProfileApiResult>(KvlStatusCode);
template uint64_t KvlController::ShowLSWForCode<AccessTokenApiResult>(KvlStatusCode);

void KvlController::EnableProfileRefresh(Clock::time_point deadline) {
  WithLogger(kComponent, [](Logger& log) { log.Info("%s: invoked", "EnableProfileRefresh"); });
  {
    // The check lock is not recursive, so callers must not hold it. Writing the deadline under it
    // keeps the loop from missing the change between its test and its wait.
    std::lock_guard lock(CheckLock());
    refreshDeadline_ = deadline;
  }
  checkCondition_.notify_one();
}

void KvlController::RunRequestAgain(const std::shared_ptr<Request>& request, bool sameRun) {
  if (!request)
    return;
  std::shared_future<void> replaced;
  {
    std::lock_guard lock(RequestLock());
    // Only shutdown stops a re-run; unlike ExecuteRequest, this does not ask for kReady.
    if (StateWord().load() == kShutDown)
      return;
    if (sameRun)
      request->DecrementRunCount();
    replaced = requestMap_->ExecuteRequest(request);
  }
  // Here, with the request lock released, the previous run is waited for.
  if (replaced.valid())
    replaced.wait();
}

void KvlController::NotifyData(const std::shared_ptr<Request>& request,
                               const RequestCallback& callback) {
  if (StateWord().load() == kShutDown || !request || !request->GetNotifyData() || !callback)
    return;
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request id: %lu api: %d", "NotifyData",
             static_cast<unsigned long>(request->GetId()), static_cast<int>(request->GetApi()));
  });
  // Counted before the call, so a callback that looks at the request finds this notification
  // included.
  request->CountDataNotification();
  callback(request->GetId());
}

void KvlController::NotifyProfileData(const std::shared_ptr<Request>& request) {
  if (!request)
    return;
  // Each call passes NotifyData's tests by itself, so an empty request callback does not hold back
  // the controller's, and two set callbacks count as two notifications.
  NotifyData(request, request->GetDataCallback());
  NotifyData(request, GetDataCallback());
}

void KvlController::SetCallbacks(RequestCallback dataCallback, RequestCallback workflowCallback) {
  std::lock_guard lock(callbacksLock_);
  dataCallback_ = std::move(dataCallback);
  workflowCallback_ = std::move(workflowCallback);
}

RequestCallback KvlController::GetDataCallback() const {
  // Returns a copy, so the callback is invoked without this lock and may itself call SetCallbacks.
  std::lock_guard lock(callbacksLock_);
  return dataCallback_;
}

RequestCallback KvlController::GetWorkflowCallback() const {
  std::lock_guard lock(callbacksLock_);
  return workflowCallback_;
}

KvlStatusCode KvlController::GetCurrentStatus() {
  std::lock_guard lock(profileLock_);
  return currentStatus_;
}

std::shared_ptr<kvl::GetKvlProfileResult> KvlController::GetCurrentResult() {
  // The returned pointer keeps this result alive even if a newer profile replaces it. Status and
  // result are read under separate locks, so a pair of calls may straddle a change.
  std::lock_guard lock(profileLock_);
  return currentResult_;
}

// Takes no lock because the caller already holds the profile lock. A missing result, unreadable
// JSON, a non-object, an absent key and a non-string value all give empty text: {"id": 42} asked
// for "id" yields "".
std::string KvlController::CurrentUserField(const char* key) const {
  if (!currentResult_)
    return {};
  Json::Value profile;
  if (!kvl::internal::ParseJsonText(currentResult_->GetInternal().GetUserProfile(), profile) ||
      !profile.isObject())
    return {};
  const Json::Value* field = kvl::internal::FindJsonMember(profile, key);
  return field && field->isString() ? field->asString() : std::string();
}

bool KvlController::HasRecurringCheckTask() {
  std::lock_guard lock(CheckLock());
  // Tells that a task was started and not yet taken by the destructor, not that its loop is still
  // running.
  return recurringCheckTask_.valid();
}

KvlController::Clock::time_point KvlController::GetRefreshDeadline() {
  std::lock_guard lock(CheckLock());
  return refreshDeadline_;
}

KvlController::Clock::time_point KvlController::GetCheckDeadline() {
  std::lock_guard lock(CheckLock());
  return checkDeadline_;
}

AuthCheckTrigger KvlController::GetCheckCause() {
  std::lock_guard lock(CheckLock());
  return checkCause_;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // The measuring pass uses up its argument list, so it works on a copy and leaves the original
  // for the writing pass.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  // A negative length (formatting error) or zero gives empty text. Otherwise "%d-%s" with 42 and
  // "ab" measures 5, takes a buffer of 6 for the terminating null, and returns the 5 characters
  // "42-ab".
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

}  // namespace talvo::kvlcontroller
