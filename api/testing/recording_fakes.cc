/*
 * Test doubles that write a text entry for most calls into a shared CallRecord and then answer
 * with a value the test has placed in that same record. Answers are read at call time, so a test
 * sets the record's fields before the code under test asks, and may change them between calls.
 * Most fakes reach the record through a Lifetime member, which also logs their creation and
 * destruction, while FakeViewMediatorUIMac holds the record itself. FakeFeaturesData and
 * FakeWorkflowManager also keep values of their own behind a mutex, and the workflow's state and
 * UI action sit in atomics beside it. Some getters and setters leave no entry, so a test checks
 * those through the values they keep or answer.
 */
#include "api/testing/recording_fakes.h"

#include "api/application_context.h"

#include <algorithm>

namespace coretest {
namespace {

// Booleans enter the log as one digit, so getNetworkState(true) is logged as
// "UserProfile::getNetworkState(1)".
std::string Flag(bool value) {
  return value ? "1" : "0";
}

std::string N(int32_t value) {
  return std::to_string(value);
}

// The bar goes in once something has been collected: {"a", "b"} gives "a|b" and an empty list
// gives "". Empty texts at the front leave no bar, so {"", "a"} gives "a".
std::string Join(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts)
    joined += (joined.empty() ? "" : "|") + text;
  return joined;
}

}  // namespace

Lifetime::Lifetime(Record record, std::string name)
    : record_(std::move(record)), name_(std::move(name)) {
  // Uses the members because both parameters have been moved from by now. The record must not be
  // null, as it is dereferenced here without a check.
  record_->add("+" + name_);
}

Lifetime::~Lifetime() {
  // record_ still owns its share of the record here, so the entry can be written even if this fake
  // is the last owner. In a fake whose life_ is declared before its other members, this runs after
  // those members are gone.
  record_->add("~" + name_);
}

void FakeUserProfile::initSignInConfig(const std::string& environment) {
  life_.record().add("UserProfile::initSignInConfig(" + environment + ")");
}

int32_t FakeUserProfile::getNetworkState(bool force) {
  life_.record().add("UserProfile::getNetworkState(" + Flag(force) + ")");
  return life_.record().networkState.load();
}

bool FakeUserProfile::isKvlInitialized() {
  life_.record().add("UserProfile::isKvlInitialized");
  return life_.record().kvlInitialized;
}

// Without a system proxy in the record the context is left alone and the answer is false. With
// one, the answer is true even when no context is installed; the copy is then skipped.
bool FakeUserProfile::getProxyCredentials() {
  life_.record().add("UserProfile::getProxyCredentials");
  if (!life_.record().systemProxyFound)
    return false;
  if (IApplicationContext* context = IApplicationContext::getInstance()) {
    context->setProxyCredentials(life_.record().systemProxyUserName,
                                 life_.record().systemProxyPassword);
  }
  return true;
}

std::string FakeUserProfile::getBearerToken() {
  life_.record().add("UserProfile::getBearerToken");
  return life_.record().bearerToken;
}

// Leaves just an entry; the copy into the context happens in getProxyCredentials.
void FakeUserProfile::setProxyCredentials() {
  life_.record().add("UserProfile::setProxyCredentials");
}

bool FakeUserProfile::checkIfUserLoggedIn() {
  life_.record().add("UserProfile::checkIfUserLoggedIn");
  return life_.record().userLoggedIn;
}

UserProfileResult FakeUserProfile::storeDeviceTokenAndGetUserProfile() {
  life_.record().add("UserProfile::storeDeviceTokenAndGetUserProfile");
  return {life_.record().storeDeviceTokenResult, life_.record().storeDeviceTokenErrorTag};
}

bool FakeUserProfile::isType1Account() {
  life_.record().add("UserProfile::isType1Account");
  return life_.record().type1Account;
}

// An empty pelkUrl in the record stands for failure. errorText is written in that case alone, so
// on success the caller's text stays as it was.
std::string FakeUserProfile::getPELKUrl(std::string& errorText) {
  life_.record().add("UserProfile::getPELKUrl");
  if (life_.record().pelkUrl.empty())
    errorText = life_.record().pelkError;
  return life_.record().pelkUrl;
}

// Both outputs are overwritten before the check, so a caller can get false together with one
// filled URL, for instance when just the internal one is set in the record.
bool FakeUserProfile::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
  life_.record().add("UserProfile::getWebSSOUrls");
  internalUrl = life_.record().webSSOInternalUrl;
  externalUrl = life_.record().webSSOExternalUrl;
  return !internalUrl.empty() && !externalUrl.empty();
}

// The code is logged but has no influence on the answer: success depends on deviceTokenFromCode
// being non-empty. On failure deviceToken, a member inherited from the interface, keeps its
// earlier value.
bool FakeUserProfile::getDeviceTokenFromAuthCode(const std::string& code) {
  life_.record().add("UserProfile::getDeviceTokenFromAuthCode(" + code + ")");
  if (life_.record().deviceTokenFromCode.empty())
    return false;
  deviceToken = life_.record().deviceTokenFromCode;
  return true;
}

void FakeUserProfile::shutdown() {
  life_.record().add("UserProfile::shutdown");
}

// The command line is not looked at, so the result depends on the record alone.
bool FakeMessageGateway::InitMessageGateway(const CommandLineParser&) {
  life_.record().add("MessageGateway::InitMessageGateway");
  return life_.record().initMessageGatewayResult;
}

void FakeMessageGateway::waitForIpcThread() {
  life_.record().add("MessageGateway::waitForIpcThread");
}

void FakeMessageGateway::closeGateway() {
  life_.record().add("MessageGateway::closeGateway");
}

// Writes no entry, so code that polls the state does not fill the log. The value is loaded anew on
// each call, which lets a test move the gateway to another state while the caller waits.
int32_t FakeMessageGateway::getState() {
  return life_.record().gatewayState.load();
}

std::string FakeMessageGateway::getFailureTag() {
  return life_.record().gatewayFailureTag;
}

// Leaves two traces: a log entry with the type alone, and the type with its payload through
// addPacket. A test that cares about the content has to look at the packets, since sendPacket(7,
// "x") logs just "MessageGateway::sendPacket(7)". The result is 0 whatever is sent.
int32_t FakeMessageGateway::sendPacket(int32_t type, const std::string& payload) {
  life_.record().add("MessageGateway::sendPacket(" + N(type) + ")");
  life_.record().addPacket(type, payload);
  return 0;
}

void FakeMessageGateway::setTvdVersion(const std::string& version) {
  life_.record().add("MessageGateway::setTvdVersion(" + version + ")");
}

void FakeMessageGateway::setLctManifestUrl(const std::string& url) {
  life_.record().add("MessageGateway::setLctManifestUrl(" + url + ")");
}

void FakeMessageGateway::sendProxyData() {
  life_.record().add("MessageGateway::sendProxyData");
}

void FakeMessageGateway::sendInitMessage() {
  life_.record().add("MessageGateway::sendInitMessage");
}

void FakeMessageGateway::requestLctWorkflow(const std::string& code) {
  life_.record().add("MessageGateway::requestLctWorkflow(" + code + ")");
}

void FakeMessageGateway::sendViewMediatorMessage(const std::string& name, const std::string& data,
                                                 bool fromView) {
  life_.record().add("MessageGateway::sendViewMediatorMessage(" + name + "," + data + "," +
                     Flag(fromView) + ")");
}

// Shares desktopClientStarts with launchTVD, so a test cannot give the two launches different
// answers without changing the record between them.
bool FakeVDDManager::launchTVDAfterInstall() {
  life_.record().add("VDDManager::launchTVDAfterInstall");
  return life_.record().desktopClientStarts;
}

bool FakeVDDManager::launchTDS() {
  life_.record().add("VDDManager::launchTDS");
  return life_.record().desktopServiceStarts;
}

void FakeVDDManager::resetTDSTimer() {
  life_.record().add("VDDManager::resetTDSTimer");
}

// The answer is fixed at false and cannot be set through the record.
bool FakeVDDManager::isProductInfoXmlPassed() {
  life_.record().add("VDDManager::isProductInfoXmlPassed");
  return false;
}

void FakeVDDManager::handleAppsLoadedMsg() {
  life_.record().add("VDDManager::handleAppsLoadedMsg");
}

// The flags are logged in parameter order, which the header names: waitForUiLoad,
// repointInstallHelper, launchSilently, passProductInfo. launchTVD(true, false, false, true) gives
// "VDDManager::launchTVD(1,0,0,1)".
bool FakeVDDManager::launchTVD(bool a, bool b, bool c, bool d) {
  life_.record().add("VDDManager::launchTVD(" + Flag(a) + "," + Flag(b) + "," + Flag(c) + "," +
                     Flag(d) + ")");
  return life_.record().desktopClientStarts;
}

void FakeAsyncProductInstallManager::setProductsFolder(const std::string& folder) {
  life_.record().add("AsyncProductInstallManager::setProductsFolder(" + folder + ")");
}

// No file is read and the folder given to setProductsFolder plays no part; the count is whatever
// the record holds.
int32_t FakeAsyncProductInstallManager::parseProductsXml() {
  life_.record().add("AsyncProductInstallManager::parseProductsXml");
  return life_.record().asyncProductCount;
}

bool FakeAsyncProductInstallManager::installAsyncProducts() {
  life_.record().add("AsyncProductInstallManager::installAsyncProducts");
  return life_.record().asyncInstallResult;
}

void FakeAsyncProductInstallManager::stop() {
  life_.record().add("AsyncProductInstallManager::stop");
}

void FakeAsyncProductInstallManager::handleDeploymentEvent(const std::string& data) {
  life_.record().add("AsyncProductInstallManager::handleDeploymentEvent(" + data + ")");
}

bool FakeAsyncProductInstallManager::isAsyncInstallSupported() {
  life_.record().add("AsyncProductInstallManager::isAsyncInstallSupported");
  return life_.record().asyncInstallSupported;
}

void FakeProductInstallManager::productPerformAction(int32_t action) {
  life_.record().add("ProductInstallManager::productPerformAction(" + N(action) + ")");
}

void FakeProductInstallManager::registerWithAppBL() {
  life_.record().add("ProductInstallManager::registerWithAppBL");
}

void FakeProductInstallManager::resetAppsBLTimer() {
  life_.record().add("ProductInstallManager::resetAppsBLTimer");
}

void FakeProductInstallManager::processAppsBLMsg(int32_t type, const std::string& text) {
  life_.record().add("ProductInstallManager::processAppsBLMsg(" + N(type) + "," + text + ")");
}

void FakeProductInstallManager::updateCancelButtonState(bool enabled) {
  life_.record().add("ProductInstallManager::updateCancelButtonState(" + Flag(enabled) + ")");
}

// Returns nothing in spite of its name; the entry is its whole effect.
void FakeProductInstallManager::getErrorStringKey(int32_t code, const std::string& parameter) {
  life_.record().add("ProductInstallManager::getErrorStringKey(" + N(code) + "," + parameter + ")");
}

bool FakeProductInstallManager::isErrorOrConfirmationShown() {
  life_.record().add("ProductInstallManager::isErrorOrConfirmationShown");
  return life_.record().errorOrConfirmationShown;
}

void FakeProductInstallManager::stop() {
  life_.record().add("ProductInstallManager::stop");
}

bool FakeTrellanWrapperHelper::initialize() {
  life_.record().add("TrellanWrapperHelper::initialize");
  return life_.record().trellanInitialized;
}

void FakeTrellanWrapperHelper::close() {
  life_.record().add("TrellanWrapperHelper::close");
}

void FakeTrellanWrapperHelper::sendTrellanMessage(const std::string& name,
                                                  const std::string& data) {
  life_.record().add("TrellanWrapperHelper::sendTrellanMessage(" + name + "," + data + ")");
}

void FakeSurveyManager::submitSurveyAnswers() {
  life_.record().add("SurveyManager::submitSurveyAnswers");
}

void FakeSurveyManager::sendSummaryRenderEvent(const std::string& data) {
  life_.record().add("SurveyManager::sendSummaryRenderEvent(" + data + ")");
}

void FakeSurveyManager::sendAnswerClickEvent(const std::string& data) {
  life_.record().add("SurveyManager::sendAnswerClickEvent(" + data + ")");
}

// The state is logged but not kept, and it does not touch surveyUnavailable. A test changes what
// isSurveyUnavailable answers by storing to that public atomic, which starts as true.
void FakeSurveyManager::setSurveyState(int32_t state) {
  life_.record().add("SurveyManager::setSurveyState(" + N(state) + ")");
}

void FakeSurveyManager::startSurveyWorkflow() {
  life_.record().add("SurveyManager::startSurveyWorkflow");
}

void FakeSurveyManager::stop() {
  life_.record().add("SurveyManager::stop");
}

void FakeOnboardingCarouselManager::stop() {
  life_.record().add("OnboardingCarouselManager::stop");
}

void FakeOnboardingCarouselManager::startOnboardingWorkflow() {
  life_.record().add("OnboardingCarouselManager::startOnboardingWorkflow");
}

bool FakeFeaturesData::fetchFeatures() {
  life_.record().add("FeaturesData::fetchFeatures");
  return true;
}

void FakeOnboardingCarouselManager::showOnboarding() {
  life_.record().add("OnboardingCarouselManager::showOnboarding");
}

void FakeOnboardingCarouselManager::sendRenderEvent(const std::string& data) {
  life_.record().add("OnboardingCarouselManager::sendRenderEvent(" + data + ")");
}

void FakeOnboardingCarouselManager::sendActionEvent(const std::string& data) {
  life_.record().add("OnboardingCarouselManager::sendActionEvent(" + data + ")");
}

std::string FakeProductsData::getSystemRequirementURL() {
  life_.record().add("ProductsData::getSystemRequirementURL");
  return life_.record().systemRequirementURL;
}

// Loads nothing and answers true. What hasProductVersions, getBundleId and the others answer comes
// from the record, whether or not this was called.
bool FakeProductsData::fetchProductsData(const std::string& productCode, bool inThread) {
  life_.record().add("ProductsData::fetchProductsData(" + productCode + "," + Flag(inThread) + ")");
  return true;
}

bool FakeProductsData::hasProductVersions() {
  life_.record().add("ProductsData::hasProductVersions");
  return life_.record().hasProductVersions;
}

bool FakeProductsData::isTranslationModeEnabled() {
  life_.record().add("ProductsData::isTranslationModeEnabled");
  return life_.record().translationModeEnabled;
}

// An empty bundleId in the record means there is none: the answer is false and the caller's string
// is not touched.
bool FakeProductsData::getBundleId(std::string& bundleId) {
  life_.record().add("ProductsData::getBundleId");
  if (life_.record().bundleId.empty())
    return false;
  bundleId = life_.record().bundleId;
  return true;
}

bool FakeCompatibilityCheck::fetchHardwareSummary(bool inThread) {
  life_.record().add("CompatibilityCheck::fetchHardwareSummary(" + Flag(inThread) + ")");
  return true;
}

int32_t FakeCompatibilityCheck::findLatestApplicableVersion(CompatibilityCheckResult& result,
                                                            std::string& minimumOS,
                                                            EventParams& hostedParams,
                                                            EventParams& ingestParams) {
  CallRecord& record = life_.record();
  // The entry carries the failKind the caller passed in, so it has to be written before the next
  // line replaces that value with the scripted one.
  record.add("CompatibilityCheck::findLatestApplicableVersion(" + N(result.failKind) + ")");
  result.failKind = record.scriptFailKind;
  result.failingMessages = record.scriptFailingMessages;
  minimumOS = record.minimumOSVersionRequired;
  // Both properties get the fixed text "fake". They are set by key, so a second call with the same
  // maps overwrites them and leaves the other properties in place.
  hostedParams["latestApplicableVersion"] = "fake";
  ingestParams["vdq.latest_applicable_version"] = "fake";
  return record.applicableVersionResult;
}

std::vector<std::string> FakeFeaturesData::getRefProductList() {
  life_.record().add("FeaturesData::getRefProductList");
  return life_.record().refProductList;
}

bool FakeFeaturesData::isLctEnabled() {
  life_.record().add("FeaturesData::isLctEnabled");
  return life_.record().lctEnabled;
}

// Needs lctEnabled as well as an exact match. With codes {"A1", "B2"} and the feature on, "B2"
// gives true and "b2" false; with it off, both give false. The codes come from the record, not
// from the text given to setLctErrorCodeList.
bool FakeFeaturesData::isLctErrorCode(const std::string& errorCode) {
  life_.record().add("FeaturesData::isLctErrorCode(" + errorCode + ")");
  const std::vector<std::string>& codes = life_.record().lctErrorCodes;
  return life_.record().lctEnabled &&
         std::find(codes.begin(), codes.end(), errorCode) != codes.end();
}

// Writes no entry. The returned copy is made while the lock is held, so a concurrent set cannot
// change it halfway.
std::string FakeFeaturesData::getLctErrorCodeList() {
  std::lock_guard hold(mutex_);
  return lctErrorCodeList_;
}

void FakeFeaturesData::setLctErrorCodeList(const std::string& list) {
  life_.record().add("FeaturesData::setLctErrorCodeList(" + list + ")");
  // Taken after the entry is written, so mutex_ is not held during the call into the record. It
  // guards both this list and the manifest URL.
  std::lock_guard hold(mutex_);
  lctErrorCodeList_ = list;
}

std::string FakeFeaturesData::getLctManifestUrl() {
  std::lock_guard hold(mutex_);
  return lctManifestUrl_;
}

void FakeFeaturesData::setLctManifestUrl(const std::string& url) {
  life_.record().add("FeaturesData::setLctManifestUrl(" + url + ")");
  std::lock_guard hold(mutex_);
  lctManifestUrl_ = url;
}

// The stop flag is ignored. If the test has set a downloadPackage callable, it runs on the
// caller's thread after the entry is written and its result is the answer.
bool FakeAssetDownloader::downloadPackage(const std::string& manifestUrl,
                                          const std::string& targetFolder,
                                          const std::atomic<bool>*) {
  life_.record().add("AssetDownloader::downloadPackage(" + manifestUrl + "," + targetFolder + ")");
  return life_.record().downloadPackage ? life_.record().downloadPackage(manifestUrl, targetFolder)
                                        : true;
}

void FakeLctWorkflowHandler::startLctWorkflow(const std::string& errorCodeText) {
  life_.record().add("LctWorkflowHandler::startLctWorkflow(" + errorCodeText + ")");
}

// Answers without an entry, so reading the configuration does not show in the log.
std::string FakeMessagingClientConfig::toString() const {
  return life_.record().messagingClientConfig;
}

// The locale arrives as a changeable reference but is just logged and keeps its value.
void FakeViewMediatorUIMac::loadTranslations(std::string& locale) {
  record_->add("ViewMediatorUIMac::loadTranslations(" + locale + ")");
}

// The test's callback runs inside this call, in place of an event loop, so its entries follow this
// one. runApplicationResult is read after it returns, so the callback can still decide the answer.
bool FakeViewMediatorUIMac::runApplication() {
  CallRecord& record = *record_;
  record.add("ViewMediatorUIMac::runApplication");
  if (record.duringRunApplication)
    record.duringRunApplication();
  return record.runApplicationResult;
}

MainWindow* FakeViewMediatorUIMac::getMainWindow() {
  record_->add("ViewMediatorUIMac::getMainWindow");
  // The address of window_ serves as an identity for comparison. There is no MainWindow object
  // behind it, so the pointer must not be dereferenced.
  return record_->hasMainWindow ? reinterpret_cast<MainWindow*>(&window_) : nullptr;
}

void FakeViewMediatorUIMac::setCloseButtonEnabled(MainWindow* window, bool enabled) {
  // An address would differ between runs, so the log gets a stable word: "none" for null, "main"
  // for the handle from getMainWindow, "?" for another pointer. Disabling the main window's button
  // logs "setCloseButtonEnabled(main,0)" after the class prefix.
  const std::string which = window == nullptr                                   ? "none"
                            : window == reinterpret_cast<MainWindow*>(&window_) ? "main"
                                                                                : "?";
  record_->add("ViewMediatorUIMac::setCloseButtonEnabled(" + which + "," + Flag(enabled) + ")");
}

std::string FakeViewMediatorUIMac::getWindowDimsArgument() {
  record_->add("ViewMediatorUIMac::getWindowDimsArgument");
  return record_->windowDimsArgument;
}

void FakeViewMediatorUIMac::bringApplicationToFront() {
  record_->add("ViewMediatorUIMac::bringApplicationToFront");
}

// Adds the class prefix for the other methods. Its callers in this class do so without holding
// mutex_, an order to keep when adding methods, so that the record is not entered under the lock.
void FakeWorkflowManager::add(const std::string& call) const {
  life_.record().add("WorkflowManager::" + call);
}

bool FakeWorkflowManager::StartWorkflow() {
  add("StartWorkflow");
  return true;
}

void FakeWorkflowManager::setCurrentState(WorkflowStateId state) {
  // Stored before the entry is added, so once the entry is there getCurrentState already answers
  // the new state. The value goes to the atomic, not to live_.state.
  state_.store(state);
  add("setCurrentState(" + N(state) + ")");
}

void FakeWorkflowManager::setCurrentUIAction(int32_t action) {
  uiAction_.store(action);
  add("setCurrentUIAction(" + N(action) + ")");
}

int32_t FakeWorkflowManager::getExitCode() const {
  std::lock_guard lock(mutex_);
  return live_.exitCode;
}

// Not logged; a test checks it through getExitCode or sharedState. handleError writes the same
// field, so the later of the two calls wins.
void FakeWorkflowManager::setExitCode(int32_t code) {
  std::lock_guard lock(mutex_);
  live_.exitCode = code;
}

void FakeWorkflowManager::setCurrentScreen(int32_t screen) {
  std::lock_guard lock(mutex_);
  live_.screenId = screen;
}

int32_t FakeWorkflowManager::getCurrentScreen() const {
  std::lock_guard lock(mutex_);
  return live_.screenId;
}

// The inner block ends the lock before the entry is added. 40 is kept as 40.0f in the shared state
// and logged as "setTVDProgress(40)"; the range is not checked.
void FakeWorkflowManager::setTVDProgress(int32_t percent) {
  {
    std::lock_guard lock(mutex_);
    live_.tvdInstallPercent = static_cast<float>(percent);
  }
  add("setTVDProgress(" + N(percent) + ")");
}

void FakeWorkflowManager::setErrorDetail(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Kept as CutOnUtf8Boundary returns it for this limit, so a test with a long text has to compare
  // with the cut form. setErrorCode uses the same limit, setFailedUrl its own.
  live_.errorDetail = CutOnUtf8Boundary(text, WorkflowSharedState::kTextArea - 1);
}

void FakeWorkflowManager::setErrorCode(const std::string& text) {
  std::lock_guard lock(mutex_);
  live_.errorCodeText = CutOnUtf8Boundary(text, WorkflowSharedState::kTextArea - 1);
}

void FakeWorkflowManager::setFailedUrl(const std::string& url) {
  std::lock_guard lock(mutex_);
  live_.failedUrl = CutOnUtf8Boundary(url, WorkflowSharedState::kFailedUrlMax);
}

// Empties the four error texts in one locked step. The exit code, the retry flag, the screen and
// the code from setLctErrorCode stay as they are.
void FakeWorkflowManager::clearError() {
  {
    std::lock_guard lock(mutex_);
    live_.errorCodeText.clear();
    live_.errorDetail.clear();
    live_.failedUrl.clear();
    errorDescription_.clear();
  }
  int32_t dialogUp = UI_ACTION_DIALOG_UP;
  // Resets the action if a dialog is up; a different pending action survives. The expected value
  // needs a variable of its own because a failed exchange writes the value it found into it.
  uiAction_.compare_exchange_strong(dialogUp, UI_ACTION_NONE);
  add("clearError");
}

WorkflowSharedState FakeWorkflowManager::sharedState() const {
  std::lock_guard lock(mutex_);
  WorkflowSharedState record = live_;
  // live_ may hold outdated values for these two words, since setCurrentState and
  // setCurrentUIAction write just the atomics. The copy is therefore completed from them before it
  // is handed out.
  record.state = state_.load();
  record.uiAction = uiAction_.load();
  return record;
}

void FakeWorkflowManager::modifySharedState(
    const std::function<void(WorkflowSharedState&)>& change) {
  std::lock_guard lock(mutex_);
  WorkflowSharedState record = live_;
  record.state = state_.load();
  record.uiAction = uiAction_.load();
  // Runs with mutex_ held, and the mutex is not recursive, so the callback must work on its
  // argument and not call locking methods of this object such as setExitCode or sharedState. It
  // changes a copy, so if it throws, live_ and the atomics keep their values.
  change(record);
  live_ = record;
  // Writes the two words back to the atomics; without this a change to them would be lost, as the
  // getters do not read live_.
  state_.store(record.state);
  uiAction_.store(record.uiAction);
}

ProgressSharedState FakeWorkflowManager::progressState() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void FakeWorkflowManager::setProgressState(const ProgressSharedState& progress) {
  std::lock_guard lock(mutex_);
  progress_ = progress;
}

void FakeWorkflowManager::setErrorDescription(const std::string& text) {
  std::lock_guard lock(mutex_);
  errorDescription_ = text;
}

// live_, the progress and the error description are read under one lock, so a setter that takes
// mutex_ cannot fall between them. The state comes from its atomic, because live_.state may be
// outdated.
WorkflowSnapshot FakeWorkflowManager::snapshot() const {
  std::lock_guard lock(mutex_);
  WorkflowSharedState record = live_;
  record.state = state_.load();
  return MakeWorkflowSnapshot(record, progress_, errorDescription_);
}

// Sends nothing; a test sees from the entry that a sync was asked for.
void FakeWorkflowManager::syncWorkflowState() {
  add("syncWorkflowState");
}

// A payload that does not decode changes nothing, yet the answer is still true, so a test has to
// check the state itself. A decoded record replaces the whole shared state, and going through
// modifySharedState carries its state and UI action into the atomics.
bool FakeWorkflowManager::applyWorkflowState(const std::string& payload) {
  add("applyWorkflowState");
  if (std::optional<WorkflowSharedState> record = WorkflowSharedState::fromBase64(payload))
    modifySharedState([&record](WorkflowSharedState& live) { live = *record; });
  return true;
}

void FakeWorkflowManager::syncProgressState() {
  add("syncProgressState");
}

// Like applyWorkflowState, answers true even if the payload does not decode; the earlier progress
// then stays. The entry does not include the payload.
bool FakeWorkflowManager::applyProgressState(const std::string& payload) {
  add("applyProgressState");
  if (std::optional<ProgressSharedState> record = ProgressSharedState::fromBase64(payload))
    setProgressState(*record);
  return true;
}

void FakeWorkflowManager::handleNetworkError(const std::string& failedUrl) {
  add("handleNetworkError(" + failedUrl + ")");
}

// Sets the exit code and the retry flag together, so a reader cannot see one without the other.
// handleError(5, true) keeps 5 and 1 and logs "handleError(5,1)"; the error texts are not touched.
void FakeWorkflowManager::handleError(int32_t code, bool showRetry) {
  {
    std::lock_guard lock(mutex_);
    live_.exitCode = code;
    live_.retryFlag = showRetry ? 1 : 0;
  }
  add("handleError(" + N(code) + "," + Flag(showRetry) + ")");
}

// Logs the ten arguments in parameter order, with the fixes joined by bars so that they fill one
// field. Key "k", buttons 2, code "E1", three empty texts, false, {"a", "b"}, kind 3 and "d" give
// "showErrorAlert(k,2,E1,,,,0,a|b,3,d)". Commas inside a text are not escaped.
void FakeWorkflowManager::showErrorAlert(const std::string& key, int32_t buttons,
                                         const std::string& code, const std::string& parameter,
                                         const std::string& title, const std::string& link,
                                         bool append, const std::vector<std::string>& fixes,
                                         int32_t kind, const std::string& description) {
  add("showErrorAlert(" + key + "," + N(buttons) + "," + code + "," + parameter + "," + title +
      "," + link + "," + Flag(append) + "," + Join(fixes) + "," + N(kind) + "," + description +
      ")");
}

// The field order differs from showErrorAlert: the kind comes before the parameter and the buttons
// come last. Neither alert changes the UI action, so a test that needs UI_ACTION_DIALOG_UP sets it
// with setCurrentUIAction.
void FakeWorkflowManager::showConfirmationAlert(const std::string& key, const std::string& title,
                                                const std::string& code, int32_t kind,
                                                const std::string& parameter, int32_t buttons) {
  add("showConfirmationAlert(" + key + "," + title + "," + code + "," + N(kind) + "," + parameter +
      "," + N(buttons) + ")");
}

void FakeWorkflowManager::handleTDSConnectionError(const std::string& reason) {
  add("handleTDSConnectionError(" + reason + ")");
}

// Kept apart from the shared state, so it is missing from sharedState and is not replaced by
// applyWorkflowState. It is stored uncut and not logged; getLctErrorCode reads it back.
void FakeWorkflowManager::setLctErrorCode(const std::string& code) {
  std::lock_guard lock(mutex_);
  lctErrorCode_ = code;
}

std::string FakeWorkflowManager::getLctErrorCode() const {
  std::lock_guard lock(mutex_);
  return lctErrorCode_;
}

}  // namespace coretest
