#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/config_xml.h"
#include "core/neighbours.h"
#include "core/workflow_owner.h"
#include "nelvoutils/command_line_parser.h"

namespace nelvo {
class Logger;
class LogTargetDefault;
}  // namespace nelvo

// The process-wide context of the installer: the run's flags, the parsed
// command line, the bundle configuration, the installer log and the managers
// that live for the whole run. `runBootstrapper` makes it first, pre-initialises
// it, initialises it in the workflow modes and destroys it at the end of every
// path. The flags and texts are plain fields read and written by the rest of
// the installer; the words other threads poll are atomic.
//
// The constructor opens KEP.log (target and logger "VIZA_Logs", level INFO),
// hands that logger to the installer's log hook (installer_log/), makes the
// user's maker folder and the utility framework's folder under it, and the
// managers in this order: user profile, gateway, workflow manager, survey,
// compatibility check, products data, features data, asynchronous product
// installs, messaging library helper, desktop launcher. `preInitialize` parses
// the command line, touches caps/caps.db under the machine's maker folder
// (administrator only), reads config.xml (a missing one leaves the
// configuration empty), the embedded data, Yx4Config.xml, the environment, the
// sign-in configuration (not in the child), the update state and, for the
// desktop-client product, the pre-delivered layout ("packages/" and
// "resources/TalvoQFX.dylib" beside the bundle) with the silent and rvk modes.
// `initialize` makes the view mediator (silent or windowed), the
// product-install manager, onboarding for an in-app installer, and the child's
// gateway, or blesses the helper tool for a silent administrator run outside
// rvk.
//
// Teardown sets terminate, then stops what could still call into the managers:
// it joins the workflow thread (keeping its exit code), closes the gateway
// (its reader joined) and the messaging library; then the analytics wrappers
// go, then the managers (log collector, products data, desktop launcher,
// asynchronous installs, messaging configuration, view mediator, onboarding,
// product install, survey, compatibility, features, messaging library,
// second-instance handler, workflow manager, gateway, user profile); then the
// run's temporary folder and the log.
class ApplicationContext : public WorkflowOwner {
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
  const Neighbours& neighbours() const override { return neighbours_; }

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

  // The run's own temporary folder, made on the first call and deleted by the
  // teardown; empty when it cannot be made.
  std::string getTempExtractionPath();
  // The marker file "survey.test" exists in the user's maker folder.
  bool isSurveyTestMode();

  ConfigXml& getConfig() override { return config; }
  MessageGateway* getMessageGateway() override { return messageGateway.get(); }
  ViewMediatorBase* getViewMediator() override { return viewMediator.get(); }
  UserProfile* getUserProfile() override { return userProfile.get(); }
  ProductInstallManager* getProductInstallManager() override { return productInstallManager.get(); }

  // Made on first use.
  MessagingClientConfig* getMessagingClientConfig();
  OtherInstallerHandler* getOtherInstallerHandler();
  LctWorkflowHandler* getLctWorkflowHandler();

  std::string tempExtractionPath;
  bool tempExtractionCreated = false;
  CommandLineParser commandLine;
  ConfigXml config;

  std::unique_ptr<UserProfile> userProfile;
  std::unique_ptr<MessageGateway> messageGateway;
  std::unique_ptr<WorkflowManager> workflowManager;
  std::unique_ptr<SurveyManager> surveyManager;
  std::unique_ptr<ViewMediatorBase> viewMediator;
  std::unique_ptr<CompatibilityCheck> compatibilityCheck;
  std::unique_ptr<ProductsData> productsData;
  std::unique_ptr<FeaturesData> featuresData;
  std::unique_ptr<AsyncProductInstallManager> asyncProductInstallManager;
  std::unique_ptr<MessagingClientConfig> messagingClientConfig;
  std::unique_ptr<TrellanWrapperHelper> trellanWrapperHelper;
  std::unique_ptr<VDDManager> vddManager;
  std::unique_ptr<OtherInstallerHandler> otherInstallerHandler;
  std::unique_ptr<OnboardingCarouselManager> onboardingCarouselManager;
  std::unique_ptr<ProductInstallManager> productInstallManager;
  std::unique_ptr<LctWorkflowHandler> lctWorkflowHandler;

 private:
  ApplicationContext();
  ~ApplicationContext() override;
  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

  void openInstallerLog();
  void closeInstallerLog();
  void touchCapsMarker();
  void readBundleConfig();
  void readEmbeddedData();
  // The pre-delivered layout; false (a refused silent run) only when pre-
  // initialisation must fail.
  bool readDesktopClientModes(bool& layoutFound);
  void teardown();

  Neighbours neighbours_;
  std::unique_ptr<nelvo::LogTargetDefault> logTarget_;
  std::unique_ptr<nelvo::Logger> logger_;
  std::mutex lazyMembers_;
};
