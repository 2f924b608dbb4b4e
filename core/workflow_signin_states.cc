// The parent's states from the welcome page to the main page: the welcome
// decisions, the sign-in's start and result, the data-collection notice and
// the hand-over to the elevated child.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "api/config/config_xml.h"
#include "api/records/installer_errors.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"
#include "platform/local_time.h"
#include "platform/text.h"
#include "platform/timing.h"
#include "platform/user_folders.h"
#include "ui/browser_helper.h"

namespace {

// Moves the workflow from one state to the next: a handler asks the owner's services, reports what
// it found as analytics events and stores the following state in state_. Sign-in ends in
// SHOW_GDPR_SCREEN, the notice step in SHOW_MAIN_SCREEN, and the main screen step in
// DOWNLOAD_TVD_APPLICATION_XML or an error. handleShowWelcomeScreen has to run before
// handleStartSigninWorkflow, because it sets signedInAtStart_, which the latter reads. The notice
// helpers at the end keep the user's acknowledgement in a small XML file, so that a later run can
// skip the notice.
constexpr const char* kClass = "WorkflowManager";
constexpr const char* kWelcomeSubcategory = "Elevation+SSO";
constexpr const char* kNoticeFile = "Talvo/PII/com.talvo.pii.prefs";

// Gives local time in the form 2024-03-05 09:07:02, or an empty string when the conversion fails.
// savePIINotice then still writes its timestamp property, with no value.
std::string LocalTimeStamp() {
  struct tm fields {};
  if (!platform::ToLocalTime(std::time(nullptr), fields))
    return "";
  return platform::FormatTimeC("%Y-%m-%d %H:%M:%S", fields);
}

}  // namespace

// Works out two facts, whether the user is signed in and whether browser sign-on can be offered,
// and combines them with the administrator flag. An administrator with no user GUID goes straight
// to START_SIGNIN_WORKFLOW, while a non-administrator who is already signed in still gets the
// page, called with (true, false).
void WorkflowManager::handleShowWelcomeScreen() {
  QEVWrapper* qev = QEVWrapper::getInstance();
  IngestWrapper* ingest = IngestWrapper::getInstance();
  const bool admin = owner_.isAdmin;
  const std::string userGuid = owner_.config.getUserGuid();

  IUserProfile* profile = owner_.getUserProfile();
  bool signedIn = false;
  if (profile != nullptr) {
    // The credentials are set ahead of the login check, so that whatever the check does already
    // has them.
    profile->setProxyCredentials();
    signedIn = profile->checkIfUserLoggedIn();
  }
  // Kept for handleStartSigninWorkflow, which skips the sign-in page when this is true. A missing
  // profile counts as not signed in.
  signedInAtStart_.store(signedIn);

  // Becomes true only when the user is not signed in, the configuration carries a user GUID and a
  // suitable browser is found.
  bool offerSSO = false;
  if (signedIn) {
    qev->sendServiceEvent(EventName::kAlreadySignedIn);
    ingest->sendEvent(EventName::kAlreadySignedIn, kWelcomeSubcategory, "check", "signed-on-device",
                      "yes", {});
  } else {
    ingest->sendEvent("", kWelcomeSubcategory, "check", "signed-on-device", "no", {});
    // A GUID in the configuration is what counts here as being signed in on the web; an empty one
    // rules out browser sign-on.
    if (!userGuid.empty()) {
      ingest->sendEvent("", kWelcomeSubcategory, "check", "signed-on-web", "yes", {});
      std::string reason;
      if (BrowserHelper::isBrowserInstalled(WebSSOBrowserInfo::getInstance(), reason)) {
        ingest->sendEvent(EventName::kWebSSOWelcome, kWelcomeSubcategory, "check", "sso-experience",
                          "yes", {});
        offerSSO = true;
      } else {
        qev->sendServiceEvent(EventName::kWebSSOSkipped);
        ingest->sendEvent(
            EventName::kWebSSOSkipped, kWelcomeSubcategory, "check", "sso-experience", "skipped",
            {{EventField::kErrorType, "kep"}, {EventField::kErrorDescription, reason}});
      }
    } else {
      ingest->sendEvent("", kWelcomeSubcategory, "check", "signed-on-web", "no", {});
      qev->sendServiceEvent(EventName::kWelcomeSkipped);
      ingest->sendEvent(EventName::kWelcomeSkipped, kWelcomeSubcategory, "check", "sso-experience",
                        "no", {});
    }
  }

  // An administrator needs no prompt and no elevated child: without browser
  // sign-on there is nothing the welcome page would ask.
  if (admin && !offerSSO) {
    // A missing gateway and a failed initialisation share the error path below. On that path
    // state_ is not written here, so what follows is up to handleError.
    IMessageGateway* gateway = owner_.getMessageGateway();
    if (gateway != nullptr && gateway->InitMessageGateway(owner_.commandLine)) {
      state_.store(START_SIGNIN_WORKFLOW);
      return;
    }
    InstallerLog(nelvo::kLogError, kClass, "Some error occured in initializing MessageGateway.");
    // The detail is set before handleError runs, so it is in place when the error is handled.
    // Without a gateway it is the bare text, with no failure tag.
    setErrorDetail("OtherProcessInactive" + (gateway ? gateway->getFailureTag() : ""));
    handleError(InstallerErrorCode::kGeneric, false);
    return;
  }

  qev->sendServiceEvent(EventName::kWelcome);
  ingest->sendEvent(EventName::kWelcome, kWelcomeSubcategory, "render", "welcome-page", "", {});
  if (IViewMediator* mediator = owner_.getViewMediator())
    mediator->showWelcomeScreen(!admin, offerSSO);
  state_.store(SHOWING_WELCOME_SCREEN);
}

// Opens the sign-in page only for a user who was not signed in at the start. Otherwise it goes
// directly to the notice step and reports the login with view type "none", since no sign-in view
// was used.
void WorkflowManager::handleStartSigninWorkflow() {
  if (!signedInAtStart_.load()) {
    if (IViewMediator* mediator = owner_.getViewMediator()) {
      mediator->showStatusScreen(0);
      mediator->startSignIn();
    }
    state_.store(SHOWING_SIGNIN_SCREEN);
    return;
  }
  state_.store(SHOW_GDPR_SCREEN);
  IngestWrapper::getInstance()->sendEvent("", "Internal", "status", "user-login",
                                          owner_.config.getUserGuid(),
                                          {{EventField::kViewType, "none"}});
}

void WorkflowManager::handleSigninComplete() {
  IUserProfile* profile = owner_.getUserProfile();
  // A missing profile is turned into code -1 with an empty message, so it takes the same failure
  // path as a failed request. Any code other than -1 counts as success.
  const UserProfileResult result =
      profile != nullptr ? profile->storeDeviceTokenAndGetUserProfile() : UserProfileResult{-1, ""};
  if (result.code == -1) {
    // The message travels as the failed URL, cut to that field; the log has it whole.
    InstallerLog(nelvo::kLogError, kClass, "Sign-in could not be completed: %s",
                 result.message.c_str());
    handleNetworkError(result.message);
    // Stored after handleNetworkError, so the workflow is back at the sign-in screen even if that
    // call set another state.
    state_.store(SHOWING_SIGNIN_SCREEN);
    return;
  }
  IViewMediator* mediator = owner_.getViewMediator();
  // The two flags only choose what the events say. Browser sign-on wins: with both set, the events
  // carry "browser" and "SSO", and the social flag is not looked at. Without a mediator the login
  // is reported as "device" and "pelk".
  const bool inBrowser = mediator != nullptr && mediator->showSSOInfo.load();
  const bool social = mediator != nullptr && mediator->socialSignIn.load();
  QEVWrapper::getInstance()->sendServiceEvent(EventName::kLogin);
  IngestWrapper* ingest = IngestWrapper::getInstance();
  ingest->sendEvent("", "Internal", "status", "user-login", owner_.config.getUserGuid(),
                    {{EventField::kViewType, inBrowser ? "browser" : "device"}});
  if (inBrowser)
    ingest->sendEvent(EventName::kLogin, "SSO", "success", "signin", "sso", {});
  else
    ingest->sendEvent(EventName::kLogin, "PELK", "success", "signin",
                      social ? "social-pelk" : "pelk", {});
  state_.store(SHOW_GDPR_SCREEN);
}

// Refreshes the profile view and the features, then picks one of three outcomes: notice already
// recorded, notice shown, or notice skipped. Only the second waits in SHOWING_GDPR_SCREEN; the
// others go on to the main screen. A missing profile ends in the skipped case.
void WorkflowManager::handleShowGdprScreen() {
  IViewMediator* mediator = owner_.getViewMediator();
  IUserProfile* profile = owner_.getUserProfile();
  IngestWrapper* ingest = IngestWrapper::getInstance();
  if (mediator != nullptr) {
    mediator->updateUserProfile();
    mediator->initMessagingClient();
  }
  if (IFeaturesData* features = owner_.getFeaturesData())
    features->fetchFeatures();

  if (isPIINoticeShown()) {
    ingest->sendEvent("", "PII", "check", "pii-accepted-on-device", "yes", {});
    QEVWrapper::getInstance()->sendConsentEvent(
        {{"locale", owner_.locale}, {"talvoID", profile ? profile->email : ""}}, true);
    state_.store(SHOW_MAIN_SCREEN);
    return;
  }
  if (profile != nullptr && profile->isType1Account()) {
    ingest->sendEvent("", "PII", "check", "pii-accepted-on-device", "no", {});
    if (mediator != nullptr)
      mediator->showGDPRScreen(true);
    setCurrentScreen(GDPR_SCREEN);
    state_.store(SHOWING_GDPR_SCREEN);
    return;
  }
  // Not shown, and not recorded: the notice is only for type1 accounts.
  ingest->sendEvent("", "PII", "check", "pii-accepted-on-device", "skipped", {});
  state_.store(SHOW_MAIN_SCREEN);
}

// Records the notice once the user has continued past it. savePIINotice reports no result, so a
// failed save is logged and the workflow still goes on; with no record on disk, a later run for a
// type1 account shows the notice again.
void WorkflowManager::handleGdprScreenShown() {
  savePIINotice();
  IViewMediator* mediator = owner_.getViewMediator();
  IngestWrapper::getInstance()->sendEvent(
      "", "PII", "click", "continue",
      mediator ? mediator->getLocalizedString("vdq.welcome.gdpr.continue") : "", {});
  state_.store(SHOW_MAIN_SCREEN);
}

void WorkflowManager::handleShowMainScreen() {
  IViewMediator* mediator = owner_.getViewMediator();
  QEVWrapper::getInstance()->sendCarouselLoadEvent(true);
  if (mediator != nullptr)
    mediator->showMainScreen();
  if (ISurveyManager* survey = owner_.getSurveyManager())
    survey->startSurveyWorkflow();
  setTVDProgress(1);
  if (mediator != nullptr)
    mediator->showProgressScreen();
  if (owner_.config.isInAppInstaller()) {
    if (IOnboardingCarouselManager* onboarding = owner_.getOnboardingCarouselManager())
      onboarding->startOnboardingWorkflow();
  }

  const bool admin = owner_.isAdmin;
  IMessageGateway* gateway = owner_.getMessageGateway();
  // A missing gateway reads as state 0. For a non-administrator, 0 leads to the error at the end,
  // 1 means wait, and any other value goes on to the download. An administrator goes on whatever
  // the value, even without a gateway.
  const int32_t gatewayState = gateway ? gateway->getState() : 0;
  if (gatewayState == 1 && !admin) {
    InstallerLog(nelvo::kLogInfo, kClass, "In parent process and waiting for other Process");
    // The wait returns without touching state_, so the workflow stays in this step; the
    // half-second sleep paces it.
    platform::Timing::Sleep(std::chrono::milliseconds(500));
    return;
  }
  if (gatewayState != 0 || admin) {
    // The new state is stored before syncWorkflowState is called, so that call finds the download
    // state and not the main screen one.
    state_.store(DOWNLOAD_TVD_APPLICATION_XML);
    if (gateway != nullptr) {
      gateway->sendInitMessage();
      gateway->sendProxyData();
    }
    syncWorkflowState();
    return;
  }
  InstallerLog(nelvo::kLogError, kClass, "Error Case: In parent process and otherProcessNotActive");
  setErrorDetail("OtherProcessInactive" + (gateway ? gateway->getFailureTag() : ""));
  handleError(InstallerErrorCode::kGeneric, false);
}

// An empty result means the folder could not be found, and both callers test for it before using
// the path. For a folder F the result is F/Talvo/PII/com.talvo.pii.prefs.
std::string WorkflowManager::piiNoticePath() {
  std::string folder;
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kUserApplicationSupport, folder) ||
      folder.empty())
    return "";
  return folder + "/" + kNoticeFile;
}

// Every failure, from a missing file to unreadable XML or an absent property, answers false, so in
// doubt the notice counts as not yet shown. The check is not purely a read: it removes a directory
// found at the file's path.
bool WorkflowManager::isPIINoticeShown() {
  const std::string path = piiNoticePath();
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link, so a link to a directory is not
  // taken for a directory and does not reach the deletion below.
  if (path.empty() || lstat(path.c_str(), &st) != 0)
    return false;
  if (S_ISDIR(st.st_mode)) {
    NelvoUtils::FileUtils::DeleteDirectory(path, true, nullptr, false, true);
    return false;
  }
  NelvoUtils::XMLParser parser;
  // The query relies on the layout savePIINotice writes, a prefs root with property children named
  // by a key attribute. Change the two together, or saved notices will no longer be found.
  std::string shown;
  if (!parser.initWithXMLPath(path) ||
      !parser.stringValueForXQuery("/prefs/property[@key='piiNoticeShown']", shown))
    return false;
  // Case is ignored because savePIINotice writes "YES"; it becomes "yes" and matches, while "no"
  // or an empty value does not.
  return platform::AsciiLower(shown) == "yes";
}

// Clears the path, makes the folders, builds the XML in memory and writes it in one call. Failures
// are logged and not returned.
void WorkflowManager::savePIINotice() {
  const std::string path = piiNoticePath();
  // The file is the console user's: its folders are made from that user's
  // home (links refused) and both go to the user when this process is root.
  const std::optional<platform::UserAccount> user = platform::FolderOwner();
  auto failed = [&path] {
    InstallerLog(nelvo::kLogError, kClass, "Save PII failed - File: %s", path.c_str());
  };
  // The user must be known before going further, since the folder and file calls below dereference
  // it.
  if (path.empty() || !user) {
    failed();
    return;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    NelvoUtils::FileUtils::DeleteDirectory(path, true, nullptr, false, true);
  // Cutting at the last slash turns F/Talvo/PII/com.talvo.pii.prefs into F/Talvo/PII. The slash is
  // always there, because kNoticeFile contains some. Mode 0700 gives access to the folder's owner
  // only.
  if (!platform::MakeFoldersInHome(*user, path.substr(0, path.rfind('/')), 0700)) {
    failed();
    return;
  }

  IViewMediator* mediator = owner_.getViewMediator();
  IUserProfile* profile = owner_.getUserProfile();
  // Values from a missing profile or mediator become empty strings, so the same seven keys are
  // written either way.
  const std::pair<const char*, std::string> properties[] = {
      {"piiNoticeShown", "YES"},
      {"piiNoticeVersion", "2.0"},
      {"timestamp", LocalTimeStamp()},
      {"talvoID", profile ? profile->email : ""},
      {"userGuid", profile ? profile->userGuid : ""},
      {"locale", owner_.locale},
      {"consentButtonLabel", mediator ? mediator->getLocalizedString("vdq.common.continue") : ""},
  };
  NelvoUtils::XMLParser document;
  NelvoUtils::XMLNodeHandle root = nullptr;
  // Once built is false, the && chains below make no further calls on the document, so a null root
  // or property handle is never passed on as a parent or target.
  bool built = document.initWithXMLString("<prefs/>") && document.getRootNode(root);
  for (const auto& [key, value] : properties) {
    NelvoUtils::XMLNodeHandle property = nullptr;
    built = built && document.addChildToNode("property", value, root, property) &&
            document.addAttributeToNode(property, "key", key);
  }
  std::string xml;
  // The file is created only from a complete document; if any node failed, nothing is written and
  // the failure is logged.
  if (!built || !document.getXMLString(xml) ||
      !NelvoUtils::CreateFileWithContentAtPath(path, xml, false, std::pair{user->uid, user->gid})) {
    failed();
  }
}
