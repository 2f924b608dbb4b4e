// The controller's profile side: the stored profile, the profile requests,
// the processing of their answers and the recurring check's plans.

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/timing.h"
#include "signin/controller/kvl_controller.h"
#include "signin/controller/mocked_workflow_results.h"
#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/kvl_ingest_event.h"
#include "signin/foundation/library_ingest.h"
#include "signin/foundation/thread_wrapper.h"
#include "signin/foundation/url_encoding.h"
#include "signin/foundation/with_logger.h"
#include "signin/identity/sign_in_path_status.h"
#include "signin/transport/in_memory_storage.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::KvlStatusCode;
using kvl::internal::Logger;
using kvl::internal::ThreadWrapper;
using kvl::internal::WithLogger;
namespace in = kvl::internal;

constexpr char kComponent[] = "KvlController";
// Six hours: 6 * 60 * 60 * 1000 ms. RefreshPlanMs falls back to it when no positive interval is
// stored.
constexpr int64_t kDefaultRefreshIntervalMs = 21600000;
// Thirty minutes: 30 * 60 * 1000 ms. This is the period of the auth-state check, which runs on its
// own deadline beside the profile refresh.
constexpr int64_t kCheckIntervalMs = 1800000;
constexpr auto kCacheWait = std::chrono::seconds(30);

int32_t Value(KvlStatusCode status) {
  return static_cast<int32_t>(status);
}

const char* SequenceName(int32_t sequence) {
  return sequence == 0 ? "initial" : "subsequent";
}

// 0, 402 to 403, 406: a stored profile the application can go on with.
bool IsUsable(KvlStatusCode status) {
  // 404, 405, 407 and 408 pass IsKnownProfileStatus but not this test, so with one of them as the
  // current status a failed initial fetch ends in ProfileUnavailable instead of the stored
  // profile.
  const int32_t value = Value(status);
  return value == 0 || value == 402 || value == 403 || value == 406;
}

}  // namespace

bool KvlController::IsKnownProfileStatus(KvlStatusCode status) {
  const int32_t value = Value(status);
  return value == 0 || (value >= 402 && value <= 408);
}

const char* KvlController::GetResponseTypeName(int32_t type) {
  switch (type) {
    case in::RESPONSE_PROVISIONAL:
      return "RESPONSE_PROVISIONAL";
    case in::RESPONSE_INITIAL:
      return "RESPONSE_INITIAL";
    case in::RESPONSE_UPDATE:
      return "RESPONSE_UPDATE";
    case in::RESPONSE_SILENT:
      return "RESPONSE_SILENT";
    case in::RESPONSE_SIGNIN:
      return "RESPONSE_SIGNIN";
    case in::RESPONSE_SIGNOUT:
      return "RESPONSE_SIGNOUT";
    case in::RESPONSE_SIGNOUTQUIT:
      return "RESPONSE_SIGNOUTQUIT";
    default:
      return "RESPONSE_UNDEFINED";
  }
}

const char* KvlController::GetProfileStatusName(int32_t status) {
  switch (status) {
    case 0:
      return "PROFILE_AVAILABLE";
    case 402:
      return "PROFILE_EXPIRED";
    case 403:
      return "PROFILE_UNAVAILABLE";
    case 404:
      return "PROFILE_DENIED";
    case 406:
      return "PROFILE_LOCALE_RECONFIGURE";
    case 407:
      return "PROFILE_SIGNIN";
    case 408:
      return "PROFILE_SIGNOUT";
    default:
      return "INVALID_PROFILE_STATUS";
  }
}

int64_t KvlController::RefreshPlanMs() const {
  // Every profile of the profile chain carries an interval of 0: planning
  // with it would refresh without pause.
  const int64_t interval = refreshIntervalMs_.load();
  // The result is therefore positive: a stored 0 gives 21600000, a stored 60000 gives 60000.
  return interval > 0 ? interval : kDefaultRefreshIntervalMs;
}

// Reads the interval at the time of the call, so a new interval must be stored before this is
// called for it to count in the plan.
KvlController::Clock::time_point KvlController::NextRefresh() const {
  return platform::Timing::Deadline(platform::Timing::Nominal(RefreshPlanMs()));
}

// Copies the result object, so what is stored with a request is separate from currentResult_. It
// reads the status and the result as a pair and takes no lock itself; ProcessV2Profile and
// HandleV2Response call it with profileLock_ held.
std::shared_ptr<ProfileApiResult> KvlController::CurrentProfileCopy() const {
  return std::make_shared<ProfileApiResult>(
      currentStatus_,
      currentResult_ ? std::make_shared<kvl::GetKvlProfileResult>(*currentResult_) : nullptr);
}

void KvlController::TakeResult(const ProfileApiResult& result) {
  currentStatus_ = result.GetStatus();
  currentResult_ = result.GetResult();
}

// Replaces just the user profile inside the current result; the text, the other internal data and
// the status stay as they were. A new object is built, so holders of the old pointer see no
// change. An answer without a result sets the user profile to empty.
void KvlController::TakeUserProfile(const ProfileApiResult& result) {
  const std::string userProfile =
      result.GetResult() ? result.GetResult()->GetInternal().GetUserProfile() : std::string();
  in::GetKvlProfileResultInternal internal =
      currentResult_ ? currentResult_->GetInternal() : in::GetKvlProfileResultInternal();
  internal.SetUserProfile(userProfile);
  currentResult_ = std::make_shared<kvl::GetKvlProfileResult>(
      currentResult_ ? currentResult_->GetText() : std::string(), internal, Value(currentStatus_),
      kvl::GetKvlStatusCodeCategory());
}

void KvlController::GetCachedProfile() {
  // Fetched before profileLock_ is taken, so reading the stored profile does not hold up an answer
  // being processed.
  const auto stored = facade_->GetCachedKvlProfile();
  KvlStatusCode status = stored.GetStatus();
  // A stored locale-reconfigure status is adopted as Success, so it is not reported again from the
  // cache.
  if (status == KvlStatusCode::ProfileLocaleReconfigure)
    status = KvlStatusCode::Success;
  std::lock_guard lock(profileLock_);
  // The stored profile is adopted only while the status is still pending. If ProcessV2Profile has
  // already taken an answer, that one is newer and must stay.
  if (IsKnownProfileStatus(status) && currentStatus_ == KvlStatusCode::ProfileResultPending) {
    currentStatus_ = status;
    currentResult_ = stored.GetResult();
  }
  // An interval of 0 leaves refreshIntervalMs_ as it is. The value comes from currentResult_,
  // which may be the result of an answer that arrived before the stored profile.
  if (currentResult_ && currentResult_->GetInternal().GetRefreshInterval() != 0) {
    const auto interval = static_cast<int64_t>(currentResult_->GetInternal().GetRefreshInterval());
    refreshIntervalMs_.store(interval);
    WithLogger(kComponent, [&](Logger& log) {
      log.Info("%s: Update refresh interval to %d ", "GetCachedProfile",
               static_cast<int>(interval));
    });
  }
  in::SetIngestUserProfile(ProfileApiResult(currentStatus_, currentResult_));
}

ProfileApiResult KvlController::InitializeProfileUpdates(RequestCallback dataCallback,
                                                         RequestCallback workflowCallback,
                                                         uint32_t waitMs) {
  const bool headed = static_cast<bool>(workflowCallback);
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: invoked and running in %s mode", "InitializeProfileUpdates",
             headed ? "headed" : "headless");
  });
  // The callbacks are set before GetInitialProfile starts the request, so its answer finds them in
  // place.
  SetCallbacks(std::move(dataCallback), std::move(workflowCallback));
  {
    std::lock_guard lock(logPostingLock_);
    // One log upload per controller: a second call keeps the running one,
    // whose future could not be let go before the end.
    if (!logPostingTask_.valid())
      logPostingTask_ =
          ThreadWrapper::RunAsync([this] { RecurringLogPosting(); }, "RecurringLogPosting");
  }
  // The wait is bounded by waitMs; after a timeout the method goes on with whatever status is
  // current, possibly still pending. valid() is tested first because waiting on a future without
  // state is undefined.
  if (cachedProfileTask_.valid())
    cachedProfileTask_.wait_for(platform::Timing::Real(platform::Timing::Nominal(waitMs)));
  // Called before profileLock_ is taken, since the request's run ends in ProcessV2Profile, which
  // needs that lock. The profile returned below may be the stored one or already the fetched one,
  // depending on timing.
  GetInitialProfile();

  std::lock_guard lock(profileLock_);
  // Built even when currentResult_ is null, so the caller gets a result object carrying the
  // current status as its error value.
  auto built = std::make_shared<kvl::GetKvlProfileResult>(
      currentResult_ ? currentResult_->GetText() : std::string(),
      currentResult_ ? currentResult_->GetInternal() : in::GetKvlProfileResultInternal(),
      Value(currentStatus_), kvl::GetKvlStatusCodeCategory());
  ProfileApiResult initial(currentStatus_, built);
  // The id is kept in memory as a fallback: HandleTriggeredStateChange reads the cached guid when
  // the token's user guid is empty.
  const std::string userId = CurrentUserField("userId");
  if (IsKnownProfileStatus(currentStatus_) && !userId.empty())
    facade_->GetInMemoryStorage()->SetCachedUserGuid(userId);
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: Initial internal status = %d", "InitializeProfileUpdates", Value(currentStatus_));
  });
  // 0 means that no event is sent; of the statuses, just sign-out, sign-in and locale reconfigure
  // pick a kind.
  int32_t kind = 0;
  if (currentStatus_ == KvlStatusCode::ProfileSignout)
    kind = 4;
  else if (currentStatus_ == KvlStatusCode::ProfileSignin)
    kind = 5;
  else if (currentStatus_ == KvlStatusCode::ProfileLocaleReconfigure)
    kind = 2;
  if (kind != 0)
    in::KvlIngestProfileEvent::Send(static_cast<in::KvlIngestSubType>(kind), initial,
                                    static_cast<in::KvlIngestResponseType>(2));
  LogCurrentUser("CachedNotValidated");
  return initial;
}

// Returns the request id at once or after the run, as ExecuteRequest decides; the profile itself
// is delivered through ProcessV2Profile. The lambda is the request's runner, so it must work on a
// repeated run too, when the request may hold a workflow result.
uint64_t KvlController::GetInitialProfile() {
  return ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [this](uint64_t id) {
        // Without a principal the type is 1. With one, the auth state becomes 3 and the type 0,
        // the same pairing that GetRefreshProfile uses on its later runs.
        kvl::GetProfileType type = 1;
        if (!facade_->GetInMemoryStorage()->GetPrincipal().empty()) {
          authState_.store(3);
          type = 0;
        }
        std::shared_ptr<Request> request = requestMap_->FindRequest(id);
        auto answer = facade_->GetLatestKvlProfile(
            request ? request->TakeWorkflowResult() : nullptr, sequence_.load(), type);
        // Must come before responseType is read: the conversion throws when the answer has no
        // result, so the dereference on the next line cannot meet a null pointer.
        const ProfileApiResult converted = ConvertFromKvlProfileResultInternal(answer);
        ProcessV2Profile(id, converted, answer.GetResult()->responseType);
      });
}

uint64_t KvlController::SignInWithoutSpinner() {
  WithLogger(kComponent, [](Logger& log) { log.Info("%s: invoked", "SignInWithoutSpinner"); });
  return SignInInternal("", false);
}

// One request covers the whole sign-in. Its first run sends a copy of the prepared sign-in result;
// a later run sends the result that the workflow left in the request.
uint64_t KvlController::SignInInternal(const std::string&, bool) {
  return ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [this](uint64_t id) {
        std::shared_ptr<Request> request = requestMap_->FindRequest(id);
        if (!request)
          return;
        std::unique_ptr<kvl::WorkflowResult> workflowResult;
        kvl::GetProfileType type = 0;
        if (request->GetRunCount() == 1) {
          if (authState_.load() == 3)
            WithLogger(kComponent, [](Logger& log) {
              log.Warn(nullptr, "%s: SignIn before SignOut?", "SignInInternal");
            });
          // Copied because the call below takes ownership of its workflow result, while the
          // prepared one is shared and needed for the next sign-in.
          workflowResult =
              std::make_unique<kvl::WorkflowResult>(*GetMockedWorkflowResults().signinUser);
          type = 1;
        } else {
          // A later run without a principal ends here: no result is added and no callback is
          // called.
          if (facade_->GetInMemoryStorage()->GetPrincipal().empty())
            return;
          authState_.store(3);
          workflowResult = request->TakeWorkflowResult();
        }
        auto answer =
            facade_->GetLatestKvlProfile(std::move(workflowResult), sequence_.load(), type);
        const ProfileApiResult converted = ConvertFromKvlProfileResultInternal(answer);
        ProcessV2Profile(id, converted, answer.GetResult()->responseType);
      });
}

// Starts a refresh request. `initial` and `type` apply to the first run; the lambda holds the
// shared pointer, so the workflow result lives as long as the runner does.
uint64_t KvlController::GetRefreshProfile(std::shared_ptr<const kvl::WorkflowResult> initial,
                                          kvl::GetProfileType type) {
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: invoked with initial result: %s & GetProfile type: %d", "GetRefreshProfile",
             initial ? initial->GetId().c_str() : "none", type);
  });
  return ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfileRefresh, nullptr, nullptr, [this, initial, type](uint64_t id) {
        std::shared_ptr<Request> request = requestMap_->FindRequest(id);
        if (!request)
          return;
        std::unique_ptr<kvl::WorkflowResult> workflowResult;
        int32_t asked = type;
        if (request->GetRunCount() == 1) {
          // `initial` is const and shared, so the run sends a copy. Without it, the run takes what
          // the request itself holds.
          workflowResult = initial ? std::make_unique<kvl::WorkflowResult>(*initial)
                                   : request->TakeWorkflowResult();
        } else {
          workflowResult = request->TakeWorkflowResult();
          // A later run chooses by the auth state at that moment: 3 gives type 0, anything else
          // gives 1. A request started with type 2 therefore does not ask with 2 again.
          asked = authState_.load() == 3 ? 0 : 1;
        }
        auto answer =
            facade_->GetLatestKvlProfile(std::move(workflowResult), sequence_.load(), asked);
        const ProfileApiResult converted = ConvertFromKvlProfileResultInternal(answer);
        ProcessV2Profile(id, converted, answer.GetResult()->responseType);
      });
}

ProfileApiResult KvlController::ConvertFromKvlProfileResultInternal(
    const kvl::APIStatusResult<kvl::KvlProfileAnswer>& answer) {
  // The runners dereference the answer's result right after this call and rely on the throw to
  // stop them when there is none.
  if (!answer.GetResult()) {
    WithLogger(kComponent, [](Logger& log) {
      log.Error(nullptr, "%s: Fatal Error - Bad input data", "ConvertFromKvlProfileResultInternal");
    });
    throw std::runtime_error("Bad input data");
  }
  return ProfileApiResult(answer.GetStatus(), answer.GetResult()->profileResult);
}

void KvlController::StartRecurringAuthAndProfileChecks() {
  {
    std::lock_guard lock(CheckLock());
    // A valid future marks the loop as started, so the method may be called after each good answer
    // without starting a second loop.
    if (recurringCheckTask_.valid()) {
      WithLogger(kComponent, [](Logger& log) {
        log.Info("%s: invoked already", "StartRecurringAuthAndProfileChecks");
      });
      return;
    }
    WithLogger(kComponent,
               [](Logger& log) { log.Info("%s: invoked", "StartRecurringAuthAndProfileChecks"); });
    // time_point::max() means that no refresh is planned yet. The deadlines are set before the
    // thread starts, and RunRecurringCheck first takes the same lock, so it cannot read them half
    // set.
    refreshDeadline_ = Clock::time_point::max();
    checkIntervalMs_.store(kCheckIntervalMs);
    checkDeadline_ = platform::Timing::Deadline(platform::Timing::Nominal(kCheckIntervalMs));
    recurringCheckTask_ = ThreadWrapper::RunAsync([this] { RunRecurringCheck(); },
                                                  "RecurringProfileAndAuthStateCheck");
  }
  // The handler is copied out so that StartWatching runs with neither CheckLock nor ssoLock_ held;
  // an SSO event leads to ForceProfileRefresh, which needs CheckLock.
  std::shared_ptr<in::KvlSSOHandler> handler;
  {
    std::lock_guard lock(ssoLock_);
    handler = ssoHandler_;
  }
  if (handler)
    handler->StartWatching();
}

// Serves two deadlines in one loop: the check deadline, which handles a recorded trigger, and the
// refresh deadline, which starts a refresh request. CheckLock is held throughout except while
// waiting, so changes to the deadlines and the cause take effect between rounds.
void KvlController::RunRecurringCheck() {
  std::unique_lock lock(CheckLock());
  while (GetStateWord() != kShutDown) {
    const Clock::time_point now = Clock::now();
    if (now >= checkDeadline_) {
      // Moved on before the trigger is handled; a forced deadline left in the past would make
      // every following round come back here.
      checkDeadline_ =
          platform::Timing::Deadline(platform::Timing::Nominal(checkIntervalMs_.load()));
      if (checkCause_ > 0)
        HandleTriggeredStateChange();
      checkCause_ = in::kAuthCheckNone;
      continue;
    }
    // Auth state 1 or an open workflow holds a due refresh back. The check deadline still runs, so
    // a trigger can change the state in the meantime.
    if (authState_.load() == 1 || openWorkflowCount_.load() != 0 || now < refreshDeadline_) {
      // A refresh deadline already passed (held back by the state) counts as
      // one full interval; the check deadline lies ahead here.
      const Clock::time_point refresh = refreshDeadline_ <= now ? NextRefresh() : refreshDeadline_;
      // Waits for the nearer deadline: with the check due in 30 minutes and the refresh in 6
      // hours, it wakes after 30 minutes. A notification or a spurious wake-up just starts another
      // round, which tests everything again.
      checkCondition_.wait_until(lock, std::min(checkDeadline_, refresh));
      continue;
    }
    // Set before the request starts, so an answer that takes long does not let the next round
    // start a second refresh.
    refreshDeadline_ = NextRefresh();
    GetRefreshProfile(nullptr, authState_.load() != 3 ? 1 : 0);
    checkCause_ = in::kAuthCheckNone;
  }
}

// RunRecurringCheck calls this with CheckLock held. The auth state is read once, and the branches
// below decide by that earlier value even after they have changed authState_.
void KvlController::HandleTriggeredStateChange() {
  const AuthCheckTrigger trigger = checkCause_;
  const int32_t state = authState_.load();
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: state trigger: %d, auth state: %d", "HandleTriggeredStateChange",
             static_cast<int>(trigger), state);
  });
  in::InMemoryStorage* storage = facade_->GetInMemoryStorage();
  switch (trigger) {
    case in::kAuthCheckDeviceTokenInvalidated:
      if (state == 3) {
        // A private copy, because the result URL is changed below and the prepared result is
        // shared.
        auto invalidated = std::make_shared<kvl::WorkflowResult>(
            *GetMockedWorkflowResults().deviceTokenInvalidated);
        // The guid is read before the token invalidation and the local sign-out, so it is the one
        // that storage held before either ran. The cached guid stands in when the token has none.
        std::string guid = storage->GetTokenUserGuid();
        if (guid.empty())
          guid = storage->GetCachedUserGuid();
        std::string url = invalidated->GetResultUrl();
        in::UrlEncode(guid.c_str(), url);
        invalidated->SetResultUrl(url);
        authState_.exchange(1);
        facade_->HandleTokenInvalidation();
        TriggerLocalSignout();
        GetRefreshProfile(invalidated, 2);
      } else if (state == 2) {
        // State 2 needs less than state 3: the token is invalidated, but there is no local
        // sign-out and no new request. In state 1 this trigger changes nothing.
        authState_.exchange(1);
        facade_->HandleTokenInvalidation();
      }
      break;
    case in::kAuthCheckDeviceTokenRemoved:
      authState_.exchange(1);
      // Tests the state from before the exchange; authState_ itself is 1 by now. From state 1
      // there is nobody to sign out locally.
      if (state == 3 || state == 2)
        TriggerLocalSignout();
      break;
    case in::kAuthCheckDeviceTokenAdded: {
      if (state == 3) {
        std::string stored;
        (void)GetPrincipalDeviceToken(stored);
        // The added token is the one already in use, so state 3 is kept and nothing is fetched. If
        // the lookup fails, `stored` stays empty and differs from any non-empty principal, which
        // leads to the local sign-out.
        if (stored == storage->GetPrincipal())
          break;
        authState_.exchange(1);
        TriggerLocalSignout();
      }
      // State 2 is provisional: ProcessV2Profile raises it to 3 once storage holds a principal.
      authState_.exchange(2);
      GetRefreshProfile(GetMockedWorkflowResults().deviceTokenAdded, 1);
      break;
    }
    default:
      break;
  }
}

void KvlController::ForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds) {
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: cause: %d, delay: %d", "ForceProfileRefresh", static_cast<int>(cause),
             static_cast<int>(delaySeconds));
  });
  // CheckLock comes before RequestLock. The recurring loop also holds CheckLock when it starts a
  // refresh request, so taking these two the other way round could deadlock.
  std::unique_lock check(CheckLock());
  std::lock_guard request(RequestLock());
  if (GetStateWord() == kShutDown)
    return;
  checkCause_ = cause;
  // A delay of 0 makes the check due at once, 5 makes it due in five seconds. A second call before
  // the check runs replaces both cause and deadline, so the last call wins.
  checkDeadline_ = platform::Timing::Deadline(std::chrono::seconds(delaySeconds));
  // Released before the notification, so the woken loop need not wait for this thread to give up
  // CheckLock. The fields were changed under the lock, so the loop cannot miss them.
  check.unlock();
  checkCondition_.notify_one();
}

// The arguments are captured by value because the job may run after this call has returned.
void KvlController::AsyncForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds) {
  RunDetachedJob([this, cause, delaySeconds] { ForceProfileRefresh(cause, delaySeconds); });
}

void KvlController::HandleSSOEvent(AuthCheckTrigger cause) {
  WithLogger("InternalAdhocRequest", [&](Logger& log) {
    log.Debug("%s: cause: %d", "HandleSSOEvent", static_cast<int>(cause));
  });
  ForceProfileRefresh(cause, 0);
}

void KvlController::DisableProfileRefresh() {
  WithLogger(kComponent, [](Logger& log) { log.Info("%s: invoked", "DisableProfileRefresh"); });
  {
    std::lock_guard lock(CheckLock());
    // The maximum keeps the loop's refresh branch from coming due; the check deadline is
    // untouched, so triggers are still handled. The notification afterwards makes the loop work
    // out its wait again.
    refreshDeadline_ = Clock::time_point::max();
  }
  checkCondition_.notify_one();
}

// On failure deviceToken is left as the caller passed it; HandleTriggeredStateChange relies on
// that by passing an empty string.
bool KvlController::GetPrincipalDeviceToken(std::string& deviceToken) {
  const auto principal = facade_->GetPrincipal();
  if (principal.GetStatus() != KvlStatusCode::Success || !principal.GetResult())
    return false;
  deviceToken = principal.GetResult()->deviceToken;
  return true;
}

void KvlController::LogCurrentUser(const char* context) {
  const std::string userId = CurrentUserField("userId");
  if (userId.empty()) {
    WithLogger(kComponent,
               [&](Logger& log) { log.Info("%s: %s UserID=0", "LogCurrentUser", context); });
    return;
  }
  // Only the digest: the user's identifier itself never reaches a log.
  std::string digest;
  if (!in::GetHashOfString(in::kHashSha1, userId, digest))
    return;
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: %s UserID=%s", "LogCurrentUser", context, digest.c_str());
  });
}

// The runners of the profile requests end here. The answer is stored with its request, then
// HandleV2Response acts on the response type. If that returns false, the fallback depends on
// sequence_: 1 keeps the existing profile, 0 tries the stored one. profileLock_ is held
// throughout, callbacks included, except during the wait for the stored profile.
void KvlController::ProcessV2Profile(uint64_t id, const ProfileApiResult& result, int32_t type) {
  if (GetStateWord() == kShutDown)
    return;
  std::unique_lock lock(profileLock_);
  // AddResult throws for an unknown id or another result type, so `request` is not null below.
  std::shared_ptr<Request> request =
      requestMap_->AddResult(id, std::make_shared<ProfileApiResult>(result));
  // Reset for each answer, since an earlier run may have switched it off; the silent, sign-out and
  // failure paths switch it off again where needed.
  request->SetNotifyData(true);
  if (authState_.load() == 2 && !facade_->GetInMemoryStorage()->GetPrincipal().empty())
    authState_.store(3);
  // The controller's workflow callback takes precedence; the request's own is the fallback.
  RequestCallback callback = GetWorkflowCallback();
  if (!callback)
    callback = request->GetWorkflowCallback();
  const KvlStatusCode status = result.GetStatus();
  const bool hasWorkflow = result.GetResult() && !result.GetResult()->GetText().empty();
  auto logProcessing = [&] {
    WithLogger(kComponent, [&](Logger& log) {
      log.Info(
          "%s: request id: %lu api: %d call-status: %d profile-status: %d sequence: %s "
          "workflow?: %s spinner?: %s",
          "ProcessV2Profile", static_cast<unsigned long>(id), static_cast<int>(request->GetApi()),
          Value(status), Value(status), SequenceName(sequence_.load()), hasWorkflow ? "yes" : "no",
          "no");
    });
  };
  logProcessing();
  if (IsKnownProfileStatus(status)) {
    const int64_t interval =
        result.GetResult()
            ? static_cast<int64_t>(result.GetResult()->GetInternal().GetRefreshInterval())
            : 0;
    // Stored before HandleV2Response, which plans the next refresh from it. An answer without a
    // result stores 0, and RefreshPlanMs turns that into the default.
    refreshIntervalMs_.store(interval);
    WithLogger(kComponent, [&](Logger& log) {
      log.Info("%s: Update refresh interval to %d ", "ProcessV2Profile",
               static_cast<int>(interval));
    });
  }
  if (HandleV2Response(id, result, request, callback, type)) {
    WithLogger(kComponent, [&](Logger& log) {
      log.Info("%s: handler succeeded (latest profile status %d)", "ProcessV2Profile",
               Value(currentStatus_));
    });
    return;
  }
  logProcessing();

  if (status == KvlStatusCode::ProxyAuthenticationRequired &&
      request->GetApi() != kRequestProfileRefresh && sequence_.load() == 1) {
    // Adds the current profile after the failed answer, so GetResult, which returns the last
    // result, gives the profile and not the failure.
    requestMap_->AddResult(id, CurrentProfileCopy());
    NotifyWorkflowBeforeData(request, callback, GenerateLSW(status, request, true));
    return;
  }
  // A later failure leaves the current profile alone and sends no data. A refresh request fails
  // without a workflow too, while other requests get a generated network-error workflow.
  if (sequence_.load() == 1) {
    WithLogger(kComponent, [&](Logger& log) {
      log.Info("%s: Subsequent profile failure: existing profile status %d", "ProcessV2Profile",
               Value(currentStatus_));
    });
    request->SetNotifyData(false);
    if (request->GetApi() != kRequestProfileRefresh)
      NotifyWorkflowBeforeData(request, callback,
                               GenerateLSW(KvlStatusCode::NetworkError, request, true));
    // The rejected token is left to the recurring check, which handles it in
    // HandleTriggeredStateChange on its own thread. Delay 0 makes that check due at once.
    if (status == KvlStatusCode::InvalidDeviceToken)
      ForceProfileRefresh(in::kAuthCheckDeviceTokenInvalidated, 0);
    return;
  }
  const bool noContent = Value(status) == 110;
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: Initial profile fetch %s, use cached profile", "ProcessV2Profile",
             noContent ? "got NO CONTENT response from server" : "failed");
  });
  if (currentStatus_ == KvlStatusCode::ProfileResultPending && noContent &&
      cachedProfileTask_.valid()) {
    WithLogger(kComponent, [](Logger& log) {
      log.Info("%s: waiting for cache population", "ProcessV2Profile");
    });
    // The stored-profile task takes the profile lock to finish.
    lock.unlock();
    const std::future_status waited = cachedProfileTask_.wait_for(
        platform::Timing::Real(std::chrono::duration_cast<platform::Timing::Nominal>(kCacheWait)));
    // Taken again before the current status and result are read or changed. After a timeout the
    // code goes on to the test below, and a status that is still pending fails it.
    lock.lock();
    if (waited == std::future_status::timeout) {
      WithLogger(kComponent, [](Logger& log) {
        log.Error("Timeout!", "%s: cache not populated", "ProcessV2Profile");
      });
    } else if (waited == std::future_status::ready) {
      // The stored profile supplies the status and the text, while the user profile comes from the
      // answer just received.
      TakeUserProfile(result);
      WithLogger(kComponent, [](Logger& log) {
        log.Info("%s: cache populated after waiting", "ProcessV2Profile");
      });
    }
  }
  // The initial fetch failed but a usable profile is there. It becomes the request's last result,
  // and sequence_ moves to 1, so a later failure takes the "subsequent" path above.
  if (IsUsable(currentStatus_)) {
    requestMap_->AddResult(id, CurrentProfileCopy());
    if (authState_.load() == 1 && !CurrentUserField("userId").empty())
      authState_.store(2);
    sequence_.store(1);
    LogCurrentUser("Cached");
    NotifyProfileData(request);
    // Must come before EnableProfileRefresh: the first start sets the refresh deadline to the
    // maximum and would wipe out one planned earlier.
    StartRecurringAuthAndProfileChecks();
    EnableProfileRefresh(NextRefresh());
    return;
  }
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: Initial profile failure: no cache (profile status %d)", "ProcessV2Profile",
             Value(currentStatus_));
  });
  // Nothing usable is left. sequence_ stays 0 and no recurring check is started, so the next
  // answer is again treated as an initial one.
  currentStatus_ = KvlStatusCode::ProfileUnavailable;
  requestMap_->AddResult(id, CurrentProfileCopy());
  NotifyData(request, GetDataCallback());
}

// Applies one response type to the current profile, the auth state, the notifications and the
// refresh plan. True means that the answer is dealt with; false sends ProcessV2Profile on to its
// fallbacks. The caller holds profileLock_, which guards the current status and result changed
// here.
bool KvlController::HandleV2Response(uint64_t id, const ProfileApiResult& result,
                                     const std::shared_ptr<Request>& request,
                                     const RequestCallback& callback, int32_t type) {
  const std::string text = result.GetResult() ? result.GetResult()->GetText() : std::string();
  const std::string userProfile =
      result.GetResult() ? result.GetResult()->GetInternal().GetUserProfile() : std::string();
  in::SetIngestUserProfile(result);
  const int32_t sequence = sequence_.load();
  if (type >= in::RESPONSE_PROVISIONAL && type <= in::RESPONSE_SIGNOUTQUIT) {
    WithLogger(kComponent, [&](Logger& log) {
      log.Info("%s: Handle NUL response (request %lu type %d status %d sequence %s)",
               "HandleV2Response", static_cast<unsigned long>(id), type, Value(result.GetStatus()),
               SequenceName(sequence));
    });
  }
  switch (type) {
    case in::RESPONSE_PROVISIONAL: {
      if (sequence == 1 || !facade_->GetInMemoryStorage()->GetPrincipal().empty())
        authState_.store(3);
      TakeResult(result);
      // A provisional answer is expected to bring a workflow. Without text, a generated failure
      // workflow takes its place, so the workflow notification is made either way.
      if (!text.empty()) {
        NotifyWorkflowBeforeData(request, callback, text);
      } else {
        WithLogger(kComponent, [](Logger& log) {
          log.Error(nullptr, "%s: No workflow with provisional response", "HandleV2Response");
        });
        NotifyWorkflowBeforeData(request, callback,
                                 GenerateLSW(KvlStatusCode::GenericFailure, request, true));
      }
      // Timed refreshes stop here until a later answer plans one again.
      DisableProfileRefresh();
      return true;
    }
    case in::RESPONSE_INITIAL:
    case in::RESPONSE_UPDATE:
      // "{}" is an empty JSON object and counts as no user, so it does not raise the auth state to
      // 3.
      if (!userProfile.empty() && userProfile != "{}")
        authState_.store(3);
      TakeResult(result);
      LogCurrentUser("Initial");
      NotifyProfileData(request);
      if (!text.empty())
        NotifyWorkflow(request, callback, text);
      // The first such answer moves sequence_ to 1 and starts the recurring check. That start
      // resets the refresh deadline, so it has to precede EnableProfileRefresh.
      if (sequence_.load() == 0) {
        sequence_.store(1);
        StartRecurringAuthAndProfileChecks();
      }
      EnableProfileRefresh(NextRefresh());
      return true;
    case in::RESPONSE_SILENT:
      // The current profile stays as it was and the application gets no data; a workflow is still
      // passed on, and the refresh is planned anew.
      request->SetNotifyData(false);
      if (!text.empty())
        NotifyWorkflow(request, callback, text);
      EnableProfileRefresh(NextRefresh());
      return true;
    case in::RESPONSE_SIGNIN:
      authState_.store(3);
      TakeUserProfile(result);
      // As the very first answer a sign-in is reported as not handled, so ProcessV2Profile goes on
      // to the stored profile. The auth state and the user profile have already been updated by
      // then.
      if (sequence == 0)
        return false;
      LogCurrentUser("SignIn");
      // The sign-in status goes into the request's result alone; currentStatus_ keeps the status
      // of the profile itself.
      requestMap_->AddResult(id,
                             std::make_shared<ProfileApiResult>(KvlStatusCode::ProfileSignin,
                                                                CurrentProfileCopy()->GetResult()));
      NotifyProfileData(request);
      EnableProfileRefresh(NextRefresh());
      return true;
    case in::RESPONSE_SIGNOUT:
    case in::RESPONSE_SIGNOUTQUIT: {
      // exchange returns the state before the sign-out, which the test below needs. After a token
      // invalidation, for example, HandleTriggeredStateChange has already set it to 1, so a plain
      // sign-out answer then sends no data.
      const int32_t remembered = authState_.exchange(1);
      facade_->HandleTokenInvalidation();
      if (type == in::RESPONSE_SIGNOUT && remembered != 3)
        request->SetNotifyData(false);
      TakeUserProfile(result);
      LogCurrentUser("SignOut");
      if (type == in::RESPONSE_SIGNOUT) {
        requestMap_->AddResult(
            id, std::make_shared<ProfileApiResult>(KvlStatusCode::ProfileSignout,
                                                   CurrentProfileCopy()->GetResult()));
      } else {
        // Unlike a plain sign-out, this changes the current status itself, and ProfileDenied is
        // not a status that IsUsable accepts.
        currentStatus_ = KvlStatusCode::ProfileDenied;
        requestMap_->AddResult(id, CurrentProfileCopy());
      }
      // With text, the workflow is shown ahead of the data; without it, the data notification is
      // made alone.
      if (!text.empty())
        NotifyWorkflowBeforeData(request, callback, text);
      else
        NotifyProfileData(request);
      DisableProfileRefresh();
      return true;
    }
    // Returning false lets ProcessV2Profile choose a fallback by sequence_.
    case in::RESPONSE_UNDEFINED:
      WithLogger(kComponent, [&](Logger& log) {
        log.Info("%s: Cannot handle undefined response (request %lu type %d status %d sequence %s)",
                 "HandleV2Response", static_cast<unsigned long>(id), type,
                 Value(result.GetStatus()), SequenceName(sequence));
      });
      return false;
    // Any other type counts as handled: the answer stays stored with its request, but the current
    // profile does not change and nobody is notified.
    default:
      return true;
  }
}

}  // namespace talvo::kvlcontroller
