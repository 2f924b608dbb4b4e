/*
 * Builds hosted events property by property on a handle of the QEV framework and hands them over
 * for sending. The constructor starts the framework and keeps the texts that do not change, and
 * the destructor shuts it down. The public senders choose an event name and parameters and end in
 * `sendEvent`, which adds the common block, the parameters and the download figures in that order.
 * Download and install events after the start ones are dropped until the matching start event has
 * set its flag. The user guid, the country code and the status document can be set at any time and
 * share one lock.
 */
#include "analytics_wrappers/qev_wrapper.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "analytics/analytics_utils.h"
#include "analytics/manager_singleton.h"
#include "analytics/qev_manager.h"
#include "analytics_wrappers/event_names.h"
#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/xml_parser.h"

namespace {

using Instance = AnalyticsFramework::ManagerSingleton<QEVWrapper>;

constexpr int32_t kHostedEventEnvironment = 7;  // the acceptance host
constexpr int32_t kShutdownWaitSeconds = 20;
// Given as the sub code of each event created here. A real sub code travels as a property instead,
// see `sendDownloadFatalErrorEvent`.
constexpr char kSubCode[] = "NULL_SUB_CODE";
// The screen on which a quit event also carries the progress figures.
constexpr int32_t kInstallProgressScreen = 13;

// The success entry has to stay first: `sendDownloadFatalErrorEvent` compares sub codes with entry
// 0. The codes have gaps, and `getStatusName` answers a code that is not listed with an empty
// text.
const std::pair<int32_t, const char*> kStatusNames[] = {
    {0, "QFX_STATUS_SUCCESS"},
    {1, "QFX_STATUS_ERROR"},
    {2, "QFX_STATUS_INVALID_LIBRARY_REF"},
    {3, "QFX_STATUS_INVALID_ARGUMENTS"},
    {4, "QFX_STATUS_PACKAGE_NOT_GENUINE"},
    {5, "QFX_STATUS_PACKAGE_NOT_INSTALLED"},
    {21, "QFX_STATUS_INCOMPATIBLE_OS"},
    {22, "QFX_STATUS_CASE_SENSITIVE_VOLUME"},
    {23, "QFX_STATUS_INSUFFICIENT_FREE_DISK_SPACE"},
    {24, "QFX_STATUS_NO_ADMIN_PRIVILEGE"},
    {25, "QFX_STATUS_INVALID_ARCHITECTURE"},
    {41, "QFX_STATUS_FILE_NOT_FOUND"},
    {42, "QFX_STATUS_FILE_CORRUPTED"},
    {43, "QFX_STATUS_FILE_COPY_ERROR"},
    {44, "QFX_STATUS_FILE_CREATE_ERROR"},
    {45, "QFX_STATUS_FILE_DELETE_ERROR"},
    {46, "QFX_STATUS_FILE_EXTRACTION_ERROR"},
    {47, "QFX_STATUS_FILE_SET_PERMISSIONS_ERROR"},
    {48, "QFX_STATUS_FILE_CORRUPTED_APPLICATION_XML"},
    {49, "QFX_STATUS_FILE_CORRUPTED_QFXX"},
    {50, "QFX_STATUS_FAILED_TO_BACKUP"},
    {62, "QFX_STATUS_DATABASE_INIT_ERROR"},
    {63, "QFX_STATUS_DATABASE_CLOSE_ERROR"},
    {64, "QFX_STATUS_DATABASE_DELETE_ERROR"},
    {65, "QFX_STATUS_INVALID_RELATIONSHIP_TYPE"},
    {66, "QFX_STATUS_INVALID_APPLET_TYPE"},
    {71, "QFX_STATUS_ZEQ_RUNNING_FROM_NETWORK_PATH"},
    {72, "QFX_STATUS_QFX_VALIDATION_FAILURE"},
    {73, "QFX_STATUS_VD_HELPER_VALIDATION_FAILURE"},
    {81, "QFX_STATUS_TALVO_INSTALLER_RUNNING"},
    {82, "QFX_STATUS_KOZ_RUNNING"},
    {83, "QFX_STATUS_KOZ_CLOSE_ERROR"},
    {84, "QFX_STATUS_NOTIFIER_RUNNING"},
    {85, "QFX_STATUS_NOTIFIER_CLOSE_ERROR"},
    {86, "QFX_STATUS_TVD_RUNNING"},
    {87, "QFX_STATUS_MSI_INSTALLER_RUNNING"},
    {88, "QFX_STATUS_KOZDETECTPLUGIN_LOADED"},
    {89, "QFX_STATUS_TVD_FAILED_TO_QUIT"},
    {101, "QFX_STATUS_UNINSTALL_FAILED"},
    {102, "QFX_STATUS_UNINSTALL_PARTIAL_SUCCESS"},
    {201, "QFX_STATUS_DOWNLOAD_ERROR"},
    {202, "QFX_STATUS_DOWNLOAD_EXTRACTION_ERROR"},
    {203, "QFX_STATUS_DOWNLOAD_SIGN_CHECK_ERROR"},
    {204, "QFX_STATUS_DOWNLOAD_FILE_HANDLING_ERROR"},
    {205, "QFX_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR"},
    {206, "QFX_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE"},
    {207, "QFX_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE"},
    {208, "QFX_STATUS_DOWNLOAD_OUTPUT_DISK_FULL"},
    {209, "QFX_STATUS_DOWNLOAD_WRITE_PERMISSION"},
    {210, "QFX_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED"},
    {211, "QFX_STATUS_DOWNLOAD_INVALID_CONFIGURATION"},
    {212, "QFX_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED"},
    {213, "QFX_STATUS_DOWNLOAD_HTTP_INVALID_URL"},
    {214, "QFX_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR"},
    {215, "QFX_STATUS_DOWNLOAD_CANCELED"},
};

// Asked for anew at each use and possibly null, so callers test it and fall back to empty values.
IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

// Null both without a context and when the context has no profile; callers need one test for the
// two.
IUserProfile* Profile() {
  IApplicationContext* context = Context();
  return context != nullptr ? context->getUserProfile() : nullptr;
}

// The figures come from the package-install library: a value no integer
// holds (not a number, or out of range) is sent as the nearest one it does,
// 0 for not a number, rather than converted with undefined behaviour.
std::string Truncated(double value) {
  // Tested first because each comparison with NaN is false, so it would pass both bounds and reach
  // the cast.
  if (std::isnan(value))
    return "0";
  // -2^63 is exact as a double. 2^63 - 1 is not: it would round up to 2^63, which no int64_t
  // holds, hence the written-out upper bound.
  constexpr double kLow = static_cast<double>(std::numeric_limits<int64_t>::min());
  constexpr double kHigh = 9223372036854774784.0;  // the largest double below 2^63
  if (value <= kLow)
    return std::to_string(std::numeric_limits<int64_t>::min());
  if (value >= kHigh)
    return std::to_string(std::numeric_limits<int64_t>::max());
  // The cast cuts toward zero: 46.9 gives "46" and -46.9 gives "-46".
  return std::to_string(static_cast<int64_t>(value));
}

// An empty value is still added as a property. The texts go over as C strings, so a value ends at
// its first zero byte.
void Add(const char* handle, const std::string& name, const std::string& value) {
  QEVAddProperty(handle, name.c_str(), value.c_str());
}

// For properties that are to be absent rather than blank when there is nothing to say.
void AddUnlessEmpty(const char* handle, const std::string& name, const std::string& value) {
  if (!value.empty())
    Add(handle, name, value);
}

}  // namespace

// Setting `serviceSetUp_` here is what makes the destructor shut the framework down. The context
// is read for its logger once, at this point; a context installed later does not change the logger
// given to the framework.
QEVWrapper::QEVWrapper() : serviceSetUp_(true) {
  IApplicationContext* context = Context();
  QEVInit(context != nullptr ? context->getLogger() : nullptr, kHostedEventEnvironment, nullptr,
          nullptr);
  QEVSetClientAppDescriptor(&descriptorId_, "tvdc_client", kInstallerVersion, "tvdc");

  OSVersion version;
  GetCurrentOSVersion(version);
  // All three parts, for example "12.6.3". Kept as text because it goes into each event.
  osVersion_ = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
               std::to_string(version.patch);
  for (const auto& [code, name] : kStatusNames)
    statusNames_[code] = name;
  int32_t bitness = 0;
  GetCurrentOSBitness(bitness);
  osBitness_ = std::to_string(bitness);
}

// An instance that did not set the framework up must not shut it down either.
QEVWrapper::~QEVWrapper() {
  if (!serviceSetUp_)
    return;
  // Set before the shutdown so that it applies to it.
  QEVSetWaitTime(kShutdownWaitSeconds);
  QEVShutdown();
}

QEVWrapper* QEVWrapper::getInstance() {
  return &Instance::get();
}

void QEVWrapper::destroyInstance() {
  Instance::destroy();
}

void QEVWrapper::setInstanceForTesting(std::unique_ptr<QEVWrapper> instance) {
  // `release` gives up ownership, so the singleton's holder is responsible for the instance from
  // here on.
  Instance::replace(instance.release());
}

bool QEVWrapper::sendDownloadStartEvent() {
  // Set before the event is sent, so that a retry or end reported meanwhile on another thread is
  // not dropped. The flag is not cleared again, and a second start sends a second event.
  downloadStarted_.store(true);
  return sendEvent(EventName::kDownloadStart, {}, nullptr, false);
}

bool QEVWrapper::sendDownloadRetryEvent(const std::string& errorName) {
  // A retry counts only between the download's start and the install's start. The result is true
  // even when nothing is sent, so a dropped event is no failure to the caller.
  if (downloadStarted_.load() && !installStarted_.load())
    sendEvent(EventName::kDownloadRetry, {{EventField::kHostedErrorCode, errorName}}, nullptr,
              false);
  return true;
}

bool QEVWrapper::sendDownloadEndEvent(const DownloadStatistics* statistics) {
  if (downloadStarted_.load())
    sendEvent(EventName::kDownloadEnd, {}, statistics, false);
  return true;
}

bool QEVWrapper::sendDownloadFatalErrorEvent(const std::string& errorCode,
                                             const std::string& subCode, bool cancelled,
                                             const DownloadStatistics* statistics) {
  // An error before the download has started belongs to no download and is dropped, again with
  // true.
  if (!downloadStarted_.load())
    return true;
  EventParams params = {{EventField::kHostedErrorCode, errorCode}};
  // A sub code that is empty or names success says nothing about the error, so the property is
  // left out.
  if (!subCode.empty() && subCode != kStatusNames[0].second)
    params[EventField::kHostedErrorSubCode] = subCode;
  params["TVDC_ELEVATION_TIME"] = "0";
  IApplicationContext* context = Context();
  IWorkflowManager* workflow = context != nullptr ? context->getWorkflowManager() : nullptr;
  // Without a context or a workflow the helper counts as not launched, and the action becomes
  // "PRE_ELEVATION".
  const bool helperLaunched = workflow != nullptr && workflow->snapshot().installHelperLaunched;
  params["TVDC_ELEVATION_ACTION"] = helperLaunched ? "YES" : "PRE_ELEVATION";
  params["TVDC_TypeCancel"] = cancelled ? "TRUE" : "FALSE";
  // `cancelled` is passed on as `sendNow`: a cancelled download's event is sent immediately, while
  // one for a real failure is queued like the others.
  sendEvent(EventName::kDownloadFatalError, params, statistics, cancelled);
  return true;
}

bool QEVWrapper::sendInstallStartEvent() {
  // Besides opening the way for the install's end and error events, this flag stops further
  // download retry events.
  installStarted_.store(true);
  return sendEvent(EventName::kInstallStart, {}, nullptr, false);
}

bool QEVWrapper::sendInstallEndEvent() {
  if (installStarted_.load())
    sendEvent(EventName::kInstallEnd, {}, nullptr, false);
  return true;
}

bool QEVWrapper::sendInstallFatalErrorEvent(const std::string& errorCode) {
  if (installStarted_.load())
    sendEvent(EventName::kInstallFatalError, {{EventField::kHostedErrorCode, errorCode}}, nullptr,
              false);
  return true;
}

bool QEVWrapper::sendServiceEvent(const std::string& eventType) {
  return sendEvent(EventName::kServiceEvent, {{EventField::kHostedEventType, eventType}}, nullptr,
                   false);
}

bool QEVWrapper::sendServiceEventWithParams(const std::string& eventType, EventParams& params) {
  // Writes into the caller's map: an entry of that name is replaced, and the new one is still
  // there after the call.
  params[EventField::kHostedEventType] = eventType;
  return sendEvent(EventName::kServiceEvent, params, nullptr, false);
}

void QEVWrapper::sendProxyModeEvent() {
  // Once per process, whichever wrapper instance asks.
  static std::atomic<bool> sent{false};
  // `exchange` sets the flag and returns the old value in one step, so of several threads arriving
  // together only one goes on. Being static, the flag also outlives `destroyInstance`.
  if (sent.exchange(true))
    return;
  InstallerLog(nelvo::kLogTrace, "QEVWrapper", "Sending proxy QEV event : eventType : %s",
               EventName::kProxyMode);
  sendServiceEvent(EventName::kProxyMode);
}

bool QEVWrapper::sendCarouselLoadEvent(bool isStart) {
  // Start and end have a flag each, so each is sent once per wrapper instance, and a repeated call
  // returns false. The two are independent: an end can be sent without a start.
  std::atomic<bool>& sent = isStart ? carouselStartSent_ : carouselEndSent_;
  if (sent.exchange(true))
    return false;
  return sendServiceEvent(isStart ? EventName::kCarouselLoadStart : EventName::kCarouselLoadEnd);
}

void QEVWrapper::sendConsentEvent(const EventParams& properties, bool acceptedBefore) {
  // A copy, because the next call writes the event type into the map it is given. The consent
  // event sent after it uses the same map and so carries that type too.
  EventParams params = properties;
  sendServiceEventWithParams(
      acceptedBefore ? EventName::kPiiAlreadyAccepted : EventName::kPiiNoticeContinue, params);
  // The consent event's name ends with a blank, as the service knows it.
  sendEvent(acceptedBefore ? EventName::kConsentAlreadyAccepted : EventName::kConsentAccepted,
            params, nullptr, false);
}

bool QEVWrapper::sendQuitEvent() {
  IApplicationContext* context = Context();
  IWorkflowManager* workflow = context != nullptr ? context->getWorkflowManager() : nullptr;
  // One snapshot serves the whole event, so screen, progress, error and state belong to the same
  // moment. Without a workflow a default snapshot is used and the event is still sent.
  const WorkflowSnapshot snapshot = workflow != nullptr ? workflow->snapshot() : WorkflowSnapshot{};
  EventParams block;
  // Elsewhere the figures would mean nothing. With 3 to 5 minutes left at 42 percent the
  // properties are "3", "5" and "42".
  if (snapshot.screenId == kInstallProgressScreen) {
    block["minutes-left-min"] = std::to_string(snapshot.progress.minutesLeftMin);
    block["minutes-left-max"] = std::to_string(snapshot.progress.minutesLeftMax);
    block["progress-while-quit"] = std::to_string(snapshot.progress.percent);
  }
  if (!snapshot.errorCodeText.empty())
    block["error-code-while-quit"] = snapshot.errorCodeText;
  if (!snapshot.errorDetail.empty())
    block["sub-error-code-while-quit"] = snapshot.errorDetail;
  block["screen-while-quit"] = snapshot.screenName;
  // No screen shown yet: nothing has elapsed on one.
  const int64_t shown = context != nullptr ? context->screenStartTime.load() : 0;
  // Whole seconds: a screen shown at 1000 and quit at 1042 gives "42".
  block["screen-time-elapsed"] =
      std::to_string(shown > 0 ? static_cast<int64_t>(std::time(nullptr)) - shown : 0);
  block["current-workflow-state"] = snapshot.stateName;
  return sendServiceEventWithParams(EventName::kQuitClicked, block);
}

int32_t QEVWrapper::setProxyCredentials(const std::string& userName, const std::string& password) {
  return QEVSetProxyCredentials(userName.c_str(), password.c_str());
}

std::string QEVWrapper::getStatusName(int32_t code) {
  // `find` rather than operator[], so an unknown code, such as 6, adds no entry. The map is filled
  // in the constructor and only read afterwards, so no lock is taken.
  auto found = statusNames_.find(code);
  return found != statusNames_.end() ? found->second : "";
}

void QEVWrapper::setUserGuid(const std::string& guid) {
  std::lock_guard lock(textsMutex_);
  userGuid_ = guid;
}

void QEVWrapper::setCountryCode(const std::string& code) {
  std::lock_guard lock(textsMutex_);
  countryCode_ = code;
}

// Returns what is stored and nothing more. Unlike `currentCountryCode` it does not turn to the
// profile, so it can be empty while events carry a country.
std::string QEVWrapper::countryCode() const {
  std::lock_guard lock(textsMutex_);
  return countryCode_;
}

// Replaces the document before it. It is parsed only when an install end or install error event is
// built, so it has to be set before one of those is sent.
void QEVWrapper::setQFXStatusXml(const std::string& xml) {
  std::lock_guard lock(textsMutex_);
  qfxStatusXml_ = xml;
}

// A guid that was set wins over the profile's. The profile's is not stored, so a user who signs in
// later appears in the events from then on. The inner block ends the lock before the profile is
// read.
std::string QEVWrapper::eventUserGuid() {
  {
    std::lock_guard lock(textsMutex_);
    if (!userGuid_.empty())
      return userGuid_;
  }
  IUserProfile* profile = Profile();
  return profile != nullptr ? profile->userId : "";
}

std::string QEVWrapper::currentCountryCode() {
  std::lock_guard lock(textsMutex_);
  // Here the profile's value is stored: the first one that is not empty stays for later events,
  // even if the profile changes. While it is empty each event asks again, and setting an empty
  // code starts the search afresh.
  if (countryCode_.empty()) {
    if (IUserProfile* profile = Profile())
      countryCode_ = profile->countryCode;
  }
  return countryCode_;
}

bool QEVWrapper::sendEvent(const std::string& eventCode, const EventParams& params,
                           const DownloadStatistics* statistics, bool sendNow) {
  // Fetched before the handle is created, because the guid is an argument of the creation and not
  // a property added later.
  const std::string userGuid = eventUserGuid();
  char* handle = nullptr;
  QEVCreateEvent(&handle, eventCode.c_str(), kSubCode, userGuid.c_str(), nullptr, nullptr, nullptr);
  addCommonBlock(handle, eventCode);
  for (const auto& [name, value] : params)
    Add(handle, name, value);
  // The figures belong to the end of a download, whether good or bad. For other events they are
  // ignored even when passed.
  if (statistics != nullptr &&
      (eventCode == EventName::kDownloadEnd || eventCode == EventName::kDownloadFatalError)) {
    Add(handle, "TVDC_DL_Complete_BefCancel", Truncated(statistics->completedBeforeCancel));
    Add(handle, "TVDC_Install_Upgrade_BtnClickTime", std::to_string(statistics->buttonClickTime));
    // Multiplied by 8 before the fraction is cut: a rate of 1000.7 gives 8005.6 and is sent as
    // "8005", where cutting first would give 8000.
    Add(handle, "Nelvo_DownloadRate", Truncated(statistics->downloadRate * 8.0));
    Add(handle, "Error_Subcode_Download_Detail", statistics->subErrorDetail);
  }
  // A failed creation leaves no handle: the framework refuses the calls above
  // and this one, and nothing is sent.
  QEVSendEvent(descriptorId_, handle,
               sendNow ? AnalyticsFramework::kSendImmediately : AnalyticsFramework::kSendQueued);
  // True means the event was handed to the framework. The result of the sending is not looked at,
  // so this says nothing about delivery.
  return true;
}

// The properties shared by all events, read at the moment the event is built. Those added with
// `AddUnlessEmpty` disappear when empty. The session, the web context, the language and the JBW
// flag are present in any case, as empty texts when there is no context.
void QEVWrapper::addCommonBlock(const char* handle, const std::string& eventCode) {
  IApplicationContext* context = Context();
  IUserProfile* profile = Profile();
  Add(handle, "OS", "mac");
  if (context != nullptr)
    AddUnlessEmpty(handle, "Product_ID", context->config.getSapCode());
  Add(handle, "TVDC_Install_Mode", installMode);
  Add(handle, "TVDC_ZEQ_Version", kInstallerVersion);
  if (context != nullptr)
    AddUnlessEmpty(handle, "TVDC_Version_Downloading", context->tvdVersion);
  AddUnlessEmpty(handle, "TVDC_Version_On_Machine", versionOnMachine);
  // The same bitness goes out under two names.
  Add(handle, "OSBit", osBitness_);
  Add(handle, "TVDC_OSBitness", osBitness_);
  Add(handle, "zeqSessionID", context != nullptr ? context->sessionId.get() : "");
  Add(handle, "webContext", context != nullptr ? context->config.getContextParams() : "");
  Add(handle, "source", "KEP");
  AddUnlessEmpty(handle, "countryCode", currentCountryCode());

  // The context's own id comes first. The stored one is asked for only when that is empty, so the
  // event still has an id before a context is installed. The installer's workflow id below follows
  // the same rule.
  std::string workflowId = context != nullptr ? context->workflowId : "";
  if (workflowId.empty())
    AnalyticsFramework::getWorkflowId(workflowId, AnalyticsFramework::kBootstrapperWorkflowId,
                                      false);
  Add(handle, "zeqWorkflowID", workflowId);
  std::string installerWorkflowId = context != nullptr ? context->zeqInstallerWorkflowId : "";
  if (installerWorkflowId.empty())
    AnalyticsFramework::getWorkflowId(installerWorkflowId, AnalyticsFramework::kInstallerWorkflowId,
                                      false);
  Add(handle, "zeqInstallerWorkflowID", installerWorkflowId);

  if (profile != nullptr)
    AddUnlessEmpty(handle, "Organization_IDs", profile->orgIdList);
  // Only these two events report how an install ended, so the status document is left out of the
  // others.
  if (eventCode == EventName::kInstallEnd || eventCode == EventName::kInstallFatalError)
    addInstallResultBlock(handle);
  Add(handle, "OSVersion", osVersion_);
  Add(handle, "OS_Lang", context != nullptr ? context->locale : "");
  Add(handle, "jbwWorkflow", context != nullptr ? context->isJBWWorkflow.get() : "");
}

void QEVWrapper::addInstallResultBlock(const char* handle) {
  // Copied under the lock and parsed outside it, so that a thread setting a text does not wait for
  // the parsing.
  std::string xml;
  {
    std::lock_guard lock(textsMutex_);
    xml = qfxStatusXml_;
  }
  NelvoUtils::XMLParser parser;
  // Without a document, or with one that is not XML, the event simply goes out without these
  // properties.
  if (xml.empty() || !parser.initWithXMLString(xml))
    return;
  int32_t count = 0;
  NelvoUtils::TLNodeList nodes =
      parser.getNodeListForXQuery("//install_result/qev_params/param", &count);
  for (int32_t i = 0; i < count; ++i) {
    NelvoUtils::XMLNodeHandle node = parser.getNodeAtIndexFromNodeList(nodes, i);
    const NelvoUtils::XMLParser::StringMap attributes = parser.getAttributeMapFromNode(node);
    const NelvoUtils::XMLParser::StringMap text = parser.getMapOfNode(node);
    auto name = attributes.find("name");
    // An entry needs a name that is not empty and a content; one without either is passed over and
    // the rest are still read.
    if (name == attributes.end() || name->second.empty() || text.empty())
      continue;
    // The name is used as it stands, without the "vdq." that the ingest wrapper puts before it: a
    // param named "code" with the text 46 becomes the property "code" with "46".
    Add(handle, name->second, text.begin()->second);
  }
}
