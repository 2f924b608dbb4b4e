#include "ui/view_mediator_base.h"

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "api/records/installer_errors.h"
#include "api/records/workflow_states.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/json_utils.h"
#include "nelvoutils/log_levels.h"
#include "ui/page_messages.h"

namespace {

constexpr char kClass[] = "ViewMediatorBase";

using Options = std::vector<const char*>;

IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

IWorkflowManager* Workflow() {
  IApplicationContext* context = Context();
  return context ? context->getWorkflowManager() : nullptr;
}

IFeaturesData* Features() {
  IApplicationContext* context = Context();
  return context ? context->getFeaturesData() : nullptr;
}

// The consent box starts ticked unless the feature service says otherwise.
bool ConsentPrechecked() {
  IFeaturesData* features = Features();
  return features ? features->precheckLctConsent.load() : true;
}

// The screen also stamps the context's screen start time.
void SetScreen(ScreenId screen) {
  if (IWorkflowManager* workflow = Workflow())
    workflow->setCurrentScreen(screen);
}

Json::Value Texts(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& text : texts)
    array.append(text);
  return array;
}

const char* TrueOrFalse(bool value) {
  return value ? "true" : "false";
}

// The quit dialog's feedback choices on `screen`; on the welcome screen they
// follow what it announced.
Options FeedbackOptions(int32_t screen, bool showSSOInfo, bool showElevationInfo) {
  switch (screen) {
    case NO_SCREEN:
    case SPINNER_BEFORE_WELCOME_SCREEN:
    case SPINNER_BETWEEN_WELCOME_PELK:
    case SPINNER_BEFORE_PELK_TYPE3:
    case SPINNER_BEFORE_WEBSSO_POLLING_SCREEN:
      return {"InstallerStuck", "TakingTooLong", "InstallDifferentApp", "ChangedMind",
              "SomethingElse"};
    case WELCOME_SCREEN: {
      Options options;
      if (showSSOInfo)
        options.insert(options.end(), {"NoTalvoID", "CantRememberTalvoID"});
      if (showElevationInfo)
        options.push_back("DontKnowAdmin");
      if (showElevationInfo && !showSSOInfo)
        options.push_back("NoPermissions");
      options.push_back("InstallDifferentApp");
      if (!(showSSOInfo && showElevationInfo))
        options.push_back("ChangedMind");
      options.push_back("SomethingElse");
      return options;
    }
    case PELK_SCREEN:
      return {"NoTalvoID", "CantRememberTalvoID", "InstallDifferentApp", "ChangedMind",
              "SomethingElse"};
    case SURVEY_SCREEN:
    case GDPR_SCREEN:
      return {"NoDataCollected", "ChangedMind", "SomethingElse"};
    default:
      return {"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
  }
}

// What a button set changes of a dialog's buttons.
struct Buttons {
  std::string primary;
  std::string primaryAction = "onConfirm";
  std::string secondary;
  std::string secondaryAction = "onQuit";
  std::string showQuitConfirm = "true";
  std::string analyticsDescription;
};

Buttons ButtonsOf(int32_t buttonSet) {
  switch (buttonSet) {
    case BUTTONS_RETRY_QUIT:
      return {"retry", "onConfirm", "quitInstallation", "onQuit", "true", ""};
    case BUTTONS_CONTINUE_QUIT:
      return {"continue", "onConfirm", "quitInstallation", "onQuit", "true", ""};
    case BUTTONS_SYSTEM_REQUIREMENTS_QUIT:
      return {"systemReq", "onConfirm", "quitInstallation",
              "onQuit",    "false",     "systemRequirements"};
    case BUTTONS_QUIT_INSTALL_CLIENT:
      return {"quitInstallation", "onQuit", "installVandry", "onConfirm", "false", "installVandry"};
    case BUTTONS_DOWNLOAD_QUIT:
      return {"download", "onConfirm", "quitInstallation", "onQuit", "false", "download-installer"};
    case BUTTONS_CONTINUE:
      return {"continue", "onConfirm", "", "onQuit", "true", ""};
    default:
      return {"quitInstallation", "onQuit", "", "onQuit", "false", ""};
  }
}

void SetIfNotEmpty(Json::Value& object, const char* member, const std::string& text) {
  if (!text.empty())
    object[member] = text;
}

}  // namespace

ViewMediatorBase::~ViewMediatorBase() = default;

void ViewMediatorBase::quitApplication() {}

void ViewMediatorBase::startSignIn() {}

std::string ViewMediatorBase::getLocalizedString(const std::string&) {
  return "";
}

std::string ViewMediatorBase::getLocalizedUrl(const std::string&) {
  return "";
}

void ViewMediatorBase::showWindow(const std::string&) {}

void ViewMediatorBase::hideWindow() {}

void ViewMediatorBase::setProxyCredentials(const std::string&, const std::string&) {}

void ViewMediatorBase::showStatusScreen(int32_t type) {
  switch (type) {
    case 3:
      sendMessageToView(PageMessage::kShowQuittingScreen, "");
      break;
    case 2:
      sendMessageToView(PageMessage::kShowResumeScreen, "");
      break;
    case 1:
      sendMessageToView(PageMessage::kShowReconnectScreen, "");
      break;
    default:
      sendMessageToView(PageMessage::kShowSpinnerScreen, "");
      break;
  }
}

void ViewMediatorBase::showWelcomeScreen(bool elevationInfo, bool ssoInfo) {
  SetScreen(WELCOME_SCREEN);
  showElevationInfo.store(elevationInfo);
  showSSOInfo.store(ssoInfo);
  Json::Value data(Json::objectValue);
  data[PageField::kShowElevationInfo] = elevationInfo;
  data[PageField::kShowSSOInfo] = ssoInfo;
  sendMessageToView(PageMessage::kShowWelcomeScreen, JsonUtils::WriteCompact(data));
}

void ViewMediatorBase::showWebSSOPollingScreen() {
  sendMessageToView(PageMessage::kShowWebSSOPollingScreen, "");
}

void ViewMediatorBase::showPELKScreen() {
  sendMessageToView(PageMessage::kShowPELKScreen, "");
}

void ViewMediatorBase::showGDPRScreen(bool showPIINotice) {
  Json::Value data(Json::objectValue);
  data[PageField::kShowPIINotice] = showPIINotice;
  sendMessageToView(PageMessage::kShowGDPRScreen, JsonUtils::WriteCompact(data));
}

void ViewMediatorBase::updateUserProfile() {
  IApplicationContext* context = Context();
  IUserProfile* profile = context ? context->getUserProfile() : nullptr;
  Json::Value data(Json::objectValue);
  data[PageField::kEmail] = profile ? profile->email : std::string();
  sendMessageToView(PageMessage::kUpdateUserProfile, JsonUtils::WriteCompact(data));
}

void ViewMediatorBase::initMessagingClient() {
  IApplicationContext* context = Context();
  IMessagingClientConfig* config = context ? context->getMessagingClientConfig() : nullptr;
  if (config == nullptr) {
    InstallerLog(nelvo::kLogError, kClass, "initMessagingClient: no messaging client settings");
    return;
  }
  sendMessageToView(PageMessage::kInitMessagingClient, config->toString());
}

void ViewMediatorBase::showMainScreen() {
  SetScreen(MAIN_SCREEN);
  QEVWrapper::getInstance()->sendServiceEvent(EventName::kWindowLoad);
  IngestWrapper* ingest = IngestWrapper::getInstance();
  ingest->sendEvent(EventName::kWindowLoad, ingest->getInstallWorkflowName(), "render", "screen",
                    "", {});
  sendMessageToView(PageMessage::kShowMainScreen, "");
}

void ViewMediatorBase::showProgressScreen() {
  sendMessageToView(PageMessage::kShowProgressScreen, "");
}

void ViewMediatorBase::showLaunchingScreen() {
  SetScreen(LAUNCH_SCREEN);
  sendMessageToView(PageMessage::kShowLaunchingScreen, "");
}

void ViewMediatorBase::loadSurvey(const std::string& data) {
  sendMessageToView(PageMessage::kLoadSurvey, data);
}

void ViewMediatorBase::loadOnboarding(const std::string& data) {
  sendMessageToView(PageMessage::kLoadOnboarding, data);
}

void ViewMediatorBase::showOnboardingSpinner() {
  sendMessageToView(PageMessage::kShowOnboardingSpinner, "");
}

void ViewMediatorBase::showInstallCompleteWidget(const std::string& data) {
  IApplicationContext* context = Context();
  const std::string locale = context ? context->locale : std::string();
  if (locale == "zh_CN" || locale == "zh_TW") {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside showInstallCompleteWidget. Skip showing installCompleteWidget for "
                 "restrictedLocales: %s",
                 locale.c_str());
  } else {
    sendMessageToView(PageMessage::kShowInstallComplete, data);
  }
  IngestWrapper::getInstance()->sendEvent("", "UserSignals:VDD-Installed", "render", "modal", "",
                                          {});
}

void ViewMediatorBase::showProxyAlert() {
  QEVWrapper::getInstance()->sendProxyModeEvent();
  sendMessageToView(PageMessage::kShowProxyAlert, "");
}

void ViewMediatorBase::showQuitConfirmation() {
  Json::Value data(Json::objectValue);
  data[PageField::kIsMessageFromNative] = "true";
  data[PageField::kShowQuitConfirmationFeedback] = true;
  IWorkflowManager* workflow = Workflow();
  const int32_t screen = workflow ? workflow->getCurrentScreen() : NO_SCREEN;
  Json::Value& options = data[PageField::kFeedbackOptions] = Json::Value(Json::arrayValue);
  for (const char* option : FeedbackOptions(screen, showSSOInfo.load(), showElevationInfo.load()))
    options.append(option);
  data[PageField::kLctData] = buildLctData(false, "");
  IngestWrapper* ingest = IngestWrapper::getInstance();
  ingest->sendEvent("", ingest->getSubCategoryForScreen(), "render", "feedback", "", {});
  sendMessageToView(PageMessage::kShowQuitConfirmation, JsonUtils::WriteCompact(data));
}

void ViewMediatorBase::showLCTQuitConfirm() {
  sendMessageToView(PageMessage::kShowLCTQuitConfirm, "");
}

void ViewMediatorBase::showLCTProgress() {
  sendMessageToView(PageMessage::kShowLCTProgress, "");
}

void ViewMediatorBase::showLCTComplete() {
  sendMessageToView(PageMessage::kShowLCTComplete, "");
}

void ViewMediatorBase::showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                                      const std::string& codeText, const std::string& parameter,
                                      const std::string& titleKey, const std::string& moreInfoLink,
                                      bool appendParamsAtEnd, const std::vector<std::string>& fixes,
                                      const std::string& additionalDescription) {
  Json::Value data(Json::objectValue);
  data[PageField::kErrorType] = messageKey;
  data[PageField::kErrorTitle] = titleKey;
  data[PageField::kErrorCode] = codeText;
  data[PageField::kErrorParam] = parameter;
  data[PageField::kMoreInfoLink] = moreInfoLink;
  data[PageField::kAppendParamsAtEnd] = TrueOrFalse(appendParamsAtEnd);
  data[PageField::kAppendChatClientLink] = "true";
  data[PageField::kButtonsData] = buildButtonsData(buttonSet);
  if (!fixes.empty())
    data[PageField::kErrorFixes] = Texts(fixes);
  SetIfNotEmpty(data, PageField::kAdditionalErrorDescription, additionalDescription);
  data[PageField::kLctData] = buildLctData(true, codeText);
  sendMessageToView(PageMessage::kShowErrorAlert, JsonUtils::WriteCompact(data));
}

void ViewMediatorBase::showConfirmationAlert(const std::string& messageKey,
                                             const std::string& titleKey,
                                             const std::string& parameter, int32_t buttonSet) {
  Json::Value data(Json::objectValue);
  data[PageField::kErrorType] = messageKey;
  data[PageField::kErrorTitle] = titleKey;
  data[PageField::kErrorParam] = parameter;
  data[PageField::kDialogTypeConfirmation] = "true";
  data[PageField::kButtonsData] = buildButtonsData(buttonSet);
  // A confirmation never offers log collection.
  Json::Value lctData(Json::objectValue);
  lctData[PageField::kEnableLct] = false;
  lctData[PageField::kLctConsentPrechecked] = ConsentPrechecked();
  data[PageField::kLctData] = lctData;
  sendMessageToView(PageMessage::kShowErrorAlert, JsonUtils::WriteCompact(data));
}

void ViewMediatorBase::showIncompatibilityAlert(const std::string& messageKey,
                                                const std::string& titleKey,
                                                const std::string& codeText, int32_t buttonSet,
                                                const std::vector<std::string>& details) {
  Json::Value data(Json::objectValue);
  data[PageField::kErrorType] = messageKey;
  data[PageField::kErrorTitle] = titleKey;
  data[PageField::kErrorCode] = codeText;
  data[PageField::kShowIncompatibilityDetails] = "true";
  data[PageField::kButtonsData] = buildButtonsData(buttonSet);
  if (!details.empty())
    data[PageField::kErrorFixes] = Texts(details);
  data[PageField::kLctData] = buildLctData(true, codeText);
  sendMessageToView(PageMessage::kShowErrorAlert, JsonUtils::WriteCompact(data));
}

void ViewMediatorBase::updateTVDInstallWeightage(int32_t weightage) {
  sendMessageToView(PageMessage::kUpdateTVDInstallWeightage, std::to_string(weightage));
}

void ViewMediatorBase::updateInstallWeightage(const std::string& data) {
  sendMessageToView(PageMessage::kUpdateInstallWeightage, data);
}

void ViewMediatorBase::updateTVDProgress(int32_t percent) {
  sendMessageToView(PageMessage::kUpdateTVDProgress, std::to_string(percent));
}

void ViewMediatorBase::updateProductProgress(int32_t percent) {
  sendMessageToView(PageMessage::kUpdateProductProgress, std::to_string(percent));
}

void ViewMediatorBase::updateAsyncProgress(int32_t percent) {
  sendMessageToView(PageMessage::kUpdateAsyncProgress, std::to_string(percent));
}

void ViewMediatorBase::updateTdsInitProgress() {
  sendMessageToView(PageMessage::kUpdateTdsInitProgress, "");
}

void ViewMediatorBase::updateProductExtractProgress() {
  sendMessageToView(PageMessage::kUpdateProductExtractProgress, "");
}

Json::Value ViewMediatorBase::buildButtonsData(int32_t buttonSet) {
  const Buttons buttons = ButtonsOf(buttonSet);
  std::string actionUrl;
  if (buttonSet == BUTTONS_SYSTEM_REQUIREMENTS_QUIT) {
    IApplicationContext* context = Context();
    if (IProductsData* products = context ? context->getProductsData() : nullptr)
      actionUrl = products->getSystemRequirementURL();
    if (actionUrl.empty())
      actionUrl = getLocalizedUrl("systemRequirements");
  } else if (buttonSet == BUTTONS_DOWNLOAD_QUIT) {
    actionUrl = getLocalizedUrl("download.installer");
  }
  Json::Value data(Json::objectValue);
  SetIfNotEmpty(data, PageField::kPrimaryButtonStr, buttons.primary);
  SetIfNotEmpty(data, PageField::kPrimaryButtonActionStr, buttons.primaryAction);
  SetIfNotEmpty(data, PageField::kSecondaryButtonStr, buttons.secondary);
  SetIfNotEmpty(data, PageField::kSecondaryButtonActionStr, buttons.secondaryAction);
  SetIfNotEmpty(data, PageField::kConfirmActionAnalyticsDesc, buttons.analyticsDescription);
  SetIfNotEmpty(data, PageField::kConfirmActionUrl, actionUrl);
  data[PageField::kShowQuitConfirm] = buttons.showQuitConfirm;
  return data;
}

Json::Value ViewMediatorBase::buildLctData(bool useErrorCode, const std::string& errorCode) {
  IFeaturesData* features = Features();
  Json::Value data(Json::objectValue);
  bool enabled = false;
  if (features != nullptr)
    enabled = useErrorCode ? features->isLctErrorCode(errorCode) : features->isLctEnabled();
  data[PageField::kEnableLct] = enabled;
  data[PageField::kLctConsentPrechecked] = ConsentPrechecked();
  return data;
}
