// The controller's access tokens, finished sign-in pages, continuations after
// a workflow, the local sign-out and its small questions.

#include <exception>
#include <utility>
#include <vector>

#include "signin/controller/kvl_controller.h"
#include "signin/controller/mocked_workflow_results.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_ingest_event.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/thread_wrapper.h"
#include "signin/foundation/with_logger.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/transport/in_memory_storage.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::KvlStatusCode;
using kvl::internal::Logger;
using kvl::internal::ThreadWrapper;
using kvl::internal::WithLogger;
namespace in = kvl::internal;

constexpr char kComponent[] = "KvlController";
constexpr char kAdhocComponent[] = "InternalAdhocRequest";

// A finished page's result address selects one of these. kRetry runs the request again with
// nothing attached, kNoInstruction runs it again with the workflow result attached, and
// kDoNotRetry runs nothing and calls the data callbacks instead.
constexpr int32_t kRetry = 0;
constexpr int32_t kNoInstruction = 1;
constexpr int32_t kDoNotRetry = 2;

const char* YesNo(bool value) {
  return value ? "yes" : "no";
}

int32_t Value(KvlStatusCode status) {
  return static_cast<int32_t>(status);
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The two answers remembered between calls, for the whole process. Their
// lock is a leaf: nothing is called while it is held.
struct Remembered {
  std::mutex lock;
  // Starts empty, so a first GetCurrentUserGuid that finds no user counts as unchanged and sends
  // no event.
  std::string lastUserGuid;
  bool lastDeviceTokenAnswer = false;
};

// Created on first use and never deleted, so a call made late in process exit still finds a live
// lock.
Remembered& GetRemembered() {
  static auto* remembered = new Remembered();
  return *remembered;
}

void SendProfileEvent(int32_t kind, const ProfileApiResult& result) {
  in::KvlIngestProfileEvent::Send(static_cast<in::KvlIngestSubType>(kind), result,
                                  static_cast<in::KvlIngestResponseType>(2));
}

// The text member `name` of a JSON object text; empty for anything else.
std::string TextMember(const std::string& text, const char* name) {
  Json::Value root;
  if (!in::ParseJsonText(text, root))
    return {};
  const Json::Value* member = in::FindJsonMember(root, name);
  // Other JSON types are not converted: an access_token of 7 gives an empty string, not "7".
  return member && member->isString() ? member->asString() : std::string();
}

}  // namespace

std::string KvlController::GetCurrentUserId() {
  std::lock_guard lock(profileLock_);
  return CurrentUserField("userId");
}

// Registers the request and returns its id; the answer is read back later with the overload that
// takes that id. The body makes the facade call and hands the answer to ProcessQisResult, which
// uses the application's workflow callback when the caller gave none. A request made once
// shut-down has begun gets the id 0.
uint64_t KvlController::GetQisAccessToken(RequestCallback dataCallback,
                                          RequestCallback workflowCallback, bool forceRefresh) {
  const auto config = in::KvlLibContext::GetInstance()->GetAppConfig();
  const std::string clientId = config ? config->GetClientId() : std::string();
  const std::string scope = config ? config->GetScope() : std::string();
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: invoked clientId: %s clientScope: %s data?: %s workflow?: %s forceRefresh:%s",
             "GetQisAccessToken", clientId.c_str(), scope.c_str(),
             YesNo(static_cast<bool>(dataCallback)), YesNo(static_cast<bool>(workflowCallback)),
             YesNo(forceRefresh));
  });
  return ExecuteRequest<AccessTokenApiResult, TypedRequest<AccessTokenApiResult>>(
      kRequestAccessToken, std::move(dataCallback), std::move(workflowCallback),
      [this, forceRefresh](uint64_t id) {
        // The second argument switches throttling on here, whereas FetchJumpUrl asks with it off.
        const AccessTokenApiResult answer = facade_->QisAccessToken(forceRefresh, true);
        ProcessQisResult(id, answer);
      });
}

AccessTokenApiResult KvlController::GetQisAccessToken(uint64_t id) {
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request %lu recieved", "GetQisAccessToken", static_cast<unsigned long>(id));
  });
  // This answer stands when the lookup below throws, so the caller sees a status and not an
  // exception.
  AccessTokenApiResult result(KvlStatusCode::InvalidNotificationId, nullptr);
  try {
    result = *requestMap_->GetResult<AccessTokenApiResult>(id);
  } catch (const std::exception&) {
    // A request of another kind: the caller's id names no access token.
  }
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request %lu returned status %d", "GetQisAccessToken",
             static_cast<unsigned long>(id), Value(result.GetStatus()));
  });
  return result;
}

ProfileApiResult KvlController::GetProfile(uint64_t id) {
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request %lu recieved", "GetProfile", static_cast<unsigned long>(id));
  });
  ProfileApiResult result(KvlStatusCode::InvalidNotificationId, nullptr);
  try {
    result = *requestMap_->GetResult<ProfileApiResult>(id);
  } catch (const std::exception&) {
    // A request of another kind: the caller's id names no profile.
  }
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request %lu returned status %d", "GetProfile", static_cast<unsigned long>(id),
             Value(result.GetStatus()));
  });
  // ProfileSignout gives kind 4, ProfileSignin 5 and any other status 1, including the
  // InvalidNotificationId left by a failed lookup. The event goes out on the read, not when the
  // result was stored.
  int32_t kind = 1;
  if (result.GetStatus() == KvlStatusCode::ProfileSignout)
    kind = 4;
  else if (result.GetStatus() == KvlStatusCode::ProfileSignin)
    kind = 5;
  SendProfileEvent(kind, result);
  return result;
}

std::string KvlController::GetWorkflow(uint64_t id) {
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request %lu recieved", "GetWorkflow", static_cast<unsigned long>(id));
  });
  std::string workflow;
  try {
    // Fetched before the other lookups, so an exception from one of them still leaves this text to
    // return.
    workflow = requestMap_->GetLastWorkflow(id);
    // Only a profile request has a profile result to send with the event.
    const std::shared_ptr<Request> request = requestMap_->FindRequest(id);
    if (request && request->GetResultKind() == ResultKindOf<ProfileApiResult>()) {
      const std::shared_ptr<ProfileApiResult> result = requestMap_->GetResult<ProfileApiResult>(id);
      in::KvlIngestWorkflowEvent::Send(in::KvlIngestSubType::ShowWorkflow, workflow, *result);
    }
  } catch (const std::exception&) {
    // The workflow as far as it was obtained.
  }
  WithLogger(kComponent, [&](Logger& log) {
    // The precision cuts the logged text at 80 characters; the caller still gets the whole
    // workflow.
    log.Info("%s: request %lu returned workflow %-.80s...", "GetWorkflow",
             static_cast<unsigned long>(id), workflow.c_str());
  });
  return workflow;
}

// Stores the answer under the request, then tells the callbacks in an order that depends on the
// status: data first on success, the page first on a failure that has one. It runs inside the
// request's body.
void KvlController::ProcessQisResult(uint64_t id, const AccessTokenApiResult& result) {
  // An answer that arrives after shut-down is dropped before it is stored, so no callback runs for
  // it.
  if (GetStateWord() == kShutDown)
    return;
  std::shared_ptr<Request> request =
      requestMap_->AddResult(id, std::make_shared<AccessTokenApiResult>(result));
  request->SetNotifyData(true);
  // A shown spinner's callback wins over the request's own workflow callback, and the
  // application's is the last resort.
  RequestCallback callback;
  if (request->ShowsSpinner())
    callback = request->GetSpinnerCallback();
  else if (request->GetWorkflowCallback())
    callback = request->GetWorkflowCallback();
  else
    callback = GetWorkflowCallback();
  const KvlStatusCode status = result.GetStatus();
  std::string workflow = result.GetResult() ? result.GetResult()->second : std::string();
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request id: %lu api: %d status: %d workflow?: %s spinner?: %s",
             "ProcessQisResult", static_cast<unsigned long>(id),
             static_cast<int>(request->GetApi()), Value(status), YesNo(!workflow.empty()),
             YesNo(static_cast<bool>(request->GetSpinnerCallback())));
  });
  // With a shown spinner the workflow callback is told even when the text is empty. For example,
  // success without a page and without a spinner calls just the data callback.
  if (status == KvlStatusCode::Success) {
    NotifyData(request, request->GetDataCallback());
    if (!workflow.empty() || request->ShowsSpinner())
      NotifyWorkflow(request, callback, workflow);
    return;
  }
  // The page generated here replaces any workflow that came with the answer. The data callback is
  // not called at this point, because the request goes on once the page is finished.
  if (status == KvlStatusCode::ProxyAuthenticationRequired) {
    workflow = GenerateLSW(status, request, false);
    NotifyWorkflowBeforeData(request, callback, workflow);
    return;
  }
  if (!workflow.empty()) {
    NotifyWorkflowBeforeData(request, callback, workflow);
  } else {
    // The spinner's callback is told before the data callback here, the reverse of the order on
    // success.
    if (request->ShowsSpinner())
      NotifyWorkflow(request, callback, workflow);
    NotifyData(request, request->GetDataCallback());
  }
  // Success and the proxy case have already returned, so this is reached by other failures alone.
  // The refresh starts after the caller has been told of the failure.
  if (status == KvlStatusCode::InvalidDeviceToken || status == KvlStatusCode::PrincipalNotFound)
    ForceProfileRefresh(in::kAuthCheckDeviceTokenInvalidated, 0);
}

// Stores a sign-in result on the calling thread. A failure is logged and returned, and the request
// the result belongs to stays as it was.
kvl::APIStatusResult<kvl::ProcessAuthResultApiResult> KvlController::ProcessAuthorizationResultSync(
    const kvl::WorkflowResult& result) {
  auto answer = facade_->ProcessAuthorizationResult(result);
  if (answer.GetStatus() != KvlStatusCode::Success)
    WithLogger(kComponent, [&](Logger& log) {
      log.Error(nullptr, "%s: Failed Process Authorization(sync): %d",
                "ProcessAuthorizationResultSync", Value(answer.GetStatus()));
    });
  return answer;
}

// Resumes the request whose page has finished. The instance id leads to the request, the result
// address decides the outcome, and RunContinuation acts on it. With a synchronous sign-in address
// the last part moves to a detached job, which stores that result first.
void KvlController::ContinueRequestAfterWorkflow(const kvl::WorkflowResult& result) {
  // Declared outside the locked block so that the wait can happen after the lock is released.
  std::shared_future<void> replaced;
  std::shared_ptr<Request> request;
  std::vector<RequestCallback> callbacks;
  {
    std::lock_guard lock(RequestLock());
    if (GetStateWord() == kShutDown)
      return;
    // Lowers the count by one but never below zero. A failed exchange reloads open, so the loop
    // tests the fresh value: from 1 it goes to 0, and from 0 it leaves at once. This comes before
    // the lookup, so a page of an unknown request is counted as closed too.
    int32_t open = openWorkflowCount_.load();
    while (open > 0 && !openWorkflowCount_.compare_exchange_weak(open, open - 1)) {
    }
    const uint64_t id = requestMap_->GetRequestIdForWorkflowInstance(result.GetInstanceId());
    request = requestMap_->FindRequest(id);
    if (!request)
      return;
    WithLogger(kComponent, [&](Logger& log) {
      log.Info("%s: invoked on request id: %lu api: %d", "ContinueRequestAfterWorkflow",
               static_cast<unsigned long>(id), static_cast<int>(request->GetApi()));
    });
    if (result.CheckDeviceToken()) {
      WithLogger(kComponent, [](Logger& log) {
        log.Info("%s: checking if device token is invalidated", "ContinueRequestAfterWorkflow");
      });
      const KvlStatusCode stored = facade_->GetPrincipal().GetStatus();
      // Just a missing or unreadable principal leads to the forced check; other failures leave
      // things alone. The asynchronous form is used because the request lock is held here.
      if (stored == KvlStatusCode::StorageDataNotFound ||
          stored == KvlStatusCode::PrincipalNotFound || stored == KvlStatusCode::StorageParseError)
        AsyncForceProfileRefresh(in::kAuthCheckDeviceTokenInvalidated, 0);
    }
    const std::string& url = result.GetResultUrl();
    // These are plain substring searches, and true is tested first, so it wins if an address holds
    // both.
    int32_t outcome = kNoInstruction;
    if (Contains(url, "retry_request=true"))
      outcome = kRetry;
    else if (Contains(url, "retry_request=false"))
      outcome = kDoNotRetry;

    // The caller's result is a reference, while a detached job can outlive this call and therefore
    // needs its own copy.
    auto copy = std::make_shared<kvl::WorkflowResult>(result);
    callbacks.push_back(request->GetDataCallback());
    const RequestDataAPI api = request->GetApi();
    // These three kinds concern the profile, so the application's data callback is told as well as
    // the request's own.
    if (api == kRequestProfile || api == kRequestLocalSignout || api == kRequestProfileRefresh) {
      callbacks.push_back(GetDataCallback());
      // A retry instruction takes precedence: "?action=signout&retry_request=true" is run again
      // with nothing attached, while "?action=signout" alone is replaced by the ready-made
      // sign-out result.
      if (outcome == kNoInstruction && Contains(url, "signout"))
        copy = std::make_shared<kvl::WorkflowResult>(
            *GetMockedWorkflowResults().signoutUserWithoutConfirmation);
    }

    // The test is on the copy, so after the sign-out replacement it is the replacement's address
    // that counts.
    if (!copy->GetSyncAuthResultUrl().empty() &&
        in::KvlLibContext::GetInstance()->IsSyncAuthEnabled()) {
      // The facade stores the result with the alternative address, while the request is run again
      // with the original one.
      auto syncCopy = std::make_shared<kvl::WorkflowResult>(*copy);
      syncCopy->SetResultUrl(copy->GetSyncAuthResultUrl());
      // The request, results and callbacks are captured by value to keep them alive. The bare this
      // is valid because the controller waits for its detached jobs.
      RunDetachedJob([this, outcome, request, copy, syncCopy, callbacks] {
        std::shared_future<void> rerun;
        {
          // The starting call still holds this lock, so the job blocks here until that call
          // returns. Shut-down may come in between, hence the second check of the state.
          std::lock_guard job(RequestLock());
          if (GetStateWord() == kShutDown)
            return;
          // Storing comes before the re-run so that the run finds the stored sign-in. A failed
          // store is logged and the request continues all the same.
          const auto saved = ProcessAuthorizationResultSync(*syncCopy);
          WithLogger(kComponent, [&](Logger& log) {
            log.Info("%s: Saving Auth synchronously %d", "ContinueRequestAfterWorkflow",
                     Value(saved.GetStatus()));
          });
          rerun = RunContinuation(outcome, request, *copy);
        }
        if (rerun.valid())
          rerun.wait();
        if (outcome == kDoNotRetry)
          for (const RequestCallback& callback : callbacks)
            NotifyData(request, callback);
      });
      return;
    }
    replaced = RunContinuation(outcome, request, *copy);
    // Outside the do-not-retry case the request runs again, so nobody is told from here.
    if (outcome != kDoNotRetry)
      callbacks.clear();
  }
  // After the request lock: releasing the replaced run waits for it, and a
  // callback may make a request of its own.
  if (replaced.valid())
    replaced.wait();
  for (const RequestCallback& callback : callbacks)
    NotifyData(request, callback);
}

// Starts the run that the outcome asks for and returns a future, which the callers wait on after
// releasing the request lock.
std::shared_future<void> KvlController::RunContinuation(int32_t outcome,
                                                        const std::shared_ptr<Request>& request,
                                                        const kvl::WorkflowResult& result) {
  if (outcome == kRetry) {
    // Keeps a retry from counting as a further run: the count goes from 1 to 0 and the new run
    // makes it 1 again. A continuation with an attached result goes from 1 to 2.
    request->DecrementRunCount();
    return requestMap_->ExecuteRequest(request);
  }
  if (outcome == kNoInstruction) {
    request->AttachWorkflowResult(std::make_unique<kvl::WorkflowResult>(result));
    return requestMap_->ExecuteRequest(request);
  }
  // An invalid future means nothing was started, which is why the callers test valid() before
  // waiting.
  return {};
}

void KvlController::RunDetachedJob(std::function<void()> job) {
  {
    // Counted before the thread starts, so a waiting controller cannot see zero while a job is
    // about to begin.
    std::lock_guard lock(detachedLock_);
    ++detachedJobs_;
  }
  ThreadWrapper::RunDetached(
      [this, job = std::move(job)] {
        job();
        // The controller waits for its detached jobs before it goes.
        std::lock_guard lock(detachedLock_);
        // Notified with the lock held, so the waiter cannot move on and destroy the condition
        // variable during the call.
        if (--detachedJobs_ == 0)
          detachedDone_.notify_all();
      },
      "");
}

// The stored principal is cleared at once on the calling thread, while flushing, cleanup and
// notification happen in the request's body. That body may run much later if the controller is not
// ready yet.
void KvlController::TriggerLocalSignout() {
  WithLogger(kAdhocComponent, [](Logger& log) { log.Info("%s: invoked", "TriggerLocalSignout"); });
  facade_->GetInMemoryStorage()->SetPrincipal("");
  ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestLocalSignout, nullptr, nullptr, [this](uint64_t id) {
        if (GetStateWord() == kShutDown)
          return;
        std::lock_guard lock(profileLock_);
        in::InMemoryStorage* storage = facade_->GetInMemoryStorage();
        // Read before the flush, so the reported status does not depend on what Flush leaves
        // behind.
        const KvlStatusCode status = storage->GetOverrideStatusForLocalSignout();
        storage->Flush();
        facade_->Cleanup();
        // The sign-out status is paired with the profile held until now, so a reader of the result
        // can still tell which user it concerned.
        std::shared_ptr<Request> request = requestMap_->AddResult(
            id, std::make_shared<ProfileApiResult>(status, CurrentProfileCopy()->GetResult()));
        NotifyProfileData(request);
      });
}

KvlStatusCode KvlController::SetProxyCredentials(const std::string& userName,
                                                 const std::string& password, bool saveOnDisk) {
  // Just the call is logged, so neither the user name nor the password reaches the log from here.
  WithLogger(kComponent, [](Logger& log) { log.Info("%s: invoked", "SetProxyCredentials"); });
  return facade_->SetProxyCredentials(userName, password, saveOnDisk);
}

kvl::APIStatusResult<kvl::GetProxyCredentialsApiResult> KvlController::GetProxyCredentials() {
  WithLogger(kComponent, [](Logger& log) { log.Info("%s: invoked", "GetProxyCredentials"); });
  return facade_->GetProxyCredentials();
}

std::string KvlController::GetCurrentUserGuid() {
  WithLogger(kComponent, [](Logger& log) { log.Info("%s: invoked", "GetCurrentUserGuid"); });
  std::string guid;
  std::shared_ptr<ProfileApiResult> current;
  {
    // Both reads share one hold of the lock, so the id and the profile sent with the event belong
    // together.
    std::lock_guard lock(profileLock_);
    guid = CurrentUserField("userId");
    current = CurrentProfileCopy();
  }
  bool changed = false;
  {
    Remembered& remembered = GetRemembered();
    // Comparing and replacing under one lock means that two threads seeing the same new user send
    // one event between them.
    std::lock_guard lock(remembered.lock);
    changed = remembered.lastUserGuid != guid;
    remembered.lastUserGuid = guid;
  }
  if (changed)
    SendProfileEvent(3, *current);
  return guid;
}

bool KvlController::HasDeviceToken() {
  std::string deviceToken;
  const bool answer = GetPrincipalDeviceToken(deviceToken);
  bool changed = false;
  {
    Remembered& remembered = GetRemembered();
    std::lock_guard lock(remembered.lock);
    changed = remembered.lastDeviceTokenAnswer != answer;
    remembered.lastDeviceTokenAnswer = answer;
  }
  // The profile is needed for the event alone, so its lock is taken just on a change, and after
  // the remembered answers' lock has been released.
  if (changed) {
    std::shared_ptr<ProfileApiResult> current;
    {
      std::lock_guard lock(profileLock_);
      current = CurrentProfileCopy();
    }
    SendProfileEvent(3, *current);
  }
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: deviceToken is %s", "HasDeviceToken", answer ? "True" : "False");
  });
  return answer;
}

// The id is overwritten in either case; an empty one is reported as GenericFailure.
KvlStatusCode KvlController::GetQisDeviceId(std::string& deviceId) {
  deviceId =
      in::KvlLibFactory::GetIdentifierForQISInteraction(in::KvlLibContext::GetInstance(), false);
  return deviceId.empty() ? KvlStatusCode::GenericFailure : KvlStatusCode::Success;
}

std::string KvlController::ExtractAccessToken(const std::string& tokenResponse) {
  if (tokenResponse.empty())
    return {};
  return TextMember(tokenResponse, "access_token");
}

// Text that is not JSON is logged as an error. Valid JSON without a text member "jump" gives an
// empty string silently.
std::string KvlController::ParseJumpUrl(const std::string& jumpResponse) {
  if (jumpResponse.empty())
    return {};
  Json::Value root;
  if (!in::ParseJsonText(jumpResponse, root)) {
    WithLogger(kComponent, [](Logger& log) {
      log.Error(nullptr, "%s: Parsing jump url was unsuccessful : %s", "ParseJumpUrl",
                "the answer is not JSON");
    });
    return {};
  }
  const Json::Value* jump = in::FindJsonMember(root, "jump");
  return jump && jump->isString() ? jump->asString() : std::string();
}

// Tries the cached access token first and fetches a new one if that yields no address. An empty
// return means both ways failed. At most two continue-token calls are made, one for each token.
std::string KvlController::FetchJumpUrl(const std::string& clientId, const std::string& redirectUri,
                                        const std::string& scope, const std::string& responseType,
                                        bool throttling) {
  // Turns each kind of failure into an empty string, so the fallback below needs a single test.
  const auto jumpWith = [&](const std::string& accessToken) -> std::string {
    const auto answer = facade_->QisContinueToken(accessToken, clientId, redirectUri, scope,
                                                  responseType, throttling);
    if (answer.GetStatus() != KvlStatusCode::Success || !answer.GetResult() ||
        answer.GetResult()->continueTokenResponse.empty())
      return {};
    return ParseJumpUrl(answer.GetResult()->continueTokenResponse);
  };
  std::string jumpUrl;
  std::string cached;
  if (facade_->QisCachedAccessToken(cached) == KvlStatusCode::Success && !cached.empty())
    jumpUrl = jumpWith(cached);
  if (jumpUrl.empty()) {
    // A refresh is forced because the cached token was either absent or has just failed to give an
    // address.
    const auto fetched = facade_->QisAccessToken(true, false);
    if (fetched.GetStatus() == KvlStatusCode::Success && fetched.GetResult() &&
        !fetched.GetResult()->tokenResponse.empty()) {
      const std::string accessToken = ExtractAccessToken(fetched.GetResult()->tokenResponse);
      if (!accessToken.empty())
        jumpUrl = jumpWith(accessToken);
    }
  }
  return jumpUrl;
}

// The remembered answers last as long as the process, so without this one test's user would decide
// whether the next test sees a change.
void KvlController::ForgetRememberedAnswersForTesting() {
  Remembered& remembered = GetRemembered();
  std::lock_guard lock(remembered.lock);
  remembered.lastUserGuid.clear();
  remembered.lastDeviceTokenAnswer = false;
}

}  // namespace talvo::kvlcontroller
