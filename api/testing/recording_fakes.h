#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/elevation.h"
#include "api/services.h"
#include "api/testing/call_record.h"
#include "api/ui.h"
#include "api/user_profile.h"
#include "api/workflow_manager.h"

// Recording fakes of every seam in api/, for the tests of the core and
// of its neighbours. Each records its making ("+Name"), its end ("~Name") and
// every call ("Name::operation(arguments)") into one CallRecord, and answers
// what the record says.
namespace coretest {

using Record = std::shared_ptr<CallRecord>;

// Records a fake's making and its end under `name`.
class Lifetime {
 public:
  Lifetime(Record record, std::string name);
  ~Lifetime();
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  CallRecord& record() const { return *record_; }

 private:
  Record record_;
  std::string name_;
};

class FakeUserProfile : public IUserProfile {
 public:
  explicit FakeUserProfile(Record r) : life_(std::move(r), "UserProfile") {}
  void initSignInConfig(const std::string& environment) override;
  int32_t getNetworkState(bool forceHealthCheck) override;
  // Answers the record's `kvlInitialized`.
  bool isKvlInitialized() override;
  // Copies the record's system proxy into the installed context when found.
  bool getProxyCredentials() override;
  std::string getBearerToken() override;
  void setProxyCredentials() override;
  bool checkIfUserLoggedIn() override;
  UserProfileResult storeDeviceTokenAndGetUserProfile() override;
  bool isType1Account() override;
  // The three answer from the record; the code exchange is recorded as
  // "UserProfile::getDeviceTokenFromAuthCode(<code>)" and fills
  // `deviceToken` when it succeeds.
  std::string getPELKUrl(std::string& errorText) override;
  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override;
  bool getDeviceTokenFromAuthCode(const std::string& code) override;
  void shutdown() override;

 private:
  Lifetime life_;
};

class FakeMessageGateway : public IMessageGateway {
 public:
  explicit FakeMessageGateway(Record r) : life_(std::move(r), "MessageGateway") {}
  bool InitMessageGateway(const CommandLineParser& commandLine) override;
  void waitForIpcThread() override;
  void closeGateway() override;
  int32_t getState() override;
  std::string getFailureTag() override;
  int32_t sendPacket(int32_t type, const std::string& payload) override;
  void sendProxyData() override;
  // Recorded as "MessageGateway::setTvdVersion(<version>)".
  void setTvdVersion(const std::string& version) override;
  // Recorded as "MessageGateway::setLctManifestUrl(<url>)".
  void setLctManifestUrl(const std::string& url) override;
  void sendInitMessage() override;
  void requestLctWorkflow(const std::string& lctErrorCode) override;
  // Recorded as "MessageGateway::sendViewMediatorMessage(<name>,<data>,<0|1>)".
  void sendViewMediatorMessage(const std::string& name, const std::string& data,
                               bool fromView) override;

 private:
  Lifetime life_;
};

class FakeVDDManager : public IVDDManager {
 public:
  explicit FakeVDDManager(Record r) : life_(std::move(r), "VDDManager") {}
  bool launchTDS() override;
  bool launchTVD(bool waitForUiLoad, bool repointInstallHelper, bool launchSilently,
                 bool passProductInfo) override;
  bool launchTVDAfterInstall() override;
  void resetTDSTimer() override;
  bool isProductInfoXmlPassed() override;
  void handleAppsLoadedMsg() override;

 private:
  Lifetime life_;
};

class FakeAsyncProductInstallManager : public IAsyncProductInstallManager {
 public:
  explicit FakeAsyncProductInstallManager(Record r)
      : life_(std::move(r), "AsyncProductInstallManager") {}
  void setProductsFolder(const std::string& folder) override;
  // Answer the record's `asyncProductCount` and `asyncInstallSupported`.
  int32_t parseProductsXml() override;
  bool isAsyncInstallSupported() override;
  // Answers the record's `asyncInstallResult`.
  bool installAsyncProducts() override;
  void stop() override;
  // Recorded as "AsyncProductInstallManager::handleDeploymentEvent(<data>)".
  void handleDeploymentEvent(const std::string& data) override;

 private:
  Lifetime life_;
};

class FakeProductInstallManager : public IProductInstallManager {
 public:
  explicit FakeProductInstallManager(Record r) : life_(std::move(r), "ProductInstallManager") {}
  void productPerformAction(int32_t action) override;
  void registerWithAppBL() override;
  void resetAppsBLTimer() override;
  // Recorded as "ProductInstallManager::processAppsBLMsg(<type>,<text>)".
  void processAppsBLMsg(int32_t type, const std::string& text) override;
  void updateCancelButtonState(bool enabled) override;
  void getErrorStringKey(int32_t code, const std::string& parameter) override;
  // Answers the record's `errorOrConfirmationShown`.
  bool isErrorOrConfirmationShown() override;
  void stop() override;

 private:
  Lifetime life_;
};

class FakeTrellanWrapperHelper : public ITrellanWrapperHelper {
 public:
  explicit FakeTrellanWrapperHelper(Record r) : life_(std::move(r), "TrellanWrapperHelper") {}
  // Answers the record's `trellanInitialized`.
  bool initialize() override;
  void close() override;
  // Recorded as "TrellanWrapperHelper::sendTrellanMessage(<name>,<data>)".
  void sendTrellanMessage(const std::string& name, const std::string& data) override;

 private:
  Lifetime life_;
};

// A seam without operations yet: only its making and its end are recorded.
template <typename Seam>
class PlainFake : public Seam {
 public:
  PlainFake(Record r, std::string name) : life_(std::move(r), std::move(name)) {}

 private:
  Lifetime life_;
};

class FakeSurveyManager : public ISurveyManager {
 public:
  explicit FakeSurveyManager(Record r) : life_(std::move(r), "SurveyManager") {}
  void submitSurveyAnswers() override;
  void sendSummaryRenderEvent(const std::string& data) override;
  void sendAnswerClickEvent(const std::string& data) override;
  void setSurveyState(int32_t state) override;
  void startSurveyWorkflow() override;
  // `surveyUnavailable` (not recorded).
  bool isSurveyUnavailable() override { return surveyUnavailable.load(); }
  void stop() override;

  std::atomic<bool> surveyUnavailable{true};

 private:
  Lifetime life_;
};

class FakeOnboardingCarouselManager : public IOnboardingCarouselManager {
 public:
  explicit FakeOnboardingCarouselManager(Record r)
      : life_(std::move(r), "OnboardingCarouselManager") {}
  void showOnboarding() override;
  void sendRenderEvent(const std::string& data) override;
  void sendActionEvent(const std::string& data) override;
  void startOnboardingWorkflow() override;
  void stop() override;

 private:
  Lifetime life_;
};

class FakeProductsData : public IProductsData {
 public:
  explicit FakeProductsData(Record r) : life_(std::move(r), "ProductsData") {}
  std::string getSystemRequirementURL() override;
  bool fetchProductsData(const std::string& productCode, bool inThread) override;
  bool hasProductVersions() override;
  bool isTranslationModeEnabled() override;
  bool getBundleId(std::string& bundleId) override;

 private:
  Lifetime life_;
};

// Answers the record's `applicableVersionResult`, filling the result, the
// minimum and one property in each map from the record.
class FakeCompatibilityCheck : public ICompatibilityCheck {
 public:
  explicit FakeCompatibilityCheck(Record r) : life_(std::move(r), "CompatibilityCheck") {}
  bool fetchHardwareSummary(bool inThread) override;
  int32_t findLatestApplicableVersion(CompatibilityCheckResult& result,
                                      std::string& minimumOSVersionRequired,
                                      EventParams& hostedParams,
                                      EventParams& ingestParams) override;

 private:
  Lifetime life_;
};

class FakeFeaturesData : public IFeaturesData {
 public:
  explicit FakeFeaturesData(Record r) : life_(std::move(r), "FeaturesData") {}
  bool isLctEnabled() override;
  bool isLctErrorCode(const std::string& errorCode) override;
  // Kept as set; each set is recorded.
  std::string getLctErrorCodeList() override;
  void setLctErrorCodeList(const std::string& list) override;
  std::string getLctManifestUrl() override;
  void setLctManifestUrl(const std::string& url) override;
  // True.
  bool fetchFeatures() override;
  // The record's `refProductList`.
  std::vector<std::string> getRefProductList() override;

 private:
  Lifetime life_;
  std::mutex mutex_;
  std::string lctErrorCodeList_;
  std::string lctManifestUrl_;
};

// Records "AssetDownloader::downloadPackage(<url>,<folder>)" and answers with
// the record's `downloadPackage` (which may lay a package out), else true.
class FakeAssetDownloader : public IAssetDownloader {
 public:
  explicit FakeAssetDownloader(Record r) : life_(std::move(r), "AssetDownloader") {}
  bool downloadPackage(const std::string& manifestUrl, const std::string& targetFolder,
                       const std::atomic<bool>* stop) override;

 private:
  Lifetime life_;
};

class FakeLctWorkflowHandler : public ILctWorkflowHandler {
 public:
  explicit FakeLctWorkflowHandler(Record r) : life_(std::move(r), "LctWorkflowHandler") {}
  void startLctWorkflow(const std::string& errorCodeText) override;

 private:
  Lifetime life_;
};

// Answers the record's `messagingClientConfig`.
class FakeMessagingClientConfig : public IMessagingClientConfig {
 public:
  explicit FakeMessagingClientConfig(Record r) : life_(std::move(r), "MessagingClientConfig") {}
  std::string toString() const override;

 private:
  Lifetime life_;
};

// Records "ViewMediatorUIMac::<operation>(<arguments>)" (not its making: the
// operations hold no state); the main window is a handle of its own while the
// record says there is one.
class FakeViewMediatorUIMac : public IViewMediatorUIMac {
 public:
  explicit FakeViewMediatorUIMac(Record r) : record_(std::move(r)) {}
  void loadTranslations(std::string& locale) override;
  bool runApplication() override;
  MainWindow* getMainWindow() override;
  void setCloseButtonEnabled(MainWindow* window, bool enabled) override;
  std::string getWindowDimsArgument() override;
  void bringApplicationToFront() override;

 private:
  Record record_;
  char window_ = 0;  // its address is the handle
};

// The workflow operations on a record of their own: the shared words and
// records are kept (as the real manager keeps them, without the other
// process and the page), the other operations are recorded as
// "WorkflowManager::<operation>(<arguments>)".
class FakeWorkflowManager : public IWorkflowManager {
 public:
  explicit FakeWorkflowManager(Record r) : life_(std::move(r), "WorkflowManager") {}
  // Recorded; answers true.
  bool StartWorkflow() override;
  WorkflowStateId getCurrentState() const override { return state_.load(); }
  void setCurrentState(WorkflowStateId state) override;
  int32_t getCurrentUIAction() const override { return uiAction_.load(); }
  void setCurrentUIAction(int32_t action) override;
  int32_t getExitCode() const override;
  void setExitCode(int32_t code) override;
  void setCurrentScreen(int32_t screen) override;
  int32_t getCurrentScreen() const override;
  void setTVDProgress(int32_t percent) override;
  void setErrorDetail(const std::string& text) override;
  void setErrorCode(const std::string& text) override;
  void setFailedUrl(const std::string& url) override;
  void clearError() override;
  WorkflowSharedState sharedState() const override;
  void modifySharedState(const std::function<void(WorkflowSharedState&)>& change) override;
  ProgressSharedState progressState() const override;
  void setProgressState(const ProgressSharedState& progress) override;
  void setErrorDescription(const std::string& text) override;
  WorkflowSnapshot snapshot() const override;
  void syncWorkflowState() override;
  bool applyWorkflowState(const std::string& payload) override;
  void syncProgressState() override;
  bool applyProgressState(const std::string& payload) override;
  void handleError(int32_t code, bool showRetry) override;
  void showErrorAlert(const std::string& messageKey, int32_t buttonSet, const std::string& codeText,
                      const std::string& parameter, const std::string& titleKey,
                      const std::string& moreInfoLink, bool appendParamsAtEnd,
                      const std::vector<std::string>& fixes, int32_t kind,
                      const std::string& additionalDescription) override;
  void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                             const std::string& codeText, int32_t kind,
                             const std::string& parameter, int32_t buttonSet) override;
  void handleTDSConnectionError(const std::string& reason) override;
  // Recorded as "WorkflowManager::handleNetworkError(<failedUrl>)".
  void handleNetworkError(const std::string& failedUrl) override;
  void setLctErrorCode(const std::string& code) override;
  std::string getLctErrorCode() const override;

 private:
  void add(const std::string& call) const;
  Lifetime life_;
  std::atomic<WorkflowStateId> state_{STATE_NONE};
  std::atomic<int32_t> uiAction_{UI_ACTION_NONE};
  mutable std::mutex mutex_;
  WorkflowSharedState live_;  // state and uiAction live in the atomics
  ProgressSharedState progress_;
  std::string errorDescription_;
  std::string lctErrorCode_;
};

}  // namespace coretest
