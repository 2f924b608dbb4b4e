// The base body of the page messages: what the page's clicks do to the
// workflow, the neighbours and the analytics. The windowed mediator passes it
// the messages it does not keep; the silent one, every message, which is how a
// message forwarded to the elevated child acts on the child's workflow.
#include <json/json.h>

#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "api/elevation.h"
#include "api/records/installer_errors.h"
#include "api/records/workflow_states.h"
#include "installer_helpers/kep_utils.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/url_utils.h"
#include "platform/net/url.h"
#include "ui/page_messages.h"
#include "ui/view_mediator_base.h"

namespace {

constexpr char kClass[] = "ViewMediatorBase";
constexpr NelvoUtils::KnownFolderId kLocalApplications = 0;

using Params = IngestWrapper::EventParams;
using Handler = void (*)(ViewMediatorBase& mediator, const std::string& data);

IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

// Null both without a context and with a context that has no workflow, so callers test the result
// before using it. It is asked for afresh on each call and not kept.
IWorkflowManager* Workflow() {
  IApplicationContext* context = Context();
  return context ? context->getWorkflowManager() : nullptr;
}

// Without a workflow the action is dropped silently, which lets the handlers call this without a
// check of their own; the same holds for `SetState`.
void SetUIAction(int32_t action) {
  if (IWorkflowManager* workflow = Workflow())
    workflow->setCurrentUIAction(action);
}

void SetState(WorkflowStateId state) {
  if (IWorkflowManager* workflow = Workflow())
    workflow->setCurrentState(state);
}

IngestWrapper* Ingest() {
  return IngestWrapper::getInstance();
}

// Passes an empty event name as the first argument. `WelcomeContinue`, whose ingest event has a
// name, therefore calls `sendEvent` directly.
void SendEvent(const std::string& subcategory, const std::string& type, const std::string& subtype,
               const std::string& value, const Params& params = {}) {
  Ingest()->sendEvent("", subcategory, type, subtype, value, params);
}

// The page's JSON data; only an object counts (any other text stops the
// message's handling).
bool ParseObject(const std::string& text, Json::Value& object) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  // The type test matters because text such as `[1]` or `5` parses well and would still break the
  // member lookups below. After a false result `object` may hold anything, so callers must not
  // read it. The parser's error text is discarded.
  return Json::parseFromStream(builder, in, &object, &errors) && object.isObject();
}

// A member the page writes as a text; missing or of another kind it reads as
// empty.
std::string Text(const Json::Value& object, const char* member) {
  // The const reference selects the lookup that returns a null value for a missing member; the
  // non-const one would add the member. It needs an object, so `ParseObject` must have succeeded
  // first. The number 4 reads as empty here, not as "4".
  const Json::Value& value = object[member];
  return value.isString() ? value.asString() : std::string();
}

// A member the page writes as a boolean; missing or of another kind, false.
bool Flag(const Json::Value& object, const char* member) {
  // The text "true" is not a boolean and reads as false, so a member written as a text must go
  // through `Text` and be compared there, as the proxy answer's remember-me member is.
  const Json::Value& value = object[member];
  return value.isBool() && value.asBool();
}

// Only the unprivileged parent opens what the page names or starts a program
// for the user: the elevated child runs as root, and what reaches it came
// through the pipe.
bool RefusedInTheElevatedChild(const char* message, const std::string& data) {
  IApplicationContext* context = Context();
  // Without a context the process counts as the parent and the message is carried out. Handlers
  // call this first, before any event, state change or launch, so a refused message leaves nothing
  // but the warning in the log.
  if (context == nullptr || !context->isChild)
    return false;
  InstallerLog(nelvo::kLogWarn, kClass, "%s ignored in the elevated process: %s", message,
               data.c_str());
  return true;
}

void OpenUrl(ViewMediatorBase&, const std::string& data) {
  if (RefusedInTheElevatedChild(PageMessage::kOpenUrl, data))
    return;
  const std::optional<platform::net::Url> url = platform::net::Url::Parse(data);
  // The empty result of a failed parse is tested first, since reading `scheme` from it would be
  // undefined. A `file` URL is refused here; local paths have their own message, handled by
  // `OpenFileUrl`.
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    InstallerLog(nelvo::kLogError, kClass, "Refused to open a URL that is not http or https: %s",
                 data.c_str());
    return;
  }
  if (!OpenURLInDefaultBrowser(data, true))
    InstallerLog(nelvo::kLogError, kClass, "Failed to open URL: %s", data.c_str());
}

// `path` is `folder` or lies below it.
bool LiesIn(const std::string& path, NelvoUtils::KnownFolderId id) {
  std::string folder;
  // An empty folder would turn the prefix below into "/" and let in every absolute path, so a
  // folder that is empty, is just "/" or is relative contains nothing.
  if (!NelvoUtils::GetKnownFolderPath(id, folder) || folder.size() < 2 || folder.front() != '/')
    return false;
  // The added slash makes the match end at a component's border. With the folder "/Users/ann",
  // "/Users/ann/a.txt" matches, while "/Users/annex/a.txt" does not, because its eleventh
  // character is "e" and not "/". The folder itself has no trailing slash and needs the separate
  // equality test.
  return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// An absolute path without ".." in the console user's home or the local
// applications folder, as a file URL with each component percent-encoded;
// empty when refused.
std::string FileUrlFor(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return "";
  std::vector<std::string> components;
  StringUtils::Split(components, path, "/");
  std::string url = "file://";
  for (size_t i = 1; i < components.size(); ++i) {
    std::string component = components[i];
    // Works on a copy, since `URLEncode` changes its argument. Encoding the components one by one
    // keeps the slashes between them as separators. The test for ".." comes before encoding, on
    // the plain text.
    if (component == ".." || !StringUtils::URLEncode(component))
      return "";
    url += "/" + component;
  }
  // Compares the plain path, not the encoded URL, because the known folders are plain paths too.
  // It relies on the loop having refused ".." already: "/Users/ann/../bob" would otherwise pass as
  // lying below "/Users/ann".
  if (!LiesIn(path, NelvoUtils::KnownFolder::kHome) && !LiesIn(path, kLocalApplications)) {
    return "";
  }
  return url;
}

void OpenFileUrl(ViewMediatorBase&, const std::string& data) {
  if (RefusedInTheElevatedChild(PageMessage::kOpenFileURL, data))
    return;
  std::string path = data;
  // Must come before the check in `FileUrlFor`, which splits at "/" only: a ".." between
  // backslashes would otherwise stay hidden inside one long component. A path with a drive letter
  // becomes "C:/..." and is refused for lacking the leading slash.
  StringUtils::ReplaceAll(path, "\\", "/");
  const std::string url = FileUrlFor(path);
  if (url.empty()) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Refused to open a path outside the user's home and the applications folder: %s",
                 path.c_str());
    return;
  }
  if (!OpenURLInDefaultBrowser(url, true))
    InstallerLog(nelvo::kLogError, kClass, "Failed to open file URL: %s", url.c_str());
}

void PiiLearnMoreClicked(ViewMediatorBase&, const std::string&) {
  QEVWrapper::getInstance()->sendServiceEvent(EventName::kPiiNoticeLearnMore);
  SendEvent("PII", "click", "learn-more", "");
}

void PiiAccountPreferencesClicked(ViewMediatorBase&, const std::string&) {
  SendEvent("PII", "click", "account-preferences", "");
}

// Blocks while the administrator prompt is open and the elevated child
// starts; nothing here waits for the main thread.
void WelcomeContinue(ViewMediatorBase& mediator, const std::string& data) {
  if (RefusedInTheElevatedChild(PageMessage::kWelcomeContinue, data))
    return;
  const std::string label = mediator.getLocalizedString("vdq.common.continue");
  QEVWrapper::getInstance()->sendServiceEvent(EventName::kWelcomeContinueClicked);
  Ingest()->sendEvent(EventName::kWelcomeContinueClicked, "Elevation+SSO", "click", "continue",
                      label, {});
  IApplicationContext* context = Context();
  IMessageGateway* gateway = context ? context->getMessageGateway() : nullptr;
  // The sign-in state is set only once the gateway reports success. Until then the workflow state
  // is untouched, so a failed try can be repeated from the same page.
  if (gateway != nullptr && gateway->InitMessageGateway(context->commandLine)) {
    SetState(START_SIGNIN_WORKFLOW);
    return;
  }
  // A refused prompt leaves the user on the welcome page to try again. A
  // channel that cannot be made (its pipes, on a temporary folder that is
  // full or read-only) fails every try: the run's error, as for a child
  // that is gone.
  const std::string tag = gateway != nullptr ? gateway->getFailureTag() : "";
  IWorkflowManager* workflow = Workflow();
  // Three cases end here without an error for the run: no gateway, no workflow to report to, and a
  // prompt the user refused. Only another failure with a workflow present goes on to
  // `handleError`.
  if (gateway == nullptr || workflow == nullptr || tag == kElevationRefusedTag) {
    InstallerLog(nelvo::kLogError, kClass, "User cancelled on elevation permission.");
    return;
  }
  InstallerLog(nelvo::kLogError, kClass, "The channel to the elevated process cannot be made");
  // The detail is stored before `handleError` is called, so it is already in place while the error
  // is handled. The gateway's tag is appended to it and tells the failures apart.
  workflow->setErrorDetail("OtherProcessInactive" + tag);
  workflow->handleError(InstallerErrorCode::kGeneric, false);
}

void CancelButtonClicked(ViewMediatorBase&, const std::string&) {
  // Only asks to quit; the action that really quits is set by `QuitConfirmationYesClicked` after
  // the user has confirmed.
  SetUIAction(UI_ACTION_QUIT_REQUESTED);
}

void QuitConfirmationYesClicked(ViewMediatorBase& mediator, const std::string& data) {
  Params params;
  Ingest()->addProgressParams(params);
  // The error parameters must be in `params` before `processFeedbackMessage` runs: it takes the
  // current error code from them when there is no feedback, and overwrites that code when there
  // is. The click event below then carries the changed code as well.
  Ingest()->addErrorParams(params);
  std::string feedback;
  const bool consent = mediator.processFeedbackMessage(data, feedback, params);
  // Stored before the action is set, so that code reacting to the action already finds the quit
  // confirmed.
  if (IWorkflowManager* workflow = Workflow())
    workflow->modifySharedState([](WorkflowSharedState& shared) { shared.quitConfirmed = 1; });
  // Data that cannot be parsed gives no consent, and the user's quit still goes through as a plain
  // one.
  SetUIAction(consent ? UI_ACTION_QUIT_AND_COLLECT_LOGS : UI_ACTION_QUIT);
  SendEvent(Ingest()->getSubCategoryForScreen(), "click", "feedback", feedback, params);
}

void QuitConfirmationNoClicked(ViewMediatorBase&, const std::string& data) {
  SendEvent(Ingest()->getSubCategoryForScreen(), "click", "continue-installation", data);
  SetUIAction(UI_ACTION_CONTINUE);
}

void RetryClicked(ViewMediatorBase&, const std::string&) {
  // Everything is gathered and sent before the retry action is set, so the event describes the
  // attempt that failed and not the one about to start.
  Params params;
  Ingest()->addProgressParams(params);
  Ingest()->addErrorParams(params);
  Ingest()->addPageParams(params);
  SendEvent(Ingest()->getSubCategoryForScreen(), "click", "retry", "", params);
  SetUIAction(UI_ACTION_RETRY);
}

void ProxyAlertLoginButtonClicked(ViewMediatorBase&, const std::string& data) {
  Json::Value answer;
  IApplicationContext* context = Context();
  if (context == nullptr || !ParseObject(data, answer))
    return;
  // Credentials and the remember choice are stored before the action is set, because the action
  // tells the workflow that they are ready. Missing members arrive as empty texts.
  context->setProxyCredentials(Text(answer, PageField::kUserName),
                               Text(answer, PageField::kPassword));
  // The page writes this member as a text; a JSON boolean would read as empty here and count as
  // not remembered.
  context->proxyRemember = Text(answer, PageField::kRememberMe) == "true";
  SetUIAction(UI_ACTION_PROXY_CREDENTIALS);
}

void OpenVDD(ViewMediatorBase&, const std::string& data) {
  if (RefusedInTheElevatedChild(PageMessage::kOpenVDD, data))
    return;
  IApplicationContext* context = Context();
  if (context == nullptr)
    return;
  IWorkflowManager* workflow = context->getWorkflowManager();
  // The same click has two meanings. After a product install error it only launches the
  // application, with no survey answers, state change or event. In other states the survey is
  // submitted first, and then the workflow is moved to `LAUNCH_VDD`.
  if (workflow != nullptr && workflow->getCurrentState() == PRODUCT_INSTALL_ERROR) {
    if (IVDDManager* vdd = context->getVDDManager())
      vdd->launchTVDAfterInstall();
    return;
  }
  if (ISurveyManager* survey = context->getSurveyManager())
    survey->submitSurveyAnswers();
  SetState(LAUNCH_VDD);
  SendEvent("UserSignals:VDD-Installed", "click", "open", "");
}

ISurveyManager* Survey() {
  IApplicationContext* context = Context();
  return context ? context->getSurveyManager() : nullptr;
}

void SurveyRendered(ViewMediatorBase&, const std::string& data) {
  if (ISurveyManager* survey = Survey())
    survey->sendSummaryRenderEvent(data);
}

void SurveyAction(ViewMediatorBase&, const std::string& data) {
  if (ISurveyManager* survey = Survey())
    survey->sendAnswerClickEvent(data);
}

void IgnoreProductInstall(ViewMediatorBase&, const std::string&) {
  if (IApplicationContext* context = Context())
    context->config.setIgnoreProductInstall();
}

// The carousel follows the survey only in an in-app installer, which is the
// only kind that has one.
void ShowOnboardingIfInApp() {
  IApplicationContext* context = Context();
  if (context == nullptr || !context->config.isInAppInstaller())
    return;
  if (IOnboardingCarouselManager* onboarding = context->getOnboardingCarouselManager())
    onboarding->showOnboarding();
}

// Records the finished survey before the carousel is asked for. `SummaryContinueClicked` opens the
// carousel the same way but leaves the survey's state alone.
void SurveyAllQuestionsAnswered(ViewMediatorBase&, const std::string&) {
  if (ISurveyManager* survey = Survey())
    survey->setSurveyState(4);
  ShowOnboardingIfInApp();
}

void SummaryContinueClicked(ViewMediatorBase&, const std::string&) {
  ShowOnboardingIfInApp();
}

void HelpMenuOpened(ViewMediatorBase&, const std::string&) {
  SendEvent("Help", "render", "menu", "");
}

void HelpMenuItemClicked(ViewMediatorBase&, const std::string& data) {
  Json::Value item;
  if (!ParseObject(data, item))
    return;
  const std::string type = Text(item, PageField::kType);
  Params params;
  const std::string action = Text(item, PageField::kAction);
  // Only a link that names an action adds the parameter; other items are reported without it. A
  // missing type or id does not stop the event, which then carries an empty text in its place.
  if (type == "link" && !action.empty())
    params[PageField::kContentAction] = action;
  SendEvent("Help", "click", type, Text(item, PageField::kId), params);
}

void ChatClientInitialized(ViewMediatorBase&, const std::string& data) {
  SendEvent("Help", "init", "chat", data);
}

void ChatClientClicked(ViewMediatorBase&, const std::string&) {
  SendEvent("Help", "click", "chat", "");
}

void GdprConfirmed(ViewMediatorBase& mediator, const std::string&) {
  IApplicationContext* context = Context();
  IUserProfile* profile = context ? context->getUserProfile() : nullptr;
  // A missing context or profile leaves its value empty rather than dropping the event, so the
  // consent is reported and the state moves on in either case.
  const std::map<std::string, std::string> properties = {
      {"locale", context ? context->locale : std::string()},
      {"talvoID", profile ? profile->email : std::string()},
      {"consentButtonLabel", mediator.getLocalizedString("vdq.common.continue")},
  };
  QEVWrapper::getInstance()->sendConsentEvent(properties, false);
  SetState(GDPR_SCREEN_SHOWN);
}

void DelayToastAction(ViewMediatorBase&, const std::string& data) {
  Json::Value toast;
  if (!ParseObject(data, toast))
    return;
  Params params;
  Ingest()->addProgressParams(params);
  // The page chooses the event's type and subtype, while the value is fixed. An object without
  // these members still sends the event, with both empty.
  SendEvent(Ingest()->getSubCategoryForScreen(), Text(toast, PageField::kEventType),
            Text(toast, PageField::kEventSubtype), "slow-stall-toast", params);
}

void ErrorLinkClicked(ViewMediatorBase&, const std::string& data) {
  if (data.empty()) {
    InstallerLog(nelvo::kLogError, kClass, "Errorlink data is empty");
    return;
  }
  Params params;
  Ingest()->addErrorParams(params);
  SendEvent(Ingest()->getSubCategoryForScreen(), "click", "errorLink", data, params);
}

void EditLocationClicked(ViewMediatorBase&, const std::string& data) {
  if (RefusedInTheElevatedChild(PageMessage::kEditLocationClicked, data))
    return;
  InstallerLog(nelvo::kLogInfo, kClass, "editLocationClicked");
  Params params;
  Ingest()->addErrorParams(params);
  SendEvent(Ingest()->getSubCategoryForScreen(), "click", "editInstallLocation", "", params);
  IApplicationContext* context = Context();
  // The click is reported before this test, so the event goes out even when there is no manager to
  // launch the application.
  if (IVDDManager* vdd = context ? context->getVDDManager() : nullptr)
    vdd->launchTVDAfterInstall();
}

IOnboardingCarouselManager* Onboarding() {
  IApplicationContext* context = Context();
  return context ? context->getOnboardingCarouselManager() : nullptr;
}

// A run without a carousel reports the page's carousel events all the same.
void OnboardingRendered(ViewMediatorBase&, const std::string& data) {
  if (IOnboardingCarouselManager* onboarding = Onboarding())
    onboarding->sendRenderEvent(data);
  else
    IOnboardingCarouselManager::sendRenderReport(data);
}

void OnboardingAction(ViewMediatorBase&, const std::string& data) {
  if (IOnboardingCarouselManager* onboarding = Onboarding())
    onboarding->sendActionEvent(data);
  else
    IOnboardingCarouselManager::sendActionReport(data);
}

void OpenTaskManager(ViewMediatorBase&, const std::string& data) {
  if (RefusedInTheElevatedChild(PageMessage::kOpenTaskManager, data))
    return;
  KEPUtils::openActivityMonitor();
}

void PostLCTWorkflowQuit(ViewMediatorBase&, const std::string&) {
  // The running flag is cleared before the action is reset, so code that sees the reset action no
  // longer finds a collection marked as running.
  if (IWorkflowManager* workflow = Workflow())
    workflow->logCollectionRunning = false;
  SetUIAction(UI_ACTION_NONE);
}

// Maps a message name to its handler. A new page message needs a handler and a row here; without
// the row `processMessageFromView` logs the message and does nothing more. Of two rows with the
// same name only the first would be kept, without any warning.
const std::map<std::string_view, Handler>& Handlers() {
  namespace M = PageMessage;
  // Built once, on the first call, which C++ makes safe between threads, and only read afterwards.
  // The keys are views that own no text, so each must point to a constant that lives as long as
  // the process.
  static const std::map<std::string_view, Handler> handlers = {
      {M::kOpenUrl, OpenUrl},
      {M::kOpenFileURL, OpenFileUrl},
      {M::kPiiLearnMoreClicked, PiiLearnMoreClicked},
      {M::kPiiAccountPreferencesClicked, PiiAccountPreferencesClicked},
      {M::kWelcomeContinue, WelcomeContinue},
      {M::kCancelButtonClicked, CancelButtonClicked},
      {M::kQuitConfirmationYesClicked, QuitConfirmationYesClicked},
      {M::kQuitConfirmationNoClicked, QuitConfirmationNoClicked},
      {M::kRetryClicked, RetryClicked},
      {M::kProxyAlertLoginButtonClicked, ProxyAlertLoginButtonClicked},
      {M::kOpenVDD, OpenVDD},
      {M::kSurveyRendered, SurveyRendered},
      {M::kSurveyAction, SurveyAction},
      {M::kIgnoreProductInstall, IgnoreProductInstall},
      {M::kSurveyAllQuestionsAnswered, SurveyAllQuestionsAnswered},
      {M::kSummaryContinueClicked, SummaryContinueClicked},
      {M::kHelpMenuOpened, HelpMenuOpened},
      {M::kHelpMenuItemClicked, HelpMenuItemClicked},
      {M::kChatClientInitialized, ChatClientInitialized},
      {M::kChatClientClicked, ChatClientClicked},
      {M::kGdprConfirmed, GdprConfirmed},
      {M::kDelayToastAction, DelayToastAction},
      {M::kErrorLinkClicked, ErrorLinkClicked},
      {M::kEditLocationClicked, EditLocationClicked},
      {M::kOnboardingRendered, OnboardingRendered},
      {M::kOnboardingAction, OnboardingAction},
      {M::kOpenTaskManager, OpenTaskManager},
      {M::kPostLCTWorkflowQuit, PostLCTWorkflowQuit},
  };
  return handlers;
}

}  // namespace

void ViewMediatorBase::processMessageFromView(const std::string& name, const std::string& data) {
  // The proxy dialog's answer carries credentials: the log's filter masks the
  // values of credential members.
  InstallerLog(nelvo::kLogTrace, kClass, "Processing message from view: %s data:%s", name.c_str(),
               data.c_str());
  // The handler runs on the calling thread and the call returns when it is done, so a slow one
  // such as `WelcomeContinue` holds up the caller.
  const auto found = Handlers().find(name);
  if (found != Handlers().end())
    found->second(*this, data);
}

bool ViewMediatorBase::processFeedbackMessage(const std::string& data, std::string& feedback,
                                              IngestWrapper::EventParams& properties) {
  Json::Value answer;
  if (!ParseObject(data, answer))
    return false;
  // Filled before the feature check, so the caller gets the user's feedback for its own event even
  // when log collection is off. When the data is no object, `feedback` keeps what the caller put
  // there.
  feedback = Text(answer, PageField::kFeedback);
  IApplicationContext* context = Context();
  IFeaturesData* features = context ? context->getFeaturesData() : nullptr;
  // With the feature off no consent event is sent either, neither accept nor decline.
  if (features == nullptr || !features->isLctEnabled())
    return false;
  const bool consent = Flag(answer, PageField::kLctConsentValue);
  if (consent) {
    std::string errorCode;
    Json::Value option;
    // Without feedback the code comes from `properties`, or stays empty if there is none. Feedback
    // that is itself a JSON object gives 716 or 715. Feedback that is plain text leaves the code
    // empty, and that empty code is what the workflow receives, while `properties` keeps its old
    // one.
    if (feedback.empty()) {
      const auto current = properties.find(EventField::kErrorCode);
      if (current != properties.end())
        errorCode = current->second;
    } else if (ParseObject(feedback, option)) {
      // An object without the option member also ends as 715, since its empty text is not
      // "TakingTooLong". The code replaces the current error's in `properties`, so it reaches both
      // the consent event and the caller's event.
      errorCode = Text(option, PageField::kFeedbackOption) == "TakingTooLong" ? "716" : "715";
      properties[EventField::kErrorCode] = errorCode;
    }
    if (IWorkflowManager* workflow = Workflow())
      workflow->setLctErrorCode(errorCode);
  }
  // Sent for a refusal too, and only after the code above has been settled, since `properties`
  // goes with it.
  SendEvent("Log Collection", consent ? "accept" : "decline", "consent",
            getLocalizedString("vdq.lctConsent.desc"), properties);
  return consent;
}
