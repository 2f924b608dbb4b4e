#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "api/config/config_xml.h"
#include "api/elevation.h"
#include "api/services.h"
#include "api/shared_text.h"
#include "api/ui.h"
#include "api/user_profile.h"
#include "api/workflow_manager.h"
#include "nelvoutils/command_line_parser.h"

namespace nelvo {
class Logger;
}

// The installer's own version.
inline constexpr char kInstallerVersion[] = "2.6.0.44";

// What the rest of the installer reads and calls of the run's application
// context: the run's flags and texts, its command line and configuration
// (plain fields, written before other threads exist or by one writer at a
// time in the workflow's order; the words other threads poll are atomic and
// the texts the gateway's reader replaces meanwhile are shared texts), the
// installer's logger, and the managers the context owns, each reached through
// its seam in api/. The application context implements it and installs
// itself at construction; a neighbour reaches it with `getInstance()`, and
// tests install a recording one (api/testing/).
class IApplicationContext {
 public:
  IApplicationContext() = default;
  virtual ~IApplicationContext() = default;
  IApplicationContext(const IApplicationContext&) = delete;
  IApplicationContext& operator=(const IApplicationContext&) = delete;

  // The context of the run; null before it is made and after it is destroyed.
  static IApplicationContext* getInstance() { return installed().load(); }
  // Made once by the context's constructor (and by tests); null uninstalls.
  static void setInstance(IApplicationContext* context) { installed().store(context); }

  // The logger behind the installer's log hook (handed to loggers of their
  // own, such as the package download manager's); null once the log closed.
  virtual nelvo::Logger* getLogger() = 0;
  // The run's own temporary folder, made on the first call; empty when it
  // cannot be made.
  virtual std::string getTempExtractionPath() = 0;
  // The marker file "survey.test" exists in the user's maker folder.
  virtual bool isSurveyTestMode() = 0;
  // Ends the run as the application's will-terminate step does: sets
  // terminate, joins the run's threads (keeping the workflow's exit code for
  // the exit status) and destroys this context. The caller does not use the
  // context afterwards. On the main thread.
  virtual void endRun() = 0;

  // The owned managers; null before they are made and in runs without them
  // (the view mediator before initialisation, onboarding outside an in-app
  // installer). The three last are made on first use.
  virtual IUserProfile* getUserProfile() = 0;
  virtual IMessageGateway* getMessageGateway() = 0;
  virtual IWorkflowManager* getWorkflowManager() = 0;
  virtual ISurveyManager* getSurveyManager() = 0;
  virtual IViewMediator* getViewMediator() = 0;
  virtual ICompatibilityCheck* getCompatibilityCheck() = 0;
  virtual IProductsData* getProductsData() = 0;
  virtual IFeaturesData* getFeaturesData() = 0;
  virtual IAssetDownloader* getAssetDownloader() = 0;
  virtual IAsyncProductInstallManager* getAsyncProductInstallManager() = 0;
  virtual ITrellanWrapperHelper* getTrellanWrapperHelper() = 0;
  virtual IVDDManager* getVDDManager() = 0;
  virtual IOnboardingCarouselManager* getOnboardingCarouselManager() = 0;
  virtual IProductInstallManager* getProductInstallManager() = 0;
  // The window operations; present in every run (without a window they answer
  // that there is none).
  virtual IViewMediatorUIMac* getViewMediatorUIMac() = 0;
  virtual ILctWorkflowHandler* getLctWorkflowHandler() = 0;
  virtual IMessagingClientConfig* getMessagingClientConfig() = 0;

  // The proxy user name and password the user gave (the page's proxy dialog,
  // the other process, the system's settings). The page handler and the
  // gateway's reader write them while the install thread copies them: they
  // are read and written whole, under their own lock.
  struct ProxyCredentials {
    std::string userName;
    std::string password;
  };
  ProxyCredentials getProxyCredentials() const {
    std::lock_guard hold(proxyLock_);
    return proxyCredentials_;
  }
  void setProxyCredentials(const std::string& userName, const std::string& password) {
    std::lock_guard hold(proxyLock_);
    proxyCredentials_ = {userName, password};
  }

  bool isRunningNatively() const { return processorKind == 1; }
  bool isRunningTranslated() const { return processorKind == 2; }

  std::atomic<bool> terminate{false};  // set when the run ends; never cleared
  SharedText installHelperPipeName;
  std::atomic<bool> proxyRemember{false};
  std::string workflowId;
  std::string zeqInstallerWorkflowId;
  SharedText tvdVersion;  // the desktop-client version to install; empty: the default
  SharedText sessionId;
  bool isTestWorkflow = false;
  bool isCleanupMode = false;
  SharedText isJBWWorkflow;
  std::atomic<int64_t> screenStartTime{0};  // seconds
  std::string mountedVolumePath;
  std::string dmgPath;
  int32_t installSource = 0;  // 0 download, 1 pre-delivered (ESD), 5 OEM pre-delivered
  bool isSilent = false;
  bool isRvkMode = false;
  bool isUpdate = false;  // known folder 37 or 35 existed at start
  bool isAdmin = false;
  bool isChild = false;
  std::string locale;
  std::string platform;       // "macarm64" when translated, else "mac"
  int32_t processorKind = 0;  // 1 native, 2 translated
  CommandLineParser commandLine;
  ConfigXml config;

 private:
  mutable std::mutex proxyLock_;
  ProxyCredentials proxyCredentials_;

  static std::atomic<IApplicationContext*>& installed() {
    static std::atomic<IApplicationContext*> context{nullptr};
    return context;
  }
};
