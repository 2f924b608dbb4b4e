#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class ConfigXml;
class MessageGateway;
class ProductInstallManager;
class UserProfile;
class ViewMediatorBase;

// What the rest of the installer reads and calls of the run's application
// context: the run's flags and texts (plain fields, written before other
// threads exist or by one writer at a time in the workflow's order; the words
// other threads poll are atomic), and the configuration and managers it owns.
// The application context implements it; tests hand a recording one.
class IApplicationContext {
 public:
  IApplicationContext() = default;
  virtual ~IApplicationContext() = default;
  IApplicationContext(const IApplicationContext&) = delete;
  IApplicationContext& operator=(const IApplicationContext&) = delete;

  virtual ConfigXml& getConfig() = 0;
  // The owned managers; null before they are made and in runs without them.
  virtual MessageGateway* getMessageGateway() = 0;
  virtual ViewMediatorBase* getViewMediator() = 0;
  virtual UserProfile* getUserProfile() = 0;
  virtual ProductInstallManager* getProductInstallManager() = 0;

  bool isRunningNatively() const { return processorKind == 1; }
  bool isRunningTranslated() const { return processorKind == 2; }

  std::atomic<bool> terminate{false};  // set when the run ends; never cleared
  std::string installHelperPipeName;
  std::string proxyUserName;
  std::string proxyPassword;
  bool proxyRemember = false;
  std::string workflowId;
  std::string zeqInstallerWorkflowId;
  std::string tvdVersion;  // the desktop-client version to install; empty: the default
  std::string sessionId;
  bool isTestWorkflow = false;
  bool isCleanupMode = false;
  std::string isJBWWorkflow;
  std::atomic<int64_t> screenStartTime{0};  // seconds
  std::string mountedVolumePath;
  std::string dmgPath;
  int32_t installSource = 0;  // 0 download, 1 pre-delivered (ESD), 5 OEM pre-delivered
  bool isSilent = false;
  bool isRvkMode = false;
  bool isUpdate = false;  // the desktop client was installed at start
  bool isAdmin = false;
  bool isChild = false;
  std::string locale;
  std::string platform;
  int32_t processorKind = 0;  // 1 native, 2 translated
};
