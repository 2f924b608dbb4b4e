/*
 * Fetches the onboarding page in the background and hands it to the view mediator once the page is
 * asked for. The state runs from 0 (not started) through 1 (requested) to 2 (failure text held) or
 * 3 (page held), and ends at 4 (handed over). showOnboarding and finish can come in either order,
 * and whichever is second does the handover. `lock_` guards the state, while `sendOrder_`, taken
 * before it, keeps the calls to the mediator in order. `pending_` counts requests whose end stop()
 * must await.
 */
#include "services/onboarding_carousel_manager.h"

#include <chrono>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "platform/timing.h"
#include "services/content_service_settings.h"
#include "services/content_service_support.h"

namespace {

constexpr char kClass[] = "OnboardingCarouselManager";
constexpr char kSubcategory[] = "Onboarding";
constexpr int32_t kTimeoutSeconds = 60;
constexpr char kPath[] =
    "/wexl/v3/users/me/surfaces/vddi/contents/onboarding/context/"
    "{appCode}?locale={locale}&productVersion={productVersion}&osVersion={osVersion}&platform="
    "{platform}";

using Params = IngestWrapper::EventParams;

// Without an ingest instance the event is silently dropped.
void SendEvent(const std::string& context, const std::string& type, const std::string& subtype,
               const std::string& value, const Params& params) {
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->sendEvent(context, kSubcategory, type, subtype, value, params);
}

Params ErrorParams(const std::string& subCode, const std::string& description) {
  return {{EventField::kErrorCode, "710"},
          {EventField::kSubErrorCode, subCode},
          {EventField::kErrorType, "kep"},
          {EventField::kErrorDescription, description}};
}

IViewMediator* Mediator() {
  IApplicationContext* context = IApplicationContext::getInstance();
  return context ? context->getViewMediator() : nullptr;
}

}  // namespace

OnboardingCarouselManager::OnboardingCarouselManager() {
  InstallerLog(nelvo::kLogInfo, kClass, "OnboardingWorkflow initialized");
}

OnboardingCarouselManager::~OnboardingCarouselManager() {
  // The completion gets a raw pointer to this object, so the object must not go away while a
  // request is pending.
  stop();
}

int32_t OnboardingCarouselManager::getState() {
  std::lock_guard hold(lock_);
  return state_;
}

// The caller must hold `lock_`.
void OnboardingCarouselManager::setStateLocked(int32_t state) {
  InstallerLog(nelvo::kLogInfo, kClass, "Onboarding state set %d", state);
  state_ = state;
}

// State 0 is tested and left under one lock, so two callers at once start one request. No code
// sets the state back to 0, so a failed fetch is not repeated. The lock is released before the
// fetch, which takes it again itself.
void OnboardingCarouselManager::startOnboardingWorkflow() {
  {
    std::lock_guard hold(lock_);
    if (state_ != 0 || stopping_)
      return;
    setStateLocked(1);
  }
  fetchOnboardingData();
}

void OnboardingCarouselManager::showOnboarding() {
  bool start = false;
  {
    // Held across the mediator calls so that a request ending right now cannot load its page
    // before the spinner is shown, which would leave the spinner on top of it.
    std::lock_guard order(sendOrder_);
    bool load = false;
    std::string text;
    {
      std::lock_guard hold(lock_);
      switch (state_) {
        case 2:
        case 3:
          setStateLocked(4);
          load = true;
          text = pageText_;
          break;
        case 4:
          return;
        default:
          // States 0 and 1 have no text yet. The flag tells finish() to load the page as soon as
          // there is one; only state 0 also needs a request.
          pageWaiting_ = true;
          start = state_ == 0;
          break;
      }
    }
    IViewMediator* mediator = Mediator();
    if (load) {
      if (mediator)
        mediator->loadOnboarding(text);
      return;
    }
    if (mediator)
      mediator->showOnboardingSpinner();
  }
  // Outside the send order: a request that fails to start hands its text over
  // at once.
  if (start)
    startOnboardingWorkflow();
}

void OnboardingCarouselManager::fetchOnboardingData() {
  IApplicationContext* context = IApplicationContext::getInstance();
  const bool nonProduction = context && context->config.isNonProductionEnvironment();
  const std::string url = content_service::ExpandPlaceholders(
      ContentServiceSettings::BaseUrl(nonProduction) + kPath, "{appCode}");
  IUserProfile* profile = context ? context->getUserProfile() : nullptr;
  requestHeaders_.clear();
  requestHeaders_["x-api-key"] = ContentServiceSettings::ApiKey();
  requestHeaders_["Authorization"] = profile ? profile->getBearerToken() : std::string();
  requestHeaders_["x-context-guid"] = context ? context->config.getContextGuid() : std::string();
  request_ = HTTPRequestInfo();
  // The whole address as the host: the connector joins host, port and path.
  request_.host = url;
  request_.method = "GET";
  request_.timeout = kTimeoutSeconds;
  request_.headers = requestHeaders_;
  request_.sendEmptyHeaders = true;  // a signed-out user's Authorization too
  if (context) {
    const IApplicationContext::ProxyCredentials proxy = context->getProxyCredentials();
    connector_.setProxyCredentials(proxy.userName, proxy.password);
  }
  {
    std::lock_guard hold(lock_);
    requestStart_ = content_service::NowMs();
    // Counted before it starts, so that a stop never misses a completion to come.
    ++pending_;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Fetching onboarding data from %s", url.c_str());
  // A result of 0 leaves the rest to onOnboardingResponse. With any other result this thread
  // reports the failure and balances `pending_` itself.
  const int32_t started = connector_.SendHTTPRequestAsync(
      request_, this, &OnboardingCarouselManager::onOnboardingResponse);
  if (started == 0)
    return;
  InstallerLog(nelvo::kLogError, kClass, "Onboarding Carousel get request Failed: %d", started);
  std::string elapsed;
  {
    std::lock_guard hold(lock_);
    elapsed = std::to_string(content_service::NowMs() - requestStart_);
  }
  Params params = ErrorParams(std::to_string(started), "request-failed");
  SendEvent("", "api", "response", elapsed, params);
  // Without the pass-through a waiting page goes from 1 straight to 4; if nobody waits, state 2
  // keeps the failure text for a later showOnboarding.
  finish(2, content_service::FailureText(), false);
  // Must stay the last step: once the count is 0, a waiting stop() can return and the object may
  // be destroyed.
  requestEnded();
}

void OnboardingCarouselManager::onOnboardingResponse(int32_t result,
                                                     std::map<std::string, std::string>&,
                                                     std::string& body, void* manager) {
  auto* self = static_cast<OnboardingCarouselManager*>(manager);
  std::string elapsed;
  {
    std::lock_guard hold(self->lock_);
    // `lock_` is already held here, so the count is lowered in place; requestEnded() would lock
    // the same mutex a second time.
    if (self->stopping_) {
      // Cancelled by the teardown: its answer is no longer wanted.
      --self->pending_;
      self->ended_.notify_all();
      return;
    }
    elapsed = std::to_string(content_service::NowMs() - self->requestStart_);
  }
  // An empty body counts as a failure even when the request itself succeeded.
  if (result == 0 && !body.empty()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Successfuly fetched onboarding data");
    SendEvent("", "api", "response", elapsed, {});
    self->finish(3, content_service::PageText(body), true);
  } else {
    InstallerLog(nelvo::kLogError, kClass, "Onboarding Carousel get response Failed %d", result);
    SendEvent("", "api", "response", elapsed,
              ErrorParams(std::to_string(result), body.empty() ? "response-empty" : body));
    self->finish(2, content_service::FailureText(), true);
  }
  self->requestEnded();
}

// With a page waiting and `passThrough` set, the state goes 1, 3, 4 and each step is logged;
// without it, 1, 4. With nobody waiting it stops at `state` and the text is kept.
void OnboardingCarouselManager::finish(int32_t state, const std::string& pageText,
                                       bool passThrough) {
  std::lock_guard order(sendOrder_);
  bool load = false;
  {
    std::lock_guard hold(lock_);
    pageText_ = pageText;
    // During a stop the text is stored but not shown.
    const bool waiting = pageWaiting_ && !stopping_;
    if (passThrough || !waiting)
      setStateLocked(state);
    if (waiting) {
      setStateLocked(4);
      load = true;
    }
  }
  // The mediator is called with `lock_` released but `sendOrder_` still held, so getState() is not
  // blocked by the call.
  if (load) {
    if (IViewMediator* mediator = Mediator())
      mediator->loadOnboarding(pageText);
  }
}

void OnboardingCarouselManager::requestEnded() {
  std::lock_guard hold(lock_);
  --pending_;
  // Notified under the lock, so that stop() cannot wake, return and let the condition variable be
  // destroyed during this call.
  ended_.notify_all();
}

// Final: `stopping_` is not reset, so no request can start through startOnboardingWorkflow
// afterwards. It must not be called from the completion itself, which would then wait for its own
// end.
void OnboardingCarouselManager::stop() {
  std::unique_lock hold(lock_);
  stopping_ = true;
  while (pending_ > 0) {
    // A cancel made before the worker has begun its request finds none, so
    // it is repeated until the completion reports.
    hold.unlock();
    // Called without the lock, because the completion needs it to lower the count.
    connector_.Cancel();
    hold.lock();
    ended_.wait_for(hold, std::chrono::milliseconds(5), [this] { return pending_ == 0; });
  }
}

void OnboardingCarouselManager::sendRenderEvent(const std::string& data) {
  SendRenderEvent(data);
}

void OnboardingCarouselManager::sendActionEvent(const std::string& data) {
  SendActionEvent(data);
}

// Data that does not parse, or a type other than "screen" and "card", sends nothing.
void OnboardingCarouselManager::SendRenderEvent(const std::string& data) {
  Json::Value root;
  if (!content_service::ParseJson(data, root))
    return;
  using content_service::MemberText;
  const std::string type = MemberText(root, "type");
  if (type == "screen") {
    SendEvent("", "render", type, "", {{EventField::kViewType, MemberText(root, "view_type")}});
  } else if (type == "card") {
    Params params{{EventField::kSequence, MemberText(root, "sequence")}};
    for (const auto& [member, property] : {std::pair{"errorCode", EventField::kErrorCode},
                                           std::pair{"errorType", EventField::kErrorType},
                                           std::pair{"errorDesc", EventField::kErrorDescription}}) {
      const std::string value = MemberText(root, member);
      // Error properties are added only when they have text, whereas the sequence is sent even if
      // empty.
      if (!value.empty())
        params[property] = value;
    }
    SendEvent("", "render", type, MemberText(root, "value"), params);
  }
}

// Unlike the render events, the context, type and subtype are taken from the data as they are,
// with no list of accepted types.
void OnboardingCarouselManager::SendActionEvent(const std::string& data) {
  Json::Value root;
  if (!content_service::ParseJson(data, root))
    return;
  using content_service::MemberText;
  SendEvent(MemberText(root, "context_guid"), MemberText(root, "type"), MemberText(root, "subType"),
            MemberText(root, "value"),
            {{EventField::kSequence, MemberText(root, "sequence")},
             {EventField::kCount, MemberText(root, "count")}});
}
