#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/application_context.h"
#include "api/testing/recording_fakes.h"
#include "nelvoutils/logger.h"

namespace coretest {

// A recording application context for the tests of the neighbours: plain
// fields, an empty configuration, and a recording fake behind every manager
// pointer but the view mediator's, which a test whose calls reach the page
// gets from ui/testing/ (uitest::InstallRecordingViewMediator: the real
// senders, recorded); a test puts a real class of its own in place of any of
// them. It
// installs itself as the run's context while it lives, so code that asks
// `IApplicationContext::getInstance()` reaches it.
class FakeApplicationContext : public IApplicationContext {
 public:
  explicit FakeApplicationContext(Record record = std::make_shared<CallRecord>());
  ~FakeApplicationContext() override;

  // Writes to the targets registered as "VIZA_Logs", as the installer log does.
  nelvo::Logger* getLogger() override { return &logger; }
  // The `temporaryFolder` field ("FakeApplicationContext::getTempExtractionPath"
  // is recorded).
  std::string getTempExtractionPath() override;
  bool isSurveyTestMode() override { return record->surveyTestMode; }
  // Records "FakeApplicationContext::endRun", then calls `onEndRun` (a test's
  // stand-in for the teardown), when set.
  void endRun() override;

  IUserProfile* getUserProfile() override { return userProfile.get(); }
  IMessageGateway* getMessageGateway() override { return messageGateway.get(); }
  IWorkflowManager* getWorkflowManager() override { return workflowManager.get(); }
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
  ILctWorkflowHandler* getLctWorkflowHandler() override { return lctWorkflowHandler.get(); }
  IMessagingClientConfig* getMessagingClientConfig() override {
    return messagingClientConfig.get();
  }

  Record record;
  std::string temporaryFolder;
  std::function<void()> onEndRun;
  nelvo::Logger logger{"VIZA_Logs", "", "Setup", "Setup", "ApplicationContext"};

  std::unique_ptr<IUserProfile> userProfile;
  std::unique_ptr<IMessageGateway> messageGateway;
  std::unique_ptr<IWorkflowManager> workflowManager;
  std::unique_ptr<ISurveyManager> surveyManager;
  std::unique_ptr<IViewMediator> viewMediator;
  std::unique_ptr<ICompatibilityCheck> compatibilityCheck;
  std::unique_ptr<IProductsData> productsData;
  std::unique_ptr<IFeaturesData> featuresData;
  std::unique_ptr<IAssetDownloader> assetDownloader;
  std::unique_ptr<IAsyncProductInstallManager> asyncProductInstallManager;
  std::unique_ptr<ITrellanWrapperHelper> trellanWrapperHelper;
  std::unique_ptr<IVDDManager> vddManager;
  std::unique_ptr<IOnboardingCarouselManager> onboardingCarouselManager;
  std::unique_ptr<IProductInstallManager> productInstallManager;
  std::unique_ptr<IViewMediatorUIMac> viewMediatorUIMac;
  std::unique_ptr<ILctWorkflowHandler> lctWorkflowHandler;
  std::unique_ptr<IMessagingClientConfig> messagingClientConfig;
};

}  // namespace coretest
