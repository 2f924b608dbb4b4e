/*
 * Answers sign-in facade calls from a script the test fills in, and records what was asked. Test
 * and facade share the script through a shared_ptr, so the test can change answers and read the
 * record while another thread is inside a call. One mutex guards the script's fields and one
 * condition variable announces changes, which lets a test hold a call at a chosen point and
 * release it later. Answers given as functions are copied under the lock and run after its
 * release, because such a function may itself wait on the script.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signin/controller/kvl_app_lib.h"
#include "signin/transport/http_request.h"
#include "signin/transport/in_memory_storage.h"

namespace talvo::kvl::testing {

// What a scripted facade answers and what it was asked. Shared between the
// test and the facade the controller owns, so it outlives the controller.
struct FacadeScript {
  using LatestProfile = std::function<APIStatusResult<KvlProfileAnswer>(
      std::unique_ptr<WorkflowResult> request, int32_t sequence, int32_t type)>;

  struct ProfileCall {
    std::string resultId;  // empty without a workflow result
    std::string resultUrl;
    int32_t sequence;
    int32_t type;
  };

  // Answers.
  KvlStatusCode setConfigStatus = KvlStatusCode::Success;
  // Goes out inside the result object whatever `setConfigStatus` says, so a test can pair a
  // failing status with a value.
  int32_t setConfigValue = 0;
  bool resetAnswer = true;
  LatestProfile latestProfile;  // empty: 503 without an answer
  APIStatusResult<GetKvlProfileResult> cachedProfile{KvlStatusCode::CachedProfileNotFound, nullptr};
  // A stored-profile read waits until the test lets it go.
  bool holdCachedProfile = false;
  // Access tokens: by force-refresh flag; empty answers 4 without a result.
  std::function<APIStatusResult<GetQisAccessTokenApiResult>(bool forceRefresh)> accessToken;
  KvlStatusCode cachedTokenStatus = KvlStatusCode::NotImplemented;
  std::string cachedToken;
  // Continue tokens: by access token; empty answers 4 without a result.
  std::function<APIStatusResult<GetQisContinueTokenApiResult>(const std::string& accessToken)>
      continueToken;
  APIStatusResult<GetPrincipalApiResult> principal{KvlStatusCode::PrincipalNotFound, nullptr};
  KvlStatusCode authorizationStatus = KvlStatusCode::Success;
  // CancelAllRequests also ends the library's HTTP requests for the rest of
  // the process, as the real facade does.
  bool cancelLibraryRequests = false;
  KvlStatusCode proxyStatus = KvlStatusCode::Success;

  // Calls seen.
  int setConfigCalls = 0;
  KvlAppLibConfig lastConfig;
  int resetCalls = 0;
  std::vector<std::vector<std::string>> runtimeConfigs;  // locale, name, version
  std::vector<ProfileCall> profileCalls;
  int cachedProfileCalls = 0;
  int tokenInvalidations = 0;
  bool cancelled = false;
  struct TokenCall {
    bool forceRefresh;
    bool throttling;
  };
  std::vector<TokenCall> tokenCalls;
  int cachedTokenCalls = 0;
  std::vector<std::vector<std::string>> continueCalls;  // token, client, redirect, scope, type
  int principalCalls = 0;
  struct AuthorizationCall {
    std::string resultUrl;
    std::thread::id thread;
    // With two profile calls already recorded this is 2, which lets a test check the order of
    // authorization and profile requests.
    size_t profileCallsBefore;  // profile calls made before this one
  };
  std::vector<AuthorizationCall> authorizationCalls;
  std::vector<std::string> proxyCalls;  // "set user password 0/1", "get"

  // Blocks the caller until CancelAllRequests reaches the facade, as a
  // library request in flight ends when it is cancelled.
  void WaitForCancel() {
    // The wait gives up the mutex while it blocks, so CancelAllRequests can get in to set the
    // flag. Nothing here sets `cancelled` back to false: after the first cancel, later callers
    // return at once.
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return cancelled; });
  }
  void ReleaseCachedProfile() {
    std::lock_guard lock(mutex);
    holdCachedProfile = false;
    changed.notify_all();
  }
  // Waits until `ready` holds (checked under the lock).
  template <class Ready>
  void WaitUntil(Ready ready) {
    // A condition that already holds returns without waiting; otherwise it is tested again at each
    // notification. `ready` runs with the mutex held, so it may read fields directly but must not
    // call Update or another member that locks, since std::mutex cannot be locked twice by one
    // thread.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready(*this); });
  }
  template <class Change>
  void Update(Change change) {
    // `change` runs under the lock and must not lock the script again. Every waiter is woken
    // because threads waiting for different conditions share the one condition variable.
    std::lock_guard lock(mutex);
    change(*this);
    changed.notify_all();
  }

  // Guards the answers as well as the record. While a controller may be calling, a test changes
  // fields through Update and reads them under this lock.
  std::mutex mutex;
  std::condition_variable changed;
};

// An IKvlAppLib that answers from a FacadeScript: the controller's tests
// drive every profile answer, stored profile and failure through it.
class ScriptedKvlAppLib final : public IKvlAppLib {
 public:
  explicit ScriptedKvlAppLib(std::shared_ptr<FacadeScript> script) : script_(std::move(script)) {}

  APIStatusResult<SetConfigResultInternal> SetConfig(const KvlAppLibConfig& config) override {
    std::lock_guard lock(script_->mutex);
    ++script_->setConfigCalls;
    script_->lastConfig = config;
    // The result object is made for failing statuses too, so the caller gets a non-null pointer in
    // either case.
    return {script_->setConfigStatus, std::make_shared<SetConfigResultInternal>(
                                          SetConfigResultInternal{script_->setConfigValue})};
  }
  KvlStatusCode SetAppRuntimeConfig(const std::string& locale, const std::string& appName,
                                    const std::string& appVersion) override {
    script_->Update([&](FacadeScript& s) {
      s.runtimeConfigs.push_back({locale, appName, appVersion});
    });
    return KvlStatusCode::Success;
  }
  APIStatusResult<KvlProfileAnswer> GetLatestKvlProfile(std::unique_ptr<WorkflowResult> request,
                                                        int32_t sequence, int32_t type) override {
    FacadeScript::LatestProfile answer;
    script_->Update([&](FacadeScript& s) {
      // The id and address are read here because `request` is moved into the answer function
      // below. A null request is recorded as two empty texts.
      s.profileCalls.push_back({request ? request->GetId() : std::string(),
                                request ? request->GetResultUrl() : std::string(), sequence, type});
      answer = s.latestProfile;
    });
    if (!answer)
      return {KvlStatusCode::GenericFailure, nullptr};
    // Runs without the lock, so the scripted function may call WaitForCancel to imitate a request
    // in flight. Under the lock it would block itself on the mutex.
    return answer(std::move(request), sequence, type);
  }
  APIStatusResult<GetKvlProfileResult> GetCachedKvlProfile() override {
    std::unique_lock lock(script_->mutex);
    // Counted and announced before the hold, so a test can wait until `cachedProfileCalls` reaches
    // 1, knowing the read has begun, and only then release or cancel it.
    ++script_->cachedProfileCalls;
    script_->changed.notify_all();
    // The stored profile is copied after this wait, so an answer changed during the hold is the
    // one returned.
    script_->changed.wait(lock, [this] { return !script_->holdCachedProfile; });
    return script_->cachedProfile;
  }
  APIStatusResult<GetQisAccessTokenApiResult> QisAccessToken(bool forceRefresh,
                                                             bool throttling) override {
    std::function<APIStatusResult<GetQisAccessTokenApiResult>(bool)> answer;
    script_->Update([&](FacadeScript& s) {
      s.tokenCalls.push_back({forceRefresh, throttling});
      answer = s.accessToken;
    });
    if (!answer)
      return {KvlStatusCode::NotImplemented, nullptr};
    return answer(forceRefresh);
  }
  KvlStatusCode QisCachedAccessToken(std::string& accessToken) override {
    std::lock_guard lock(script_->mutex);
    ++script_->cachedTokenCalls;
    // Written whatever the status is, so a failing status can come with a token text.
    accessToken = script_->cachedToken;
    return script_->cachedTokenStatus;
  }
  APIStatusResult<GetQisContinueTokenApiResult> QisContinueToken(
      const std::string& accessToken, const std::string& targetClientId,
      const std::string& targetRedirectUri, const std::string& targetScope,
      const std::string& targetResponseType, bool) override {
    std::function<APIStatusResult<GetQisContinueTokenApiResult>(const std::string&)> answer;
    script_->Update([&](FacadeScript& s) {
      s.continueCalls.push_back(
          {accessToken, targetClientId, targetRedirectUri, targetScope, targetResponseType});
      // Only the access token chooses the answer. The other texts are recorded for the test to
      // check, and the unnamed flag is neither recorded nor used.
      answer = s.continueToken;
    });
    if (!answer)
      return {KvlStatusCode::NotImplemented, nullptr};
    return answer(accessToken);
  }
  APIStatusResult<GetPrincipalApiResult> GetPrincipal() override {
    std::lock_guard lock(script_->mutex);
    ++script_->principalCalls;
    return script_->principal;
  }
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const WorkflowResult& result) override {
    KvlStatusCode status{};
    script_->Update([&](FacadeScript& s) {
      // The thread id shows which thread processed the result, and the size is taken under the
      // same lock that guards the profile record, so both belong to the moment of this call.
      s.authorizationCalls.push_back(
          {result.GetResultUrl(), std::this_thread::get_id(), s.profileCalls.size()});
      status = s.authorizationStatus;
    });
    return {status, std::make_shared<ProcessAuthResultApiResult>()};
  }
  KvlStatusCode SetProxyCredentials(const std::string& userName, const std::string& password,
                                    bool saveOnDisk) override {
    std::lock_guard lock(script_->mutex);
    // User "u", password "p" and saving on disk are recorded as "set u p 1".
    script_->proxyCalls.push_back("set " + userName + " " + password + " " +
                                  (saveOnDisk ? "1" : "0"));
    return script_->proxyStatus;
  }
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials() override {
    std::lock_guard lock(script_->mutex);
    script_->proxyCalls.push_back("get");
    return {script_->proxyStatus,
            std::make_shared<GetProxyCredentialsApiResult>(GetProxyCredentialsApiResult{"u", "p"})};
  }
  bool HandleTokenInvalidation() override {
    // The script's lock is released before the flush, which empties the same storage that
    // GetInMemoryStorage hands out.
    script_->Update([](FacadeScript& s) { ++s.tokenInvalidations; });
    internal::InMemoryStorage::GetInstance()->Flush();
    return true;
  }
  bool ResetSession() override {
    std::lock_guard lock(script_->mutex);
    ++script_->resetCalls;
    return script_->resetAnswer;
  }
  internal::InMemoryStorage* GetInMemoryStorage() override {
    return internal::InMemoryStorage::GetInstance();
  }
  void Cleanup() override {}
  void CancelAllRequests() override {
    bool library = false;
    script_->Update([&](FacadeScript& s) {
      // Both kinds of held call end here: `cancelled` frees WaitForCancel, and clearing the hold
      // frees a waiting GetCachedKvlProfile. The library flag is copied under the lock so that the
      // library's own cancel runs outside it.
      s.cancelled = true;
      s.holdCachedProfile = false;
      library = s.cancelLibraryRequests;
    });
    if (library)
      internal::HttpRequest::CancelAllRequests();
  }

 private:
  std::shared_ptr<FacadeScript> script_;
};

}  // namespace talvo::kvl::testing
