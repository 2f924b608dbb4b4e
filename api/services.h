#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The seams of the catalogue, feature and content classes (services/): what
// the core and the other neighbours call on them. Each real class derives
// from its seam; the operations join as the classes are built.

// The survey of the content service (`SurveyManager`).
class ISurveyManager {
 public:
  ISurveyManager() = default;
  virtual ~ISurveyManager() = default;
  ISurveyManager(const ISurveyManager&) = delete;
  ISurveyManager& operator=(const ISurveyManager&) = delete;

  // Sets the survey state 4 and posts the user's answers.
  virtual void submitSurveyAnswers() = 0;
  // The page's survey reports (its JSON data as the page sent it): a question
  // or the summary shown, and an answer clicked.
  virtual void sendSummaryRenderEvent(const std::string& data) = 0;
  virtual void sendAnswerClickEvent(const std::string& data) = 0;
  // 4: every question answered.
  virtual void setSurveyState(int32_t state) = 0;
  // Starts fetching the questionnaire; only the first call acts.
  virtual void startSurveyWorkflow() = 0;
  // False only while a questionnaire has arrived and is not answered yet.
  virtual bool isSurveyUnavailable() = 0;
  // For the teardown, before the view mediator goes: a questionnaire request
  // in flight is cancelled and an answers' post waited for (within its time
  // limit); neither reaches the page afterwards.
  virtual void stop() = 0;
};

// What the compatibility script said of the newest applicable product
// version when it refused that version; the caller sets the start values.
struct CompatibilityCheckResult {
  int32_t failKind = -1;  // -1 none, 0 "warn", 1 "fail"
  std::vector<std::string> failingMessages;
};

// The product's compatibility check (`CompatibilityCheck`).
class ICompatibilityCheck {
 public:
  using EventParams = std::map<std::string, std::string>;

  ICompatibilityCheck() = default;
  virtual ~ICompatibilityCheck() = default;
  ICompatibilityCheck(const ICompatibilityCheck&) = delete;
  ICompatibilityCheck& operator=(const ICompatibilityCheck&) = delete;

  // Builds the hardware summary the script reads, on a thread of its own
  // with `inThread`; false when that thread could not be started.
  virtual bool fetchHardwareSummary(bool inThread) = 0;
  // Walks the catalogue's versions newest first: 0 the newest can be
  // installed, 2 only an older one, 1 none. `result` and
  // `minimumOSVersionRequired` describe the newest version only; the two
  // maps gain the hosted and the ingest event's properties.
  virtual int32_t findLatestApplicableVersion(CompatibilityCheckResult& result,
                                              std::string& minimumOSVersionRequired,
                                              EventParams& hostedParams,
                                              EventParams& ingestParams) = 0;
};

// The product catalogue (`ProductsData`).
class IProductsData {
 public:
  IProductsData() = default;
  virtual ~IProductsData() = default;
  IProductsData(const IProductsData&) = delete;
  IProductsData& operator=(const IProductsData&) = delete;

  // The catalogue's system-requirements URL for the applicable platform, or
  // an empty text; waits while the catalogue is being fetched.
  virtual std::string getSystemRequirementURL() = 0;
  // Starts the catalogue's fetch for the product code (on a thread of its own
  // with `inThread`); true at once when a catalogue is loaded.
  virtual bool fetchProductsData(const std::string& productCode, bool inThread) = 0;
  // Waits for a running fetch; false only when the catalogue loaded without
  // any product version.
  virtual bool hasProductVersions() = 0;
  // Running translated, and the catalogue refuses a translated build.
  virtual bool isTranslationModeEnabled() = 0;
  // The latest applicable version's bundle identifier; false, `bundleId`
  // untouched, when there is none.
  virtual bool getBundleId(std::string& bundleId) = 0;
};

// The installer's feature flags (`FeaturesData`).
class IFeaturesData {
 public:
  IFeaturesData() = default;
  virtual ~IFeaturesData() = default;
  IFeaturesData(const IFeaturesData&) = delete;
  IFeaturesData& operator=(const IFeaturesData&) = delete;

  // The feature service enables log collection and the log collector's
  // manifest URL is known.
  virtual bool isLctEnabled() = 0;
  // Log collection is enabled and the feature service lists that error code.
  virtual bool isLctErrorCode(const std::string& errorCode) = 0;

  // The error codes log collection is offered for, joined by "|" (in the
  // elevated child, as the parent's init packet says).
  virtual std::string getLctErrorCodeList() = 0;
  virtual void setLctErrorCodeList(const std::string& list) = 0;
  // The log collector's manifest URL, from the application description (the
  // gateway stores it in both processes).
  virtual std::string getLctManifestUrl() = 0;
  virtual void setLctManifestUrl(const std::string& url) = 0;
  // Asks the feature service for this installer's flags and applies them;
  // false when its answer was empty or no XML (nothing changed). No outcome
  // stops the installation.
  virtual bool fetchFeatures() = 0;
  // The feature service's reference products, in its order (the product
  // information file lists them).
  virtual std::vector<std::string> getRefProductList() = 0;

  // The feature service switched log collection on; cleared when the package
  // service lists no log collector.
  std::atomic<bool> enableLCT{false};
  // Whether the quit dialog's log-collection consent box starts ticked: true
  // unless the feature service disables the pre-check (in the elevated child,
  // as the parent's init packet says).
  std::atomic<bool> precheckLctConsent{true};
};

// The client of the maker's package service (`AssetDownloader`): the context
// keeps one for the neighbours that download a package outside the workflow's
// own states (the log collector). It keeps no state between calls, so any
// thread may call it.
class IAssetDownloader {
 public:
  IAssetDownloader() = default;
  virtual ~IAssetDownloader() = default;
  IAssetDownloader(const IAssetDownloader&) = delete;
  IAssetDownloader& operator=(const IAssetDownloader&) = delete;

  // Downloads the package the manifest describes and lays it out in
  // `targetFolder`, blocking the calling thread; true when finished without
  // error (a failure has been reported to the workflow). Ends early, false and
  // without an error, when the run's terminate flag or the caller's `stop`
  // (when given) is set.
  virtual bool downloadPackage(const std::string& manifestUrl, const std::string& targetFolder,
                               const std::atomic<bool>* stop) = 0;
};

// The onboarding carousel of an in-app installer (`OnboardingCarouselManager`).
class IOnboardingCarouselManager {
 public:
  IOnboardingCarouselManager() = default;
  virtual ~IOnboardingCarouselManager() = default;
  IOnboardingCarouselManager(const IOnboardingCarouselManager&) = delete;
  IOnboardingCarouselManager& operator=(const IOnboardingCarouselManager&) = delete;

  // Shows the carousel when its content is ready, else its spinner.
  virtual void showOnboarding() = 0;
  // The page's carousel reports (its JSON data as the page sent it).
  virtual void sendRenderEvent(const std::string& data) = 0;
  virtual void sendActionEvent(const std::string& data) = 0;
  // Starts fetching the carousel's content; only the first call acts.
  virtual void startOnboardingWorkflow() = 0;
  // For the teardown, before the view mediator goes: a request in flight is
  // cancelled and its completion waited for; nothing reaches the page
  // afterwards.
  virtual void stop() = 0;

  // The page's carousel reports become events without a manager too (runs
  // that are no in-app installer have none): the services library's senders,
  // installed by the context when it is made. Reports are dropped while none
  // is installed.
  using ReportSender = void (*)(const std::string& data);
  static void setReportSenders(ReportSender render, ReportSender action) {
    renderSender().store(render);
    actionSender().store(action);
  }
  static void sendRenderReport(const std::string& data) {
    if (ReportSender send = renderSender().load())
      send(data);
  }
  static void sendActionReport(const std::string& data) {
    if (ReportSender send = actionSender().load())
      send(data);
  }

 private:
  static std::atomic<ReportSender>& renderSender() {
    static std::atomic<ReportSender> sender{nullptr};
    return sender;
  }
  static std::atomic<ReportSender>& actionSender() {
    static std::atomic<ReportSender> sender{nullptr};
    return sender;
  }
};
