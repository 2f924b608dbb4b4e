/*
 * Makes the sign-in controller's asynchronous requests look like blocking calls. An operation adds
 * a named entry to the wait table, starts the request, blocks on the entry and removes it; a
 * static callback, which finds the wrapper through the application context, leaves the answer in
 * the workflow map or the table and then signals the entry. Sign-in needs an order:
 * initializeKvlWrapper, then _getPELKURL, then storeDeviceToken, which rebuilds its results from
 * the page text that _getPELKURL caused to be stored. Callers inside are counted, so shutdown
 * frees the controller only after the last of them has left.
 */
#include "signin/controller/kvl_wrapper.h"

#include <json/json.h>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "api/application_context.h"
#include "installer_helpers/component_name.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "signin/controller/kvl_app_lib.h"
#include "signin/controller/kvl_controller.h"
#include "signin/controller/user_profile.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_environment.h"
#include "signin/foundation/kvl_status_code.h"

using talvo::kvl::KvlStatusCode;
using talvo::kvlcontroller::KvlController;

namespace {

constexpr char kClass[] = "KVLWrapper";
constexpr char kAppId[] = "VandryInstaller1";
constexpr char kAppVersion[] = "2.1";
constexpr char kAppName[] = "Vandry Installer";
constexpr char kNotInitialized[] = "not-initialized";

// The members of outside JSON, never a JsonCpp exception: a text member's
// text, else empty.
std::string TextMember(const Json::Value& root, const char* name) {
  // JsonCpp's asString also converts numbers and throws on arrays and objects, so the type test
  // comes first: {"id": 7} yields an empty text here, not "7".
  const Json::Value* member = talvo::kvl::internal::FindJsonMember(root, name);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

// A text member's text or a number's decimal text, else empty.
std::string TextOrNumberMember(const Json::Value& root, const char* name) {
  const Json::Value* member = talvo::kvl::internal::FindJsonMember(root, name);
  // The isBool test rejects true and false whatever isNumeric says of them. A member 12 or "12"
  // passes on, while true, null, an array or a missing member gives empty text.
  if (member == nullptr || !(member->isString() || member->isNumeric()) || member->isBool())
    return "";
  std::string text;
  return talvo::kvl::internal::JsonScalarText(*member, text) ? text : "";
}

// An object, or false for text that is not JSON or whose root is no object.
bool ParseObject(const std::string& text, Json::Value& root) {
  // Valid JSON such as [1] is refused too, because the callers look up members by name and need an
  // object.
  return talvo::kvl::internal::ParseJsonText(text, root) && root.isObject();
}

bool IsSuccess(KvlStatusCode status) {
  // Compares whole std::error_code values, category and number, so callers need not know which
  // number means success.
  return talvo::kvl::make_error_code(status) == talvo::kvl::make_error_code(KvlStatusCode::Success);
}

std::string StatusMessage(KvlStatusCode status) {
  return talvo::kvl::make_error_code(status).message();
}

}  // namespace

// Counts one caller in for the length of a scope. Operations declare it as their first local, so
// it is destroyed last, after everything in the operation that might still use the controller.
class KVLWrapper::Call {
 public:
  explicit Call(KVLWrapper& wrapper) : wrapper_(wrapper) {
    std::lock_guard hold(wrapper_.callsLock_);
    // Test and count happen under the lock with which shutdown sets closing_. A caller is
    // therefore either counted before closing and waited for, or refused; it cannot slip in
    // between.
    entered_ = !wrapper_.closing_;
    if (entered_)
      ++wrapper_.calls_;
  }
  ~Call() {
    // A refused caller was never counted and must not count itself out. With one caller inside,
    // that would take calls_ from 1 to 0 and let shutdown free the controller while the caller
    // still uses it.
    if (!entered_)
      return;
    std::lock_guard hold(wrapper_.callsLock_);
    // Under the lock: once it is released the wrapper may be gone.
    if (--wrapper_.calls_ == 0)
      wrapper_.callsLeft_.notify_all();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The controller to call, null before initialisation or once the wrapper
  // is going.
  KvlController* controller() const { return entered_ ? wrapper_.liveController_.load() : nullptr; }

 private:
  KVLWrapper& wrapper_;
  bool entered_ = false;
};

KVLWrapper::KVLWrapper() {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside KVLWrapper");
  // Made here and not on initialisation, so shutdown and the operations can use the wait table
  // without a null test even when no controller was ever made.
  apiManager_ = std::make_unique<KVLApiManager>();
}

KVLWrapper::~KVLWrapper() {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside ~KVLWrapper");
  shutdown();
  // Goes after shutdown, which still uses the table to wake the waits and whose controller tasks
  // may signal entries until they are joined.
  apiManager_.reset();
  InstallerLog(nelvo::kLogInfo, kClass, "Inside ~KVLWrapper. Completed");
}

// The order matters: refuse new callers, wake the blocked ones, wait for them to leave, and only
// then free what they use. Waiting before waking could last as long as the longest pending
// time-out.
void KVLWrapper::shutdown() {
  {
    std::lock_guard hold(callsLock_);
    // Makes the destructor's call do nothing after an explicit shutdown.
    if (closing_)
      return;
    // From here on calls_ can only fall, since a new Call is refused, so the wait below cannot be
    // prolonged by newcomers.
    closing_ = true;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Inside shutdown");
  // Pending waits end in failure; then nobody is left inside an operation to
  // touch what goes below.
  apiManager_->shutDown();
  {
    std::unique_lock hold(callsLock_);
    // The predicate is tested before blocking, so with nobody inside this returns without any
    // notification. While it waits the lock is released, which the leaving callers need in order
    // to count themselves out.
    callsLeft_.wait(hold, [this] { return calls_ == 0; });
  }
  config_.reset();
  // Cleared before the controller is destroyed: a callback that starts during the destruction
  // loads null instead of a pointer to a dying object. One that loaded the pointer earlier is
  // waited for when the reset joins the tasks.
  liveController_.store(nullptr);
  controller_.reset();  // ends the library's tasks, callbacks included
}

KVLWrapper* KVLWrapper::ofRun() {
  IApplicationContext* context = IApplicationContext::getInstance();
  if (context == nullptr)
    return nullptr;
  // The callbacks receive only a request id, hence this detour to the wrapper. The cast gives null
  // both for a missing profile and for one of another type, so a single test covers both.
  auto* profile = dynamic_cast<UserProfile*>(context->getUserProfile());
  return profile != nullptr ? profile->kvlWrapper.get() : nullptr;
}

bool KVLWrapper::initKvlAppLibConfig(const std::string& clientId, const std::string& clientSecret,
                                     const std::string& scope) {
  IApplicationContext* context = IApplicationContext::getInstance();
  if (context == nullptr) {
    // Without the run's configuration neither the environment nor the
    // redirect address is known.
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside initKvlAppLibConfig. Failed to construct KvlConfig");
    return false;
  }
  const talvo::kvl::internal::KvlEnvironment environment =
      context->config.isNonProductionEnvironment()
          ? talvo::kvl::internal::kKvlEnvironmentStage
          : talvo::kvl::internal::kKvlEnvironmentProduction;
  InstallerLog(nelvo::kLogInfo, kClass, "Inside initKvlAppLibConfig. Environment: %d",
               static_cast<int>(environment));
  auto config = std::make_unique<talvo::kvl::KvlAppLibConfig>();
  config->appId = kAppId;
  config->appVersion = kAppVersion;
  config->clientId = clientId;
  config->clientSecret = clientSecret;
  config->scope = scope;
  config->environment = environment;
  config->runMode = 0;
  config->redirectUri = context->config.getInterceptOrigin();
  // The member changes only at this point; a call that fails earlier leaves the previous
  // configuration as it was.
  config_ = std::move(config);
  return true;
}

bool KVLWrapper::initializeKvlWrapper(const std::string& clientId, const std::string& clientSecret,
                                      const std::string& scope) {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside initializeKvlWrapper");
  if (controller_) {
    InstallerLog(nelvo::kLogWarn, kClass, "Inside initializeKvlWrapper. Already initialized");
    return true;
  }
  // A failure here leaves controller_ null, so a later call does not count as a repeat and may try
  // again.
  if (!initKvlAppLibConfig(clientId, clientSecret, scope)) {
    sendKVLErrorEvent("InitKVLAppLibConfig", -1, "Failure", "");
    return false;
  }
  // Registered before the controller starts, so its first notification,
  // however early, is never lost to the ready wait.
  apiManager_->addElement(kInitializeProfile);
  controller_ = std::make_unique<KvlController>(*config_);
  // Must be set before the callbacks are registered below: they may run on another thread at once
  // and read the controller from here, not from controller_.
  liveController_.store(controller_.get());
  controller_->InitializeProfileUpdates(&KVLWrapper::_ProfileReadyCallback,
                                        &KVLWrapper::_WorkflowReadyCallback, 5000);
  const IApplicationContext* context = IApplicationContext::getInstance();
  controller_->InitializeWorkflows(
      {context != nullptr ? context->locale : std::string(), kAppName, kAppVersion}, true);
  return true;
}

bool KVLWrapper::waitForKVLReadyCB() {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside waitForKVLReadyCB.");
  // No entry means that nothing is awaited: the wait was already taken, was cleared by
  // passReadyWait, or was never registered. True is therefore no proof that a controller exists.
  if (!apiManager_->checkEntry(kInitializeProfile))
    return true;
  const int waited = apiManager_->waitForAPIEvent(kInitializeProfile, kReadyWaitMs);
  // Removed whatever the outcome, so only one call can report the time-out; the next finds no
  // entry and answers true.
  apiManager_->cleanResponse(kInitializeProfile);
  if (waited == kEventTimedOut) {
    sendKVLErrorEvent(kInitializeProfile, -1, "Timeout", "");
    return false;
  }
  return true;
}

void KVLWrapper::_ProfileReadyCallback(uint64_t requestId) {
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside _ProfileReadyCallback. Successfully fetched profile updates");
  KVLWrapper* wrapper = ofRun();
  if (wrapper == nullptr)
    return;
  // The profile's status is only logged. A profile that could not be fetched still signals the
  // entry below, so the waiting caller learns that an answer came, not that it was good.
  if (KvlController* controller = wrapper->liveController_.load()) {
    const auto result = controller->GetProfile(requestId);
    InstallerLog(nelvo::kLogInfo, kClass, "Inside _ProfileReadyCallback value. %d",
                 static_cast<int>(result.GetStatus()));
  }
  KVLApiManager& table = *wrapper->apiManager_;
  // Zero is excluded because signInRequest_ holds 0 until a sign-in starts, and id 0 would
  // otherwise match it. With 42 stored, a notification for 42 can end only the device token's
  // wait, and one for 7 only the ready wait; if the matching entry is absent, nothing is
  // signalled.
  const bool signIn = requestId != 0 && requestId == wrapper->signInRequest_.load();
  if (!signIn && table.checkEntry(kInitializeProfile)) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside _ProfileReadyCallback expecting callback after intialize Profile call");
    table.setEvent(kInitializeProfile);
  } else if (signIn && table.checkEntry(kStoreDeviceToken)) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside _ProfileReadyCallback expecting callback after storeDeviceToken call");
    table.setEvent(kStoreDeviceToken);
  }
}

void KVLWrapper::passReadyWait(const char* caller) {
  // cleanResponse tells whether there was an entry to remove, so the line is logged only when a
  // ready wait was really pending. Afterwards waitForKVLReadyCB answers true without waiting.
  if (apiManager_->cleanResponse(kInitializeProfile))
    InstallerLog(nelvo::kLogInfo, kClass, "Inside %s the ready wait was passed untaken: cleared",
                 caller);
}

void KVLWrapper::_WorkflowReadyCallback(uint64_t requestId) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside _WorkflowReadyCallback");
  KVLWrapper* wrapper = ofRun();
  KvlController* controller = wrapper != nullptr ? wrapper->liveController_.load() : nullptr;
  if (controller == nullptr) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside _WorkflowReadyCallback. Controller does not exists");
    return;
  }
  const std::string workflow = controller->GetWorkflow(requestId);
  InstallerLog(nelvo::kLogTrace, kClass, "Inside _WorkflowReadyCallback workflow retrived is %s",
               workflow.c_str());
  KVLApiManager& table = *wrapper->apiManager_;
  // While a page is awaited, whatever workflow arrives is taken as the answer and judged later by
  // parseWorkflowResultForPELK on the waiting thread. An offline or proxy workflow arriving then
  // shows up as that call's error and leaves networkCheckState_ alone.
  if (table.checkEntry(kGetPELKURL)) {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside _WorkflowReadyCallback expecting a PELK URL");
    // Stored before the signal, because the woken caller reads the map at once.
    wrapper->addWorkflowresultToMap(0, workflow);
    table.setEvent(kGetPELKURL);
    return;
  }
  Json::Value root;
  // Text that is no JSON object gives an empty id, which matches neither case below; the ready
  // wait is still signalled.
  const std::string id = ParseObject(workflow, root) ? TextMember(root, "id") : "";
  if (id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF" || id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL") {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside _WorkflowReadyCallback proxy error occured %s",
                 id.c_str());
    wrapper->networkCheckState_.store(2);
  } else if (id == "MACHINE_OFFLINE") {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside _WorkflowReadyCallback Network error occured %s",
                 id.c_str());
    wrapper->networkCheckState_.store(3);
  }
  // Any workflow ends the ready wait, also one that reports a missing network, so the caller need
  // not sit out the whole time-out to learn of the problem through getNetorkCheckState.
  if (table.checkEntry(kInitializeProfile)) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside _WorkflowReadyCallback expecting callback after intialize Profile call");
    table.setEvent(kInitializeProfile);
  }
}

int32_t KVLWrapper::getNetorkCheckState() {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getNetorkCheckState.");
  int32_t unasked = 0;
  // Changes only 0 to 1, so a problem reported before the first question is kept: 0 becomes 1,
  // while 2 and 3 stay. The word is loaded again afterwards, so a report that arrives in between
  // is returned too.
  networkCheckState_.compare_exchange_strong(unasked, 1);
  return networkCheckState_.load();
}

bool KVLWrapper::_getPELKURL(std::string& url, std::string& errorText) {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside _getPELKURL");
  KvlController* controller = call.controller();
  if (controller == nullptr) {
    errorText = kNotInitialized;
    return false;
  }
  passReadyWait("_getPELKURL");
  // Added before the sign-in starts, since _WorkflowReadyCallback keeps the page only while this
  // entry exists and may run before SignInWithoutSpinner returns.
  if (!apiManager_->addElement(kGetPELKURL)) {
    errorText = "addEntry-failed";
    InstallerLog(nelvo::kLogWarn, kClass, "Failed to add entry for getPELKURL APi");
    return false;
  }
  // Kept beyond this call: _ProfileReadyCallback compares against it when storeDeviceToken later
  // waits for the profile. The page's own callback may run before the store, which does no harm
  // because it does not read this value.
  signInRequest_.store(controller->SignInWithoutSpinner());
  const int waited = apiManager_->waitForAPIEvent(kGetPELKURL, kPageWaitMs);
  bool result = false;
  if (waited == kEventSignalled) {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside getPELKURL wait signaled");
    result = parseWorkflowResultForPELK(getWorkflowresultFromMap(0), url, errorText);
  } else {
    // The third outcome, neither signalled nor timed out, is what a wait woken by shutdown gives.
    errorText = waited == kEventTimedOut ? "Timeout" : "Failure";
    sendKVLErrorEvent(kGetPELKURL, -1, errorText, "");
  }
  // Reached on success and failure alike, so the next call can register again and a workflow that
  // comes too late is no longer taken for a page.
  apiManager_->cleanResponse(kGetPELKURL);
  return result;
}

bool KVLWrapper::parseWorkflowResultForPELK(const std::string& workflowText, std::string& url,
                                            std::string& errorText) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside parseWorkflowResultForPELK");
  Json::Value root;
  if (!ParseObject(workflowText, root)) {
    errorText = "parsing-failed";
    sendKVLErrorEvent(kGetPELKURL, -1, errorText, workflowText);
    return false;
  }
  // Filled before the checks, so the caller's text is replaced even when a check then fails. Only
  // text that is no JSON object leaves it unchanged.
  url = TextMember(root, "entryUrl");
  const std::string id = TextMember(root, "id");
  const std::string type = TextMember(root, "type");
  if (url.empty()) {
    errorText = "url-empty";
    sendKVLErrorEvent(kGetPELKURL, -1, errorText, workflowText);
    return false;
  }
  // Both members must match. A workflow with an address but the id MACHINE_OFFLINE ends in
  // "invalid-id/type", and the address is cleared below so that the caller cannot open the wrong
  // page.
  if (id == "pelk_auth_workflow" && type == "EMBEDDED_BROWSER_AUTH_WORKFLOW")
    return true;
  errorText = "invalid-id/type";
  sendKVLErrorEvent(kGetPELKURL, -1, errorText, "id : " + id + ", type : " + type);
  url.clear();
  return false;
}

bool KVLWrapper::storeDeviceToken(const std::string& deviceToken, std::string& errorText) {
  Call call(*this);
  const std::string workflow = getWorkflowresultFromMap(0);
  InstallerLog(nelvo::kLogTrace, kClass, "Inside storeDeviceToken workflow result retrived is %s",
               workflow.c_str());
  KvlController* controller = call.controller();
  if (controller == nullptr) {
    errorText = kNotInitialized;
    return false;
  }
  // The very token the library holds already (the profile refresh after the
  // elevated install hands it over again): the sign-in that took it is over,
  // so no profile would answer the wait, and there is nothing to store.
  std::string held;
  // An empty token skips the comparison and reaches the "devicetoken-empty" error below. A match
  // returns before any entry is added, so there is nothing to clean up.
  if (!deviceToken.empty() && controller->GetPrincipalDeviceToken(held) && held == deviceToken) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside storeDeviceToken the device token is held already");
    return true;
  }
  passReadyWait("storeDeviceToken");
  // Registered well before the library gets the token, or an early profile notification would find
  // no entry and be lost. The result is kept for later so that empty arguments are reported ahead
  // of a failed registration.
  const bool added = apiManager_->addElement(kStoreDeviceToken);
  if (workflow.empty() || deviceToken.empty()) {
    errorText = workflow.empty() ? "workflowResult-empty" : "devicetoken-empty";
    sendKVLErrorEvent(kStoreDeviceToken, -1, errorText, "");
    // Only an entry this call added is removed; one that was there before belongs to another
    // caller's wait.
    if (added)
      apiManager_->cleanResponse(kStoreDeviceToken);
    return false;
  }
  if (!added) {
    errorText = "addEntry-failed";
    InstallerLog(nelvo::kLogWarn, kClass, "Failed to add entry for storeDeviceToken APi");
    return false;
  }
  Json::Value root;
  if (!ParseObject(workflow, root)) {
    errorText = "parsing-failed";
    sendKVLErrorEvent(kStoreDeviceToken, -1, errorText, workflow);
    apiManager_->cleanResponse(kStoreDeviceToken);
    return false;
  }
  // Numbers are accepted as well as text, so a version of 2 and one of "2" give the same result. A
  // missing member becomes empty text and does not stop the call.
  const std::string id = TextOrNumberMember(root, "id");
  const std::string version = TextOrNumberMember(root, "version");
  const std::string instanceId = TextOrNumberMember(root, "instanceId");
  const std::string type = TextOrNumberMember(root, "type");
  const std::string interceptUrl = TextOrNumberMember(root, "interceptUrl");
  // The token as the page's redirect carried it: the library reads it back
  // up to the first "&", as the sign-in view took it.
  const talvo::kvl::WorkflowResult finished(id, instanceId, version, type,
                                            interceptUrl + "?device_token=" + deviceToken);
  // Two results for the same workflow, differing only in the query: with interceptUrl U and token
  // T they end in U?device_token=T and U?workflow_completed=true. The first delivers the token,
  // the second lets the paused request go on.
  const talvo::kvl::WorkflowResult completed(id, instanceId, version, type,
                                             interceptUrl + "?workflow_completed=true");

  const KvlStatusCode status = controller->ProcessAuthorizationResultSync(finished).GetStatus();
  bool result = false;
  if (!IsSuccess(status)) {
    const int32_t value = static_cast<int32_t>(status);
    errorText = std::to_string(value) + " : " + StatusMessage(status);
    sendKVLErrorEvent(kStoreDeviceToken, value, StatusMessage(status), "");
  } else {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside _storeDeviceToken success returned from "
                 "KVL::ProcessAuthorizationResultSync()");
    // Only after the token was accepted. The continued request leads to the profile notification
    // that ends the wait below, provided its id is the one _getPELKURL stored.
    controller->ContinueRequestAfterWorkflow(completed);
    const int waited = apiManager_->waitForAPIEvent(kStoreDeviceToken, kDeviceTokenWaitMs);
    if (waited == kEventTimedOut) {
      errorText = "afterProcessAuthorizationResult-timeout";
      sendKVLErrorEvent(kStoreDeviceToken, -1, "Timeout", errorText);
    } else if (waited != kEventSignalled) {
      errorText = "afterProcessAuthorizationResult-failed";
      sendKVLErrorEvent(kStoreDeviceToken, -1, "Failure", errorText);
    } else {
      InstallerLog(nelvo::kLogInfo, kClass, "Inside _storeDeviceToken wait signaled");
      result = true;
    }
  }
  // All paths after the parse meet here, so the entry is gone whether the library refused the
  // token, the wait failed or the sign-in succeeded.
  apiManager_->cleanResponse(kStoreDeviceToken);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside _storeDeviceToken done processing");
  return result;
}

bool KVLWrapper::getQISProfile(std::string& profileText, std::string& errorText) {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getQISProfile");
  KvlController* controller = call.controller();
  if (controller == nullptr) {
    errorText = kNotInitialized;
    return false;
  }
  if (!apiManager_->addElement(kGetQISProfile)) {
    errorText = "addEntry-failed";
    InstallerLog(nelvo::kLogWarn, kClass, "Failed to add entry for _getQISProfile APi");
    return false;
  }
  // This overload starts the request; the notifier collects the answer with the overload that
  // takes a request id. The workflow callback does not touch this entry, so the wait ends through
  // the notifier, the time-out or shutdown.
  controller->GetQisAccessToken(&KVLWrapper::GetQisAccessToken_profileNotifier,
                                &KVLWrapper::_WorkflowReadyCallback, true);
  const int waited = apiManager_->waitForAPIEvent(kGetQISProfile, kProfileWaitMs);
  bool result = false;
  if (waited == kEventSignalled) {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside _getQISProfile wait signaled");
    const std::error_code error = apiManager_->getError(kGetQISProfile);
    const std::string data = apiManager_->getData(kGetQISProfile);
    Json::Value root;
    if (error != talvo::kvl::make_error_code(KvlStatusCode::Success)) {
      // A failed token request is no profile, whatever text it carried.
      errorText = std::to_string(error.value()) + " : " + error.message();
      // The library's own code and message go into the event here, while the failures found by
      // this method itself are sent with -1.
      sendKVLErrorEvent(kGetQISProfile, error.value(), error.message(), "");
    } else if (!ParseObject(data, root) || TextMember(root, "access_token").empty()) {
      errorText = "profile-empty";
      sendKVLErrorEvent(kGetQISProfile, -1, errorText, "");
    } else {
      // The whole response is handed over, not just the token. The output is written only here, so
      // a failed call leaves the caller's text alone.
      profileText = data;
      result = true;
    }
  } else if (waited == kEventTimedOut) {
    errorText = "timeout";
    sendKVLErrorEvent(kGetQISProfile, -1, "Timeout", "");
  } else {
    // A wait the library never answered (the wrapper shutting down) carries
    // no error of the library's.
    const std::error_code error = apiManager_->getError(kGetQISProfile);
    if (error.value() == 0) {
      errorText = "Failure";
      sendKVLErrorEvent(kGetQISProfile, -1, errorText, "");
    } else {
      errorText = std::to_string(error.value()) + " : " + error.message();
      sendKVLErrorEvent(kGetQISProfile, error.value(), error.message(), "");
    }
  }
  // Comes last because the error and data read above are stored with the entry.
  apiManager_->cleanResponse(kGetQISProfile);
  return result;
}

void KVLWrapper::GetQisAccessToken_profileNotifier(uint64_t requestId) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside GetQisAccessToken_profileNotifier");
  KVLWrapper* wrapper = ofRun();
  KvlController* controller = wrapper != nullptr ? wrapper->liveController_.load() : nullptr;
  // Drops an answer that arrives after the caller gave up and removed its entry.
  if (controller == nullptr || !wrapper->apiManager_->checkEntry(kGetQISProfile)) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside GetQisAccessToken_profileNotifier not expecting any response from KVL");
    return;
  }
  const auto answer = controller->GetQisAccessToken(requestId);
  KVLApiManager& table = *wrapper->apiManager_;
  // A failed request may carry no result, which becomes empty text. Data and error are both set
  // before the event, because the waiter reads them as soon as it wakes.
  table.setData(kGetQISProfile, answer.GetResult() ? answer.GetResult()->tokenResponse : "");
  table.setError(kGetQISProfile, talvo::kvl::make_error_code(answer.GetStatus()));
  table.setEvent(kGetQISProfile);
}

bool KVLWrapper::getQISDeviceID(std::string& deviceId) {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getQISDeviceID");
  KvlController* controller = call.controller();
  if (controller == nullptr)
    return false;
  std::string found;
  // Answers directly, without an entry in the wait table. A failing status leaves deviceId
  // unchanged, whereas an empty id reported as success is copied out and then refused.
  const KvlStatusCode status = controller->GetQisDeviceId(found);
  if (!IsSuccess(status)) {
    sendKVLErrorEvent("getQISDeviceID", static_cast<int32_t>(status), StatusMessage(status), "");
    return false;
  }
  deviceId = found;
  if (deviceId.empty()) {
    sendKVLErrorEvent("getQISDeviceID", -1, "Can't get DeviceID (empty)", "");
    return false;
  }
  return true;
}

bool KVLWrapper::getProxyCredentials(std::string& user, std::string& password) {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getProxyCredentials");
  KvlController* controller = call.controller();
  // A missing controller is turned into a failed answer without a result, so the one test below
  // handles both cases. Neither sends an error event, and both outputs stay unchanged.
  const auto answer = controller != nullptr
                          ? controller->GetProxyCredentials()
                          : talvo::kvl::APIStatusResult<talvo::kvl::GetProxyCredentialsApiResult>(
                                KvlStatusCode::GenericFailure, nullptr);
  if (!answer.GetResult()) {
    InstallerLog(nelvo::kLogWarn, kClass, "Inside getProxyCredentials. result can't be retrived");
    return false;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getProxyCredentials. result retrived");
  user = answer.GetResult()->userName;
  password = answer.GetResult()->password;
  return true;
}

bool KVLWrapper::setProxyCredentials(const std::string& user, const std::string& password,
                                     bool saveOnDisk) {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside setProxyCredentials saveondisk %d",
               saveOnDisk ? 1 : 0);
  KvlController* controller = call.controller();
  if (controller == nullptr)
    return false;
  const KvlStatusCode status = controller->SetProxyCredentials(user, password, saveOnDisk);
  if (IsSuccess(status))
    return true;
  // The event carries the name "StoreProxyCredentials", not this method's; search for that one
  // when following events back to the code. A missing controller returned above without an event.
  sendKVLErrorEvent("StoreProxyCredentials", static_cast<int32_t>(status), StatusMessage(status),
                    "");
  return false;
}

bool KVLWrapper::getUserGuid(std::string& guid) {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getUserGuid");
  KvlController* controller = call.controller();
  // The output is overwritten in every case, so on failure the caller is left with an empty text
  // and not with an older value.
  guid = controller != nullptr ? controller->GetCurrentUserGuid() : std::string();
  if (guid.empty()) {
    InstallerLog(nelvo::kLogError, kClass, "Inside getUserGuid, Failed to get UserGuid");
    return false;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getUserGuid, User GUID present");
  return true;
}

bool KVLWrapper::isDeviceTokenPresent() {
  Call call(*this);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside isDeviceTokenPresent");
  KvlController* controller = call.controller();
  // False covers both a missing token and a missing controller, so before initialisation the user
  // counts as not signed in.
  const bool present = controller != nullptr && controller->HasDeviceToken();
  InstallerLog(nelvo::kLogInfo, kClass, "%s",
               present ? "Inside isDeviceTokenPresent, DT found. User is signed in"
                       : "Inside isDeviceTokenPresent, DT not found");
  return present;
}

std::string KVLWrapper::getWorkflowresultFromMap(int32_t number) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getWorkflowresultFromMap for workflow %d", number);
  ScopedLock hold(&workflowLock_);
  // Looks up with find because operator[] would insert an empty entry. The text is copied while
  // the lock is held, and a missing number gives empty text, which storeDeviceToken reports as
  // "workflowResult-empty".
  auto it = workflowResults_.find(number);
  return it == workflowResults_.end() ? std::string() : it->second;
}

bool KVLWrapper::addWorkflowresultToMap(int32_t number, const std::string& text) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside addWorkflowresultToMap for workflow %d", number);
  ScopedLock hold(&workflowLock_);
  // Replaces an earlier text under the same number. It stays after being read, which lets
  // storeDeviceToken use the page that _getPELKURL has already parsed.
  workflowResults_[number] = text;
  return true;
}

void sendKVLErrorEvent(const std::string& apiName, int32_t code, const std::string& description,
                       const std::string& value) {
  // The value goes only into the event, not into this log line.
  InstallerLog(nelvo::kLogError, kClass,
               "Inside sendKVLErrorEvent. %s API failed with %d code and %s description",
               apiName.c_str(), code, description.c_str());
  IngestWrapper::getInstance()->sendErrorEvent(
      "", "Boot Strap", "error", 705, getComponentName(3),
      apiName + ":" + std::to_string(code) + ":" + description, 0, {{EventField::kValue, value}});
}
