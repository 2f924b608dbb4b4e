/*
 * Fetches a questionnaire from the content service, hands it to the installer's view and posts the
 * user's answers back, reporting the outcomes as analytics events. `startSurveyWorkflow` sends the
 * GET, whose callback loads the page or falls back to onboarding or a failure text; messages from
 * the page then arrive at `sendSummaryRenderEvent`, which stores the answers and submits them on a
 * summary. The state runs from 0 through 1 (fetching) to 3 (loaded) or 2 (failed), and 4 means
 * submitted or closed, which the fetch's callbacks never undo. `lock_` guards the state, the
 * answers, the start time and the two pending counts. The callbacks hold a bare pointer to the
 * manager, so `stop` must see both counts at zero before it is destroyed.
 */
#include "services/survey_manager.h"

#include <chrono>
#include <memory>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "services/content_service_settings.h"
#include "services/content_service_support.h"

namespace {

constexpr char kClass[] = "SurveyManager";
constexpr char kSubcategory[] = "UserSignals";
constexpr int32_t kTimeoutSeconds = 60;
// Has no leading slash because `Base` already ends in one.
constexpr char kQuestionnairePath[] =
    "wexl/v3/users/me/surfaces/vddi/contents/questionnaire/context/"
    "{contextid}?locale={locale}&productVersion={productVersion}&osVersion={osVersion}&platform="
    "{platform}";
constexpr char kAnswersPath[] = "int/v1/users/me/surfaces/vddi/context/{contextid}/answers";

using Params = IngestWrapper::EventParams;

// Without an ingest instance the event is dropped silently; callers need no check of their own.
void SendEvent(const std::string& subcategory, const std::string& type, const std::string& subtype,
               const std::string& value, const Params& params = {}) {
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->sendEvent("", subcategory, type, subtype, value, params);
}

// `code` is the general error number and `subCode` the detail beneath it, such as 709 with the
// connector's own result.
Params ErrorParams(const std::string& code, const std::string& subCode,
                   const std::string& description) {
  return {{EventField::kErrorCode, code},
          {EventField::kSubErrorCode, subCode},
          {EventField::kErrorType, "kep"},
          {EventField::kErrorDescription, description}};
}

// Writes the log only. The callbacks call it before they look at the state, so a logged 3 or 2 can
// stand beside a state that stays 4.
void LogState(int32_t state) {
  InstallerLog(nelvo::kLogInfo, kClass, "Set Survey State %d : ", state);
}

// The content service's base, ending in "/".
std::string Base() {
  IApplicationContext* context = IApplicationContext::getInstance();
  // Without a context this counts as the production environment.
  return ContentServiceSettings::BaseUrl(context && context->config.isNonProductionEnvironment()) +
         "/";
}

// The content service's headers; the questionnaire's carry the context GUID.
std::map<std::string, std::string> Headers(bool withContextGuid) {
  IApplicationContext* context = IApplicationContext::getInstance();
  IUserProfile* profile = context ? context->getUserProfile() : nullptr;
  std::map<std::string, std::string> headers;
  headers["x-api-key"] = ContentServiceSettings::ApiKey();
  // The header is present even when there is no token; `sendEmptyHeaders` on the requests makes it
  // go out empty.
  headers["Authorization"] = profile ? profile->getBearerToken() : std::string();
  if (withContextGuid)
    headers["x-context-guid"] = context ? context->config.getContextGuid() : std::string();
  else
    headers["Content-Type"] = "application/json";
  return headers;
}

void UseProxy(HTTPConnector& connector) {
  if (IApplicationContext* context = IApplicationContext::getInstance()) {
    const IApplicationContext::ProxyCredentials proxy = context->getProxyCredentials();
    connector.setProxyCredentials(proxy.userName, proxy.password);
  }
}

IViewMediator* Mediator() {
  IApplicationContext* context = IApplicationContext::getInstance();
  return context ? context->getViewMediator() : nullptr;
}

}  // namespace

SurveyManager::SurveyManager() = default;

SurveyManager::~SurveyManager() {
  stop();
}

int32_t SurveyManager::getState() {
  std::lock_guard hold(lock_);
  return state_;
}

// Only a loaded, unanswered questionnaire is available, so state 4 counts as unavailable just like
// a failure.
bool SurveyManager::isSurveyUnavailable() {
  std::lock_guard hold(lock_);
  return state_ != 3;
}

// Overwrites whatever state there is, unlike the fetch's callbacks. Setting 4 makes a later
// `submitSurveyAnswers` return without posting, and setting 0 lets the workflow start again.
void SurveyManager::setSurveyState(int32_t state) {
  LogState(state);
  std::lock_guard hold(lock_);
  state_ = state;
}

// Milliseconds since the latest request began; the GET and the POST share the one start time.
std::string SurveyManager::elapsed() {
  std::lock_guard hold(lock_);
  return std::to_string(content_service::NowMs() - requestStart_);
}

// Both callbacks call this last, because `stop` can return and the object go away once the counts
// are zero. Notifying under the lock keeps the condition alive for the call: the waiter cannot
// leave until the lock is free.
void SurveyManager::requestEnded(int32_t& pending) {
  std::lock_guard hold(lock_);
  --pending;
  ended_.notify_all();
}

void SurveyManager::startSurveyWorkflow() {
  {
    std::lock_guard hold(lock_);
    // Checked and changed to 1 under one lock, so two simultaneous calls start a single fetch.
    if (state_ != 0 || stopping_)
      return;
    InstallerLog(nelvo::kLogInfo, kClass, "Start Survey Workflow");
    state_ = 1;
  }
  fetchSurveyData();
}

void SurveyManager::fetchSurveyData() {
  const std::string url =
      content_service::ExpandPlaceholders(Base() + kQuestionnairePath, "{contextid}");
  questionnaireHeaders_ = Headers(true);
  // A fresh object drops anything left from an earlier fetch. Being a member, it outlasts this
  // function while the request runs.
  questionnaireRequest_ = HTTPRequestInfo();
  // The whole address as the host: the connector joins host, port and path.
  questionnaireRequest_.host = url;
  questionnaireRequest_.method = "GET";
  questionnaireRequest_.timeout = kTimeoutSeconds;
  questionnaireRequest_.headers = questionnaireHeaders_;
  questionnaireRequest_.sendEmptyHeaders = true;  // a signed-out user's Authorization too
  UseProxy(questionnaireConnector_);
  {
    std::lock_guard hold(lock_);
    requestStart_ = content_service::NowMs();
    // Counted before sending, since the callback may run before the send call returns. Counting
    // afterwards would let the number fall below zero and let `stop` miss a running request.
    ++pendingGet_;
  }
  const int32_t started = questionnaireConnector_.SendHTTPRequestAsync(
      questionnaireRequest_, this, &SurveyManager::onSurveyResponse);
  InstallerLog(nelvo::kLogInfo, kClass, "Fetching survey data from %s", url.c_str());
  // On 0 the callback takes over and lowers the count; on any other value that is done here, or
  // `stop` would wait forever.
  if (started == 0)
    return;
  requestEnded(pendingGet_);
  InstallerLog(nelvo::kLogError, kClass, "ZWS get request Failed: %d", started);
  onSurveyFetchFailed(started, "");
}

void SurveyManager::onSurveyResponse(int32_t result, std::map<std::string, std::string>&,
                                     std::string& body, void* manager) {
  auto* self = static_cast<SurveyManager*>(manager);
  bool stopping = false;
  {
    std::lock_guard hold(self->lock_);
    stopping = self->stopping_;
  }
  // Skips the view and the events but still reaches the `requestEnded` below, on which `stop`
  // depends.
  if (stopping) {
    // Cancelled by the teardown: its answer is no longer wanted.
  } else if (result == 0 && !body.empty()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Successfuly fetched survey data");
    LogState(3);
    {
      std::lock_guard hold(self->lock_);
      // Answered or closed stays so: the answers go out at most once.
      if (self->state_ != 4)
        self->state_ = 3;
    }
    if (IViewMediator* mediator = Mediator())
      mediator->loadSurvey(content_service::PageText(body));
    SendEvent(kSubcategory, "api", "request", self->elapsed());
  } else {
    InstallerLog(nelvo::kLogError, kClass, "ZWS get response Failed %d", result);
    // An empty body is reported as 709 whatever the result was: result 7 without a body gives
    // sub-code 709, with 7 in the log alone, while result 7 with body "x" gives sub-code 7 and
    // description "x".
    if (!body.empty())
      self->onSurveyFetchFailed(result, body);
    else
      self->onSurveyFetchFailed(709, "get-request-empty");
  }
  self->requestEnded(self->pendingGet_);
}

// Serves both a request that never started and one that came back without a usable page. The
// event's error code is always 709 and the caller's code becomes the sub-code.
void SurveyManager::onSurveyFetchFailed(int32_t code, const std::string& description) {
  LogState(2);
  {
    std::lock_guard hold(lock_);
    if (state_ != 4)
      state_ = 2;
  }
  // An in-app run shows the onboarding carousel in place of the survey. Other runs, and one
  // without a carousel manager, get the failure text.
  IApplicationContext* context = IApplicationContext::getInstance();
  IOnboardingCarouselManager* onboarding = context && context->config.isInAppInstaller()
                                               ? context->getOnboardingCarouselManager()
                                               : nullptr;
  if (onboarding) {
    onboarding->showOnboarding();
  } else if (IViewMediator* mediator = Mediator()) {
    mediator->loadSurvey(content_service::FailureText());
  }
  SendEvent(kSubcategory, "api", "request", elapsed(),
            ErrorParams("709", std::to_string(code),
                        description.empty() ? "get-request-failed" : description));
}

void SurveyManager::submitSurveyAnswers() {
  std::string answers;
  {
    // The state becomes 4 before anything is validated or sent, so a second summary returns at
    // once. The answers are copied under the same lock, so a message arriving meanwhile cannot
    // change what is validated and posted.
    std::lock_guard hold(lock_);
    if (state_ == 4)
      return;
    LogState(4);
    state_ = 4;
    answers = answers_;
  }
  std::string messages;
  if (validateSurveyAnswers(answers, messages)) {
    postSurveyAnswers(answers);
    return;
  }
  // Reached for empty answers too, as an empty text is not valid JSON; the fixed word then takes
  // their place in the event.
  Params params{{EventField::kErrorCode, "712"},
                {EventField::kErrorType, "kep"},
                {EventField::kErrorDescription, messages},
                {EventField::kParams, answers.empty() ? "userAnswer-empty" : answers}};
  SendEvent(kSubcategory, "api", "response", "", params);
}

// Checks the syntax only and discards the parsed value. On failure `messages` holds the parser's
// own description.
bool SurveyManager::validateSurveyAnswers(const std::string& answers, std::string& messages) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  messages.clear();
  return reader->parse(answers.data(), answers.data() + answers.size(), &root, &messages);
}

void SurveyManager::postSurveyAnswers(const std::string& answers) {
  if (answers.empty())
    return;
  IApplicationContext* context = IApplicationContext::getInstance();
  std::string url = Base() + kAnswersPath;
  // The context id here is the product code, or empty without a context.
  StringUtils::ReplaceAll(url, "{contextid}", context ? context->config.getSapCode() : "");
  answersHeaders_ = Headers(false);
  answersRequest_ = HTTPRequestInfo();
  answersRequest_.host = url;
  answersRequest_.method = "POST";
  answersRequest_.timeout = kTimeoutSeconds;
  answersRequest_.headers = answersHeaders_;
  answersRequest_.sendEmptyHeaders = true;
  answersRequest_.body = answers;
  UseProxy(answersConnector_);
  {
    std::lock_guard hold(lock_);
    requestStart_ = content_service::NowMs();
    // Counted before sending for the same reason as the GET.
    ++pendingPost_;
  }
  const int32_t started = answersConnector_.SendHTTPRequestAsync(
      answersRequest_, this, &SurveyManager::onSurveyAnswersPosted);
  if (started == 0)
    return;
  requestEnded(pendingPost_);
  InstallerLog(nelvo::kLogError, kClass, "ZWS Post request Failed with error code %d", started);
  SendEvent(kSubcategory, "api", "response", elapsed(),
            ErrorParams("709", std::to_string(started), "post-response-failed"));
}

// Does not look at `stopping_`: `stop` lets the post finish, so its outcome is still reported
// during teardown.
void SurveyManager::onSurveyAnswersPosted(int32_t result, std::map<std::string, std::string>&,
                                          std::string& body, void* manager) {
  auto* self = static_cast<SurveyManager*>(manager);
  if (result != 0) {
    InstallerLog(nelvo::kLogError, kClass, "ZWS Post response Failed with error code %d", result);
    // Taken from the stored request, because `body` here is the server's reply, which goes into
    // the error description.
    const std::string answers = self->answersRequest_.body;
    Params params = ErrorParams("709", std::to_string(result), body);
    params[EventField::kParams] = answers.empty() ? "userAnswer-empty" : answers;
    SendEvent(kSubcategory, "api", "response", self->elapsed(), params);
  } else {
    SendEvent(kSubcategory, "api", "response", self->elapsed());
  }
  self->requestEnded(self->pendingPost_);
}

void SurveyManager::stop() {
  std::unique_lock hold(lock_);
  // Set before waiting, so `startSurveyWorkflow` cannot begin another fetch meanwhile.
  stopping_ = true;
  while (pendingGet_ > 0 || pendingPost_ > 0) {
    // The questionnaire is no longer wanted: a cancel made before its worker
    // has begun finds no request, so it is repeated. The answers' post is
    // waited for, within its own time limit.
    if (pendingGet_ > 0) {
      // Released for the cancel, so that a callback can take the lock and lower its count.
      hold.unlock();
      questionnaireConnector_.Cancel();
      hold.lock();
    }
    // Wakes as soon as both counts are zero, and otherwise after 5 ms for another cancel.
    ended_.wait_for(hold, std::chrono::milliseconds(5),
                    [this] { return pendingGet_ == 0 && pendingPost_ == 0; });
  }
}

void SurveyManager::sendSummaryRenderEvent(const std::string& data) {
  Json::Value root;
  if (!content_service::ParseJson(data, root))
    return;
  using content_service::StringMember;
  const std::string answers = StringMember(root, "data");
  {
    // Stored for every type of message, so a summary submits its own data: type "summary" with
    // data "[1]" posts "[1]". The lock is dropped before `submitSurveyAnswers` takes it.
    std::lock_guard hold(lock_);
    answers_ = answers;
  }
  const std::string type = StringMember(root, "type");
  if (type == "question") {
    SendEvent(StringMember(root, "intentCategory"), "render", "preferences", "");
  } else if (type == "summary") {
    SendEvent("UserSignals:Summary", "render", "component", answers);
    submitSurveyAnswers();
  }
}

// Reports clicks only and leaves the state and stored answers alone. The types are matched
// exactly, capitals included, and an unknown one sends nothing; only "Answered" and
// "something-else" pass on the message's data.
void SurveyManager::sendAnswerClickEvent(const std::string& data) {
  Json::Value root;
  if (!content_service::ParseJson(data, root))
    return;
  using content_service::StringMember;
  const std::string type = StringMember(root, "type");
  const std::string intent = StringMember(root, "intentCategory");
  if (type == "Skipped")
    SendEvent(intent, "click", "skip", "");
  else if (type == "Answered")
    SendEvent(intent, "click", "continue", StringMember(root, "data"));
  else if (type == "back")
    SendEvent(intent, "click", "back", "");
  else if (type == "something-else")
    SendEvent(intent, "click", "something-else", StringMember(root, "data"));
}
