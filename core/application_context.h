#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/application_context.h"
#include "core/neighbours.h"

namespace nelvo {
class Logger;
class LogTargetDefault;
}  // namespace nelvo
class OtherInstallerHandler;
class WorkflowManager;

// The process-wide context of the installer: the run's flags, the parsed
// command line, the bundle configuration, the installer log and the managers
// that live for the whole run. `runBootstrapper` makes it first, pre-initialises
// it, initialises it in the workflow modes and destroys it at the end of every
// path. It is the run's `IApplicationContext` (api/), installed while it
// lives: the one way the neighbours reach it; the run's fields live there.
//
// The constructor opens KEP.log (target and logger "VIZA_Logs", level INFO),
// hands that logger to the installer's log hook (installer_log/), makes the
// user's maker folder and the utility framework's folder under it, and the
// managers in this order: user profile, gateway, workflow manager, survey,
// compatibility check, products data, features data, asynchronous product
// installs, messaging library helper, desktop launcher, window operations.
// `preInitialize` parses the command line, touches caps/caps.db under the
// machine's maker folder (administrator only), reads config.xml (a missing or
// unreadable one leaves the configuration empty and is named in
// `configurationProblem`), the embedded data, Yx4Config.xml, the
// environment, the sign-in configuration (not in the child), the update state
// and, for the desktop-client product, the pre-delivered layout ("packages/"
// and "resources/TalvoQFX.dylib" beside the bundle) with the silent and rvk
// modes.
// `initialize` makes the view mediator (silent or windowed), the
// product-install manager, onboarding for an in-app installer, and the child's
// gateway, or blesses the helper tool for a silent administrator run outside
// rvk.
//
// Teardown sets terminate, then stops what could still call into the managers:
// it joins the workflow thread (keeping its exit code), closes the gateway
// (its reader joined) and the messaging library, ends the product
// installation's waits, the second-instance handler and the log collector
// (their threads report through the analytics wrappers); then the analytics
// wrappers go, then the other managers (products data, desktop launcher,
// asynchronous installs, messaging configuration, view mediator, window
// operations, onboarding, product install, survey, compatibility, features,
// messaging library, workflow manager, gateway, user profile); then the run's
// temporary folder and the log.
class ApplicationContext : public IApplicationContext {
 public:
  // Constructs the context on the first call (made by the main thread).
  static ApplicationContext* getInstance();
  // Sets terminate, ends the threads, tears the context down and frees it;
  // nothing when there is none.
  static void destroyInstance();
  // The run's exit code, taken from the workflow when the last context was
  // destroyed (0 when none had a workflow).
  static int32_t exitCodeOfLastRun();
  // Test-only: the neighbours the next context is made with.
  static void setNeighboursForTesting(Neighbours neighbours);
  const Neighbours& neighbours() const { return neighbours_; }

  // Command line, configuration, embedded data and run modes. False only for a
  // silent run without administrator rights.
  bool preInitialize(int argc, char** argv);
  // The view mediator and the managers that depend on the mode. False only when
  // the elevated child cannot set up its gateway.
  bool initialize(int argc, char** argv);
  bool startWorkflow();

  // The product data embedded in the disk image the installer runs from (also
  // fills mountedVolumePath and dmgPath). False when there is none.
  bool getEmbeddedJsonData(std::string& json);

  nelvo::Logger* getLogger() override { return logger_.get(); }
  // Deleted by the teardown.
  std::string getTempExtractionPath() override;
  bool isSurveyTestMode() override;
  // destroyInstance().
  void endRun() override;

  IUserProfile* getUserProfile() override { return userProfile.get(); }
  IMessageGateway* getMessageGateway() override { return messageGateway.get(); }
  IWorkflowManager* getWorkflowManager() override;
  ISurveyManager* getSurveyManager() override { return surveyManager.get(); }
  IViewMediator* getViewMediator() override { return viewMediator.get(); }
  ICompatibilityCheck* getCompatibilityCheck() override { return compatibilityCheck.get(); }
  IProductsData* getProductsData() override { return productsData.get(); }
  IFeaturesData* getFeaturesData() override { return featuresData.get(); }
  IAssetDownloader* getAssetDownloader() override { return assetDownloader.get(); }
  IAsyncProductInstallManager* getAsyncProductInstallManager() override {
    return asyncProductInstallManager.get();
  }
  ITrellanWrapperHelper* getTrellanWrapperHelper() override { return trellanWrapperHelper.get(); }
  IVDDManager* getVDDManager() override { return vddManager.get(); }
  IOnboardingCarouselManager* getOnboardingCarouselManager() override {
    return onboardingCarouselManager.get();
  }
  IProductInstallManager* getProductInstallManager() override {
    return productInstallManager.get();
  }
  IViewMediatorUIMac* getViewMediatorUIMac() override { return viewMediatorUIMac.get(); }
  // Made on first use.
  ILctWorkflowHandler* getLctWorkflowHandler() override;
  IMessagingClientConfig* getMessagingClientConfig() override;
  OtherInstallerHandler* getOtherInstallerHandler();

  std::string tempExtractionPath;
  bool tempExtractionCreated = false;
  // Why config.xml gave no configuration (missing, unreadable, not XML), with
  // its path; empty when it was read.
  std::string configurationProblem;
  // Why a `mode` the command line asked for is not the mode the run takes
  // (a windowed run): empty when it asked for none or got it.
  std::string windowedModeNotice;

  std::unique_ptr<IUserProfile> userProfile;
  std::unique_ptr<IMessageGateway> messageGateway;
  std::unique_ptr<WorkflowManager> workflowManager;
  std::unique_ptr<ISurveyManager> surveyManager;
  std::unique_ptr<IViewMediator> viewMediator;
  std::unique_ptr<ICompatibilityCheck> compatibilityCheck;
  std::unique_ptr<IProductsData> productsData;
  std::unique_ptr<IFeaturesData> featuresData;
  std::unique_ptr<IAssetDownloader> assetDownloader;
  std::unique_ptr<IAsyncProductInstallManager> asyncProductInstallManager;
  std::unique_ptr<IMessagingClientConfig> messagingClientConfig;
  std::unique_ptr<ITrellanWrapperHelper> trellanWrapperHelper;
  std::unique_ptr<IVDDManager> vddManager;
  std::unique_ptr<OtherInstallerHandler> otherInstallerHandler;
  std::unique_ptr<IOnboardingCarouselManager> onboardingCarouselManager;
  std::unique_ptr<IProductInstallManager> productInstallManager;
  std::unique_ptr<ILctWorkflowHandler> lctWorkflowHandler;
  // Made by `initialize` in a windowed run only (null in every other kind):
  // the window's operations, from the window's library. Shared, so the
  // windowed run's main loop keeps it while the application's terminate
  // handler destroys the context inside that loop.
  std::shared_ptr<IViewMediatorUIMac> viewMediatorUIMac;

 private:
  ApplicationContext();
  ~ApplicationContext() override;
  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

  void openInstallerLog();
  void closeInstallerLog();
  void touchCapsMarker();
  // The elevated child runs the bundle the user started: unless only root
  // can have written its settings and trust anchors where they lie, it reads
  // them from a copy of root's own made now, before anything reads them, and
  // removed by the teardown. False when no such copy can be made.
  bool pinBundleResources();
  void readBundleConfig();
  void readEmbeddedData();
  void applyServiceHosts();
  // The pre-delivered layout; false (a refused silent run) only when pre-
  // initialisation must fail.
  bool readDesktopClientModes(bool& layoutFound);
  void teardown();

  Neighbours neighbours_;
  // The child's copy of the bundle's settings; empty when it reads them in place.
  std::string pinnedResources_;
  std::unique_ptr<nelvo::LogTargetDefault> logTarget_;
  std::unique_ptr<nelvo::Logger> logger_;
  std::mutex lazyMembers_;
};
